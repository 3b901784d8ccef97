// The high-resolution counter.
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;

TEST(Clock, TheCounterCountsNanosecondsAndAdvancesWithTime) {
  std::int64_t a = Counter();
  std::this_thread::sleep_for(10ms);
  std::int64_t b = Counter();
  // Nine milliseconds in counter ticks, 9,000,000 at this frequency: one less than the sleep, as
  // slack. There is no upper bound, because a busy machine may oversleep.
  EXPECT_GE(b - a, 9 * CounterFrequency() / 1000);
  EXPECT_EQ(CounterFrequency(), 1000000000);
}

}  // namespace
}  // namespace ravelin::platform
