// A point in time by which a bounded wait gives up, on the monotonic clock.
// Every time-out of the platform layer is one of these: callers say how
// long, the waits ask how much is left.
#ifndef RAVELIN_PLATFORM_DEADLINE_H
#define RAVELIN_PLATFORM_DEADLINE_H

#include <cstdint>

#include "platform/sys.h"

namespace ravelin::platform {

inline constexpr std::int64_t kNanosPerMilli = 1000000;
// The time-out in milliseconds of a wait without bound.
inline constexpr std::int64_t kInfiniteMs = -1;

class Deadline {
 public:
  // A wait without bound.
  static constexpr Deadline Never() { return Deadline(-1); }
  // `ms` from now; a negative `ms` (kInfiniteMs) is no bound.
  static Deadline AfterMs(std::int64_t ms) {
    return ms < 0 ? Never() : Deadline(sys::MonotonicNanos() + ms * kNanosPerMilli);
  }
  // `ns` from now; a negative `ns` is no time at all.
  static Deadline AfterNs(std::int64_t ns) {
    return Deadline(sys::MonotonicNanos() + (ns < 0 ? 0 : ns));
  }

  bool never() const { return at_ns_ < 0; }
  bool Expired() const { return !never() && sys::MonotonicNanos() >= at_ns_; }
  // Nanoseconds to wait next: at most `slice`, 0 once the deadline has
  // passed, `slice` itself when there is no bound.
  std::int64_t SliceNs(std::int64_t slice) const {
    if (never()) return slice;
    const std::int64_t left = at_ns_ - sys::MonotonicNanos();
    if (left <= 0) return 0;
    return left < slice ? left : slice;
  }

 private:
  constexpr explicit Deadline(std::int64_t at_ns) : at_ns_(at_ns) {}
  std::int64_t at_ns_;
};

}  // namespace ravelin::platform

#endif
