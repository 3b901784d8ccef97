// The high-resolution counter: a rising count on the monotonic clock.
#ifndef RAVELIN_PLATFORM_CLOCK_H
#define RAVELIN_PLATFORM_CLOCK_H

#include <cstdint>

namespace ravelin::platform {

// Counts per second of Counter(): one count per nanosecond.
inline constexpr std::int64_t kCounterFrequency = 1000000000;

// Nanoseconds of CLOCK_MONOTONIC: never goes back, unaffected by changes of
// the wall clock, shared by every process of the machine.
std::int64_t Counter();
inline std::int64_t CounterFrequency() { return kCounterFrequency; }

}  // namespace ravelin::platform

#endif
