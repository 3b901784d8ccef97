#include "debug/stopwatch.h"

namespace {

constexpr std::uint64_t kPerSecond = 1000000;

// m * kPerSecond / divisor for any m below 2^64, as the low 64 bits of the
// exact quotient.  The 84-bit product is kept in two words and divided bit
// by bit: slow, but only differences beyond hours of counts come here, and
// it needs no 128-bit type (which 32-bit targets lack).
std::uint64_t WideQuotient(std::uint64_t m, std::uint64_t divisor) {
  // Product in (hi, lo): the halves of m times 10^6 each fit in 52 bits.
  const std::uint64_t low_part = (m & 0xFFFFFFFFu) * kPerSecond;
  const std::uint64_t high_part = (m >> 32) * kPerSecond;
  std::uint64_t lo = low_part + (high_part << 32);
  std::uint64_t hi = (high_part >> 32) + (lo < low_part ? 1 : 0);
  if (divisor == 0) return lo;
  // Restoring division; the remainder stays below the divisor (at most
  // 2^63), so shifting it left never loses a bit.
  std::uint64_t quotient = 0;
  std::uint64_t rest = 0;
  for (int bit = 127; bit >= 0; --bit) {
    const std::uint64_t next = bit >= 64 ? (hi >> (bit - 64)) & 1u : (lo >> bit) & 1u;
    rest = (rest << 1) | next;
    quotient <<= 1;
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= 1u;
    }
  }
  return quotient;
}

std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

}  // namespace

std::int32_t CStopwatch::Microseconds(std::int64_t start, std::int64_t reading,
                                      std::int64_t frequency) {
  // A difference below 2^63 / 10^6 counts (2.5 hours of a 1 GHz counter)
  // keeps the product inside 64 bits: that is every message but those after
  // a long pause, and it takes one plain division.
  constexpr std::int64_t kNarrowLimit = INT64_MAX / static_cast<std::int64_t>(kPerSecond);
  const bool reading_later = reading >= start;
  // |reading - start| is exact in 64 unsigned bits, whatever the readings.
  const std::uint64_t span =
      reading_later ? static_cast<std::uint64_t>(reading) - static_cast<std::uint64_t>(start)
                    : static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(reading);
  std::uint64_t low;
  if (span < static_cast<std::uint64_t>(kNarrowLimit)) {
    const std::int64_t diff =
        reading_later ? static_cast<std::int64_t>(span) : -static_cast<std::int64_t>(span);
    std::int64_t q = diff * static_cast<std::int64_t>(kPerSecond);
    if (frequency != 0) q /= frequency;
    low = static_cast<std::uint64_t>(q);
  } else {
    // The quotient of the magnitudes, then the sign: division that
    // truncates toward zero is symmetric.
    low = WideQuotient(span, Magnitude(frequency));
    const bool negative = reading_later != (frequency >= 0);
    if (negative) low = 0 - low;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
}
