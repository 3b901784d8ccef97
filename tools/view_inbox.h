// The viewer's inbox: the blocks that arrive from the channels, handed from
// whoever receives them to the one thread that prints them.
//
// Producers post from any thread: the live listeners (view_listeners.h) from
// their notification threads, and any other source of a channel's records.
// Post copies the bytes with the time they were received and never waits
// for the printer.  The queue is bounded (max_bytes of blocks in all), so
// that a flood of writers cannot grow the viewer without limit while its
// output is slow: a block that does not fit is dropped and counted for its
// channel.  The channel's next block carries the count
// (Arrival::dropped_before), and a count with no block behind it yet comes
// with the batch (Batch::dropped_after), so that the printer shows each loss
// where it happened in the stream.
//
// A live listener marks the blocks its channel held when the viewer
// attached as the channel's history (Arrival::Part::kHeld), and then posts
// the history's end, so that the printer can keep the last N of them or
// stop after them.
//
// The printing thread waits in poll() on wake_fd(), an eventfd that turns
// readable when the empty queue gains a block, and takes everything that
// waits at once with Take.
//
// Thread safety: Post from any number of threads at once; Take and wake_fd
// belong to the printing thread.  Lifetime: a producer that may outlive the
// printer (a listener's thread that outlasted its close) holds the inbox
// through a shared_ptr, so that a late Post finds it whole.
#ifndef RAVELIN_TOOLS_VIEW_INBOX_H
#define RAVELIN_TOOLS_VIEW_INBOX_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/format.h"
#include "tools/unique_fd.h"

namespace ravelin::tools {

using SteadyClock = std::chrono::steady_clock;

// When a block was received: the wall clock for the time columns, the
// steady clock for the intervals between blocks.
struct Received {
  WallClock::time_point wall;
  SteadyClock::time_point steady;
  static Received Now() { return {WallClock::now(), SteadyClock::now()}; }
};

// One block as it arrived.
struct Arrival {
  std::size_t channel = 0;    // index into the viewer's channels
  std::string bytes;          // one drained block, NUL bytes included
  bool follows_loss = false;  // the channel lost bytes nobody had drained just before it
  // What the loss was, as the capture store tells it (its loss row's
  // text); empty: the channel overflowed.
  std::string loss_text;
  std::uint64_t dropped_before = 0;  // blocks of this channel the inbox dropped just before it
  Received received;
  // Held: the bytes were in the channel when the viewer attached (its
  // history).  HeldEnd: no bytes; the channel's history is all posted.
  enum class Part : std::uint8_t { kLive, kHeld, kHeldEnd } part = Part::kLive;
};

class Inbox {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 32u << 20;

  // An inbox for the blocks of `channels` channels, numbered from 0.  When
  // its eventfd cannot be made, wake_fd() is -1 and errno says why.
  explicit Inbox(std::size_t channels, std::size_t max_bytes = kMaxQueuedBytes);
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  int wake_fd() const { return wake_.get(); }

  // Queues a copy of `bytes`, a block of `channel`, or counts it dropped
  // when it does not fit (or cannot be allocated).  An empty block is no
  // block, unless it tells a loss in words (`loss_text`, see Arrival): then
  // it carries the loss alone.
  void Post(std::size_t channel, std::string_view bytes, bool follows_loss,
            Received received = Received::Now(), std::string_view loss_text = {},
            Arrival::Part part = Arrival::Part::kLive);

  // Queues the end of `channel`'s history (Arrival::Part::kHeldEnd), which
  // takes no room and is never dropped.
  void PostHeldEnd(std::size_t channel);

  struct Batch {
    std::deque<Arrival> arrivals;  // in the order they were posted
    // Per channel: blocks dropped after the channel's last arrival, to be
    // shown after the batch.
    std::vector<std::uint64_t> dropped_after;
    std::uint64_t dropped = 0;  // blocks dropped since the last batch, of all channels
  };
  // Everything that waits, and the drop counts; empties the inbox and
  // consumes the wake-up.
  Batch Take();

 private:
  void Wake();

  const std::size_t max_bytes_;
  UniqueFd wake_;

  std::mutex mu_;  // guards everything below
  std::deque<Arrival> arrivals_;
  std::size_t bytes_ = 0;
  std::vector<std::uint64_t> dropped_;  // per channel, not yet carried by an arrival
  std::uint64_t dropped_total_ = 0;     // since the last Take
};

}  // namespace ravelin::tools

#endif
