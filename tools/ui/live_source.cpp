/*
 * Carries drained blocks from the listeners' threads to one consumer. Open gives each listener a
 * Context that shares ownership of the Queue, OnBlock appends to it under the mutex, and Take
 * swaps the contents out in one step. Items, byte total and drop counters change under that same
 * mutex, so a drop is reported once, either with a later block or as a trailing count.
 */
#include "tools/ui/live_source.h"

#include <unistd.h>

#include <mutex>

#include "ravelin/ravelin_c.h"
#include "tools/escape.h"

namespace ravelin::tools::ui {

struct LiveSource::Queue {
  std::mutex mu;
  std::deque<Delivery> items;
  std::size_t bytes = 0;
  std::size_t max_bytes = 0;
  std::vector<std::uint64_t> dropped;  // per channel, not yet attached to a delivery
  int wake_fd = -1;
};

struct LiveSource::Context {
  std::shared_ptr<Queue> queue;
  std::uint32_t channel;
};

namespace {

// On a notification thread (or on the closing thread, for what the
// channel holds at the close).
int OnBlock(void* context, const char* data, std::size_t length) {
  if (length == 0) return 0;
  auto* c = static_cast<LiveSource::Context*>(context);
  LiveSource::Queue& q = *c->queue;
  const bool lost = ravelin_delivery_follows_loss() != 0;
  bool was_empty;
  {
    std::lock_guard<std::mutex> guard(q.mu);
    // With the default limit of 16,777,216 bytes and 16,777,000 queued, a block of 200 is kept and
    // one of 300 is refused whole and counted.
    if (q.bytes + length > q.max_bytes) {
      ++q.dropped[c->channel];
      return 0;
    }
    // The copy can run out of memory; the exception must not unwind into the C library that
    // called, so the block counts as dropped instead.
    try {
      q.items.push_back(Delivery{c->channel, std::string(data, length), lost, q.dropped[c->channel],
                                 WallClock::now()});
    } catch (...) {
      ++q.dropped[c->channel];
      return 0;
    }
    // Cleared only once the push has succeeded: after two refused blocks the third carries 2,
    // while a failed push turns the 2 into 3.
    q.dropped[c->channel] = 0;
    q.bytes += length;
    was_empty = q.items.size() == 1;
  }
  // Written after the lock is released, so the woken thread need not wait for it.
  if (was_empty && q.wake_fd >= 0) {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(q.wake_fd, &one, sizeof one);
    (void)ignored;  // the counter cannot overflow at one write per batch
  }
  return 0;
}

void Release(void* context) { delete static_cast<LiveSource::Context*>(context); }

}  // namespace

LiveSource::LiveSource(std::size_t max_queued_bytes) : queue_(std::make_shared<Queue>()) {
  queue_->max_bytes = max_queued_bytes;
}

LiveSource::~LiveSource() { Close(); }

std::size_t LiveSource::Open(const std::vector<std::string>& channels, int wake_fd,
                             std::vector<std::string>* failures) {
  queue_->wake_fd = wake_fd;
  // Sized before the first listener opens, since a callback may run at once and indexes it by
  // channel.
  queue_->dropped.assign(channels.size(), 0);
  failures->assign(channels.size(), std::string());
  std::size_t opened = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto* context = new Context{queue_, static_cast<std::uint32_t>(i)};
    ravelin_listener* listener = nullptr;
    const int rc = ravelin_listener_open(channels[i].c_str(), RAVELIN_RAW, &OnBlock, context,
                                         &Release, &listener);
    if (rc != RAVELIN_OK) {
      delete context;  // on failure the context stays ours
      const char* why = ravelin_failure_text();
      (*failures)[i] =
          why != nullptr ? EscapeText(why)
          : rc == RAVELIN_E_OUTOFMEMORY
              ? std::string("out of memory, or of listener slots")
              : std::string("the library could not set up its shared memory or named objects");
      continue;
    }
    listeners_.push_back(listener);
    ++opened;
  }
  return opened;
}

void LiveSource::Close() {
  for (ravelin_listener* l : listeners_) ravelin_listener_close(l);
  listeners_.clear();
}

void LiveSource::Take(std::deque<Delivery>* out, std::vector<std::uint64_t>* trailing) {
  std::deque<Delivery> taken;
  {
    std::lock_guard<std::mutex> guard(queue_->mu);
    taken.swap(queue_->items);
    queue_->bytes = 0;
    *trailing = queue_->dropped;
    std::fill(queue_->dropped.begin(), queue_->dropped.end(), 0);
  }
  if (out->empty())
    out->swap(taken);
  else
    for (Delivery& d : taken) out->push_back(std::move(d));
}

}  // namespace ravelin::tools::ui
