#include "tools/log_queue.h"

#include <pthread.h>
#include <signal.h>

#include <new>
#include <system_error>
#include <utility>

#include "tools/format.h"

namespace ravelin::tools {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What a queued message costs beside its bytes.
constexpr std::size_t kItemCost = 64;
// A log that takes nothing for this long while the queue is full is stuck.
constexpr auto kStuckAfter = std::chrono::milliseconds(250);
constexpr auto kNoticeEvery = std::chrono::seconds(1);
// How often Close wakes a sender that is past its time.
constexpr auto kWakeEvery = std::chrono::milliseconds(50);

}  // namespace

LogQueue::LogQueue(Transport* transport, Words words, WhenFull when_full, std::size_t max_bytes)
    : transport_(transport),
      words_(std::move(words)),
      when_full_(when_full),
      max_bytes_(max_bytes) {}

LogQueue::~LogQueue() { Close(std::chrono::milliseconds(0)); }

std::string LogQueue::Start() {
  // The sender takes no signal but its wake signal: they are the main
  // thread's.
  sigset_t all, old;
  sigfillset(&all);
  if (const int wake = transport_->wake_signal(); wake != 0) sigdelset(&all, wake);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  std::string why;
  try {
    sender_ = std::thread(&LogQueue::SenderLoop, this);
  } catch (const std::system_error& e) {
    why = "cannot start the sender to " + words_.log + ": " + e.what();
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return why;
}

void LogQueue::Push(std::string message) {
  if (!sender_.joinable()) return;
  const std::size_t cost = message.size() + kItemCost;
  bool was_empty;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A log that takes messages, only slower than they come, is waited for,
    // as a channel's writers wait for its listener (the listeners go on
    // draining meanwhile).  One that took none for a while is stuck: what
    // does not fit is lost until it takes one again.
    while (when_full_ == WhenFull::kWait && queued_bytes_ + cost > max_bytes_ && !stuck_) {
      const std::uint64_t before = progress_;
      ++room_waiters_;
      room_.wait_for(lock, kStuckAfter);
      --room_waiters_;
      if (progress_ == before && queued_bytes_ + cost > max_bytes_) stuck_ = true;
    }
    bool queued = false;
    if (queued_bytes_ + cost <= max_bytes_) {
      try {
        queue_.push_back(Item{std::move(message), dropped_tail_});
        queued = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!queued) {
      ++dropped_tail_;
      ++lost_full_;
      return;
    }
    dropped_tail_ = 0;
    queued_bytes_ += cost;
    was_empty = queue_.size() == 1;
  }
  if (was_empty) wake_.notify_one();
}

void LogQueue::SenderLoop() {
  const std::function<bool()> giving_up = [this] { return GivingUp(); };
  std::unique_lock<std::mutex> lock(mu_);
  bool tried_last_notice = false;
  for (;;) {
    // Loss is told where it happened: before the message queued after it,
    // or after the last one.
    if (!queue_.empty()) {
      untold_full_ += queue_.front().dropped_before;
      queue_.front().dropped_before = 0;
    } else {
      untold_full_ += dropped_tail_;
      dropped_tail_ = 0;
    }
    const auto now = SteadyClock::now();
    const bool untold = untold_full_ + untold_failed_ > 0;
    const bool last_chance = stopping_ && queue_.empty() && !tried_last_notice;
    if (untold && (now >= next_notice_ || last_chance)) {
      const std::uint64_t full = untold_full_, failed = untold_failed_;
      // A notice the log refused, too, is tried again a second later.
      next_notice_ = now + kNoticeEvery;
      tried_last_notice = tried_last_notice || last_chance;
      const std::string text = LossText(full, failed, 0);
      lock.unlock();
      const Outcome outcome = transport_->Deliver(transport_->Notice(text), giving_up);
      lock.lock();
      if (outcome == Outcome::kStopped) break;
      if (outcome == Outcome::kSent) {
        untold_full_ -= full;
        untold_failed_ -= failed;
        NoteProgress();
      }
      continue;
    }
    if (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.message.size() + kItemCost;
      if (room_waiters_ > 0) room_.notify_one();
      lock.unlock();
      const Outcome outcome = transport_->Deliver(item.message, giving_up);
      const std::string why = outcome == Outcome::kFailed ? transport_->RefusedWhy() : "";
      lock.lock();
      if (outcome == Outcome::kStopped) {
        ++lost_at_stop_;
        break;
      }
      if (outcome == Outcome::kFailed) {
        ++untold_failed_;
        ++lost_failed_;
        refused_why_ = why;
      }
      NoteProgress();
      continue;
    }
    if (stopping_) break;
    if (untold)
      wake_.wait_until(lock, next_notice_);
    else
      wake_.wait(lock);
  }
  lost_at_stop_ += queue_.size();
  queue_.clear();
  queued_bytes_ = 0;
  finished_ = true;
  done_.notify_all();
}

void LogQueue::NoteProgress() {
  ++progress_;
  stuck_ = false;
}

bool LogQueue::GivingUp() const {
  std::lock_guard<std::mutex> guard(mu_);
  return stopping_ && SteadyClock::now() >= give_up_at_;
}

void LogQueue::Close(std::chrono::milliseconds limit) {
  if (!sender_.joinable()) return;
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  give_up_at_ = SteadyClock::now() + limit;
  wake_.notify_one();
  // A sender blocked in a system call past its time is woken, again and
  // again: a signal that came just before the call does not end it.
  const int wake = transport_->wake_signal();
  while (!finished_) {
    const auto now = SteadyClock::now();
    if (wake != 0 && now >= give_up_at_) ::pthread_kill(sender_.native_handle(), wake);
    done_.wait_until(lock, now >= give_up_at_ ? now + kWakeEvery : give_up_at_);
  }
  lock.unlock();
  sender_.join();
}

std::string LogQueue::LossText(std::uint64_t full, std::uint64_t failed,
                               std::uint64_t at_stop) const {
  const std::string refused = refused_why_.empty() ? "refused" : refused_why_;
  const struct {
    std::uint64_t count;
    std::string why;
  } causes[] = {{full, words_.daemon + " not accepting"},
                {failed, refused},
                {at_stop, "still queued when the " + words_.owner + " stopped"}};
  const std::uint64_t total = full + failed + at_stop;
  const bool one_cause = (full > 0) + (failed > 0) + (at_stop > 0) == 1;
  std::string text = Plural(total, "record", "records") + " not forwarded to " + words_.log + " (";
  bool first = true;
  for (const auto& c : causes) {
    if (c.count == 0) continue;
    if (!first) text += ", ";
    first = false;
    text += one_cause ? c.why : std::to_string(c.count) + " " + c.why;
  }
  return text + ")";
}

std::string LogQueue::LossSummary() const {
  std::lock_guard<std::mutex> guard(mu_);
  if (lost_full_ + lost_failed_ + lost_at_stop_ == 0) return {};
  return LossText(lost_full_, lost_failed_, lost_at_stop_);
}

}  // namespace ravelin::tools
