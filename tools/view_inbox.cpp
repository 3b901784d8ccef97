#include "tools/view_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace ravelin::tools {

Inbox::Inbox(std::size_t channels, std::size_t max_bytes)
    : max_bytes_(max_bytes),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      dropped_(channels, 0) {}

void Inbox::Post(std::size_t channel, std::string_view bytes, bool follows_loss, Received received,
                 std::string_view loss_text, Arrival::Part part) {
  if ((bytes.empty() && loss_text.empty()) || channel >= dropped_.size()) return;
  bool was_empty;
  {
    std::lock_guard<std::mutex> guard(mu_);
    bool queued = false;
    if (bytes_ + bytes.size() + loss_text.size() <= max_bytes_) {
      try {
        arrivals_.push_back(Arrival{channel, std::string(bytes), follows_loss,
                                    std::string(loss_text), dropped_[channel], received, part});
        queued = true;
      } catch (...) {
        // No memory for the copy: dropped like a block that does not fit.
      }
    }
    if (!queued) {
      ++dropped_[channel];
      ++dropped_total_;
      return;
    }
    dropped_[channel] = 0;
    bytes_ += bytes.size() + loss_text.size();
    was_empty = arrivals_.size() == 1;
  }
  // One wake-up per batch: the printer takes everything at once.
  if (was_empty) Wake();
}

void Inbox::PostHeldEnd(std::size_t channel) {
  if (channel >= dropped_.size()) return;
  bool was_empty;
  {
    std::lock_guard<std::mutex> guard(mu_);
    Arrival end;
    end.channel = channel;
    end.received = Received::Now();
    end.part = Arrival::Part::kHeldEnd;
    arrivals_.push_back(std::move(end));  // a few bytes, once per channel
    was_empty = arrivals_.size() == 1;
  }
  if (was_empty) Wake();
}

void Inbox::Wake() {
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;  // the counter cannot overflow at one write per batch
}

Inbox::Batch Inbox::Take() {
  // The wake-up first: a Post after the swap below wakes the printer again,
  // and a Post between the two is in this batch and leaves a wake-up that
  // finds an empty batch, which costs nothing.
  std::uint64_t counter;
  ssize_t ignored = ::read(wake_.get(), &counter, sizeof counter);
  (void)ignored;  // EAGAIN: no wake-up was pending
  Batch batch;
  batch.dropped_after.assign(dropped_.size(), 0);
  std::lock_guard<std::mutex> guard(mu_);
  batch.arrivals.swap(arrivals_);
  bytes_ = 0;
  batch.dropped_after.swap(dropped_);
  batch.dropped = std::exchange(dropped_total_, 0);
  return batch;
}

}  // namespace ravelin::tools
