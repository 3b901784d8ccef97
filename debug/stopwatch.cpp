#include "debug/stopwatch.h"

std::int32_t CStopwatch::Microseconds(std::int64_t start, std::int64_t reading,
                                      std::int64_t frequency) {
  // A difference below 2^63 / 10^6 counts (2.5 hours of a 1 GHz counter)
  // keeps the product inside 64 bits: that is every message but those after
  // a long pause, and the 64-bit division is the cheap one.  Beyond it the
  // same quotient is taken in 128 bits.
  __extension__ using Wide = __int128;
  constexpr std::int64_t kPerSecond = 1000000;
  constexpr std::int64_t kNarrowLimit = INT64_MAX / kPerSecond;
  const Wide diff = static_cast<Wide>(reading) - start;
  std::uint64_t low;
  if (diff > -kNarrowLimit && diff < kNarrowLimit) {
    std::int64_t q = static_cast<std::int64_t>(diff) * kPerSecond;
    if (frequency != 0) q /= frequency;
    low = static_cast<std::uint64_t>(q);
  } else {
    Wide q = diff * kPerSecond;
    if (frequency != 0) q /= frequency;
    low = static_cast<std::uint64_t>(q);  // modulo 2^64: keeps the low bits
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
}
