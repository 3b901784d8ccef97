// Coalescer: how long the notification thread lets a busy channel fill
// between two drains.
//
// Coalescing: a busy channel is left to fill for a moment between drains,
// so that one drain takes many records instead of chasing each record
// across cores.  The moment (the window) is sized from the rate at which
// the channel filled since the previous drain: long enough to gather
// records, never so long that the ring passes the fill mark, at most
// kMaxCoalesceNs.  It ends at once when a writer waits for a drain (it
// holds the wait-state event) or the ring passes the mark, so that
// coalescing never makes a writer hand off.  An idle channel (no read
// activation pending) is never kept waiting, so a lone record's latency
// stays.
//
// The policy is kept apart from the channel it looks at: Gather takes a
// Channel that answers its questions (a listener's, notify_thread.cpp, or a
// test's), with these members:
//   bool ActivationPending()  a read activation is pending: writers are at it
//   std::int32_t HeldBytes()  the bytes the ring holds, a hint (may be < 0)
//   bool WriterWaits()        a writer waits for a drain
//   bool Stopping()           the listener was told to stop
//   std::int64_t Now()        the counter, in nanoseconds
//   void Pause()              one spin-wait step
#ifndef RAVELIN_CHANNEL_COALESCER_H
#define RAVELIN_CHANNEL_COALESCER_H

#include <cstdint>

#include "ravelin/ravelin.h"

namespace ravelin::channel {

inline constexpr std::int64_t kMaxCoalesceNs = 50000;
inline constexpr std::int32_t kFillMark = RAVELIN_CHANNEL_CAPACITY / 2;
// How often the window looks at the waiting writers (a word that writers
// write only when they pause: free to read) and at the ring's fill (the
// header, which writers write at every record: each look costs the next
// writer a transfer of its line, so the fill is looked at less often; the
// mark leaves half the ring for what a look comes late).
inline constexpr std::int64_t kLookNs = 1000;
inline constexpr std::int64_t kFillLookNs = 4000;

class Coalescer {
 public:
  // After a drain of `bytes` that began at `now`: the fill rate since the
  // previous drain joins the smoothed rate (the mean of the two; the first
  // rate is taken as it is).
  void Drained(std::int64_t now, long bytes);

  // The window for a ring that holds `held` bytes: the time the fill rate
  // takes to bring it to the mark, at most kMaxCoalesceNs (also while no
  // rate is known); 0 at or past the mark, and for a count below 0 (a
  // corrupt header: drain at once).
  std::int64_t Window(std::int32_t held) const;

  // Lets the channel fill while writers are at it, for the window at most.
  template <class Channel>
  void Gather(Channel& channel) const;

  // The smoothed fill rate, bytes per nanosecond; 0 while unknown.
  double rate() const { return rate_; }

 private:
  std::int64_t last_ns_ = 0;
  double rate_ = 0;  // bytes per nanosecond, smoothed
};

inline void Coalescer::Drained(std::int64_t now, long bytes) {
  if (last_ns_ != 0 && now > last_ns_) {
    const double rate = static_cast<double>(bytes) / static_cast<double>(now - last_ns_);
    rate_ = rate_ == 0 ? rate : (rate_ + rate) / 2;
  }
  last_ns_ = now;
}

inline std::int64_t Coalescer::Window(std::int32_t held) const {
  if (held >= kFillMark || held < 0) return 0;
  std::int64_t window = kMaxCoalesceNs;
  if (rate_ > 0) {
    const double to_mark = static_cast<double>(kFillMark - held) / rate_;
    if (to_mark < static_cast<double>(window)) window = static_cast<std::int64_t>(to_mark);
  }
  return window;
}

template <class Channel>
void Coalescer::Gather(Channel& channel) const {
  if (!channel.ActivationPending()) return;
  std::int32_t held = channel.HeldBytes();
  if (held >= kFillMark || held < 0) return;  // a corrupt header: drain at once
  const std::int64_t start = channel.Now();
  const std::int64_t until = start + Window(held);
  std::int64_t next_look = start + kLookNs;
  std::int64_t next_fill_look = start + kFillLookNs;
  for (std::int64_t now = start; now < until; now = channel.Now()) {
    if (now >= next_look) {
      next_look = now + kLookNs;
      if (channel.WriterWaits() || channel.Stopping()) return;
      if (now >= next_fill_look) {
        next_fill_look = now + kFillLookNs;
        held = channel.HeldBytes();
        if (held >= kFillMark || held < 0) return;
      }
    }
    channel.Pause();
  }
}

}  // namespace ravelin::channel

#endif
