// CStopwatch (debug/stopwatch.h): the elapsed-time arithmetic on an injected
// counter, and the start on the real one.
#include <cstdint>

#include <gtest/gtest.h>

#include "debug/stopwatch.h"
#include "platform/clock.h"
#include "support/case_at.h"

namespace ravelin::debug {
namespace {

using ravelin::test::CaseAt;

struct ElapsedCase {
  CaseAt at;
  std::int64_t frequency;
  std::int64_t start;
  std::int64_t reading;
  std::int32_t micros;
  std::int32_t millis;
};

TEST(Stopwatch, ElapsedTimeIsTheLow32BitsOfTheExactQuotient) {
  constexpr std::int64_t kGHz = 1000000000;
  constexpr std::int64_t kThreeHours = 3LL * 3600 * kGHz;
  const ElapsedCase cases[] = {
      {CASE_AT, kGHz, 0, 0, 0, 0},
      {CASE_AT, kGHz, 1000, 2999, 1, 0},   // truncated
      {CASE_AT, kGHz, 5000, 3500, -1, 0},  // toward zero
      {CASE_AT, kGHz, 0, 1234567890, 1234567, 1234},
      {CASE_AT, 10000000, 7, 17, 1, 0},  // a 10 MHz counter
      // No frequency: the product stays undivided.
      {CASE_AT, 0, 10, 15, 5000000, 5000},
      {CASE_AT, 0, 0, 10000000000000, -1981284352, -1981284},
      // A gap whose product no longer fits in 64 bits (3 hours at 1 GHz):
      // the exact quotient, 10800000000 us, wrapped to 32 bits.
      {CASE_AT, kGHz, 100, 100 + kThreeHours, -2084901888, -2084901},
      // 2^31 us: Time and Delta jump to the largest value negated.
      {CASE_AT, kGHz, 0, 2147483647000, 2147483647, 2147483},
      {CASE_AT, kGHz, 0, 2147483648000, INT32_MIN, -2147483},
      {CASE_AT, 0, 10000000000000, 0, 1981284352, 1981284},
      {CASE_AT, 10000000, 0, 10800000000000, 1963208704, 1963208},  // 300 h
      // The widest possible differences, and divisors as wide.
      {CASE_AT, kGHz, INT64_MIN, INT64_MAX, 1271310319, 1271310},
      {CASE_AT, kGHz, INT64_MAX, INT64_MIN, -1271310319, -1271310},
      {CASE_AT, 3, INT64_MIN, INT64_MAX, 1431322432, 1431322},
      {CASE_AT, INT64_MAX, 0, INT64_MAX, 1000000, 1000},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    CStopwatch watch(c.frequency);
    watch.StartAt(c.start);
    EXPECT_EQ(watch.ElapsedMicrosecondsAt(c.reading), c.micros);
    EXPECT_EQ(watch.ElapsedMillisecondsAt(c.reading), c.millis);
  }
}

TEST(Stopwatch, StartsAtZeroWithTheCounterFrequencyAndRestartsOnTheCounter) {
  CStopwatch watch;
  EXPECT_EQ(watch.m_liStart.load(), 0);
  EXPECT_EQ(watch.m_liFrequency, 1000000000);
  const std::int64_t before = platform::Counter();
  watch.Start();
  const std::int64_t after = platform::Counter();
  EXPECT_GE(watch.m_liStart.load(), before);
  EXPECT_LE(watch.m_liStart.load(), after);
  EXPECT_GE(watch.ElapsedMicroseconds(), 0);
}

}  // namespace
}  // namespace ravelin::debug
