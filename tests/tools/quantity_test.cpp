// Sizes and durations as typed on the command line.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/quantity.h"

namespace {

using ravelin::test::CaseAt;

using ravelin::tools::ParseByteSize;
using ravelin::tools::ParseDuration;

// Passes typed text to ParseByteSize and ParseDuration and compares the result with an exact count
// of bytes or microseconds, or with nullopt where the text must be refused. Size units are powers
// of 1024 in either case, with or without "B" or "iB". Durations may add up several terms, and
// there case can matter: "1m" is a minute, "1M" a month.
TEST(Quantity, Sizes) {
  struct Case {
    CaseAt at;
    std::string text;
    // "1.5G" is 1.5 * 2^30, written as 3 << 29 to stay in integers. "9000000T" is about 9.9e18,
    // which would fit in 64 unsigned bits but not in 63, and is refused.
    std::optional<std::uint64_t> bytes;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "1048576", 1048576},
      {CASE_AT, "512K", 512u << 10},
      {CASE_AT, "256M", 256u << 20},
      {CASE_AT, "256MiB", 256u << 20},
      {CASE_AT, "256mb", 256u << 20},
      {CASE_AT, "1.5G", 3u << 29},
      {CASE_AT, "2T", 2ull << 40},
      {CASE_AT, ".5k", 512},
      {CASE_AT, "0", 0},
      {CASE_AT, "", std::nullopt},
      {CASE_AT, "M", std::nullopt},
      {CASE_AT, "-1M", std::nullopt},
      {CASE_AT, "10x", std::nullopt},
      {CASE_AT, "10 M", std::nullopt},
      {CASE_AT, "1MiBs", std::nullopt},
      {CASE_AT, "1P", std::nullopt},
      {CASE_AT, "9000000T", std::nullopt},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(ParseByteSize(c.text), c.bytes);
  }
}

TEST(Quantity, Durations) {
  using std::chrono::microseconds;
  // Microseconds in a second. A month counts as 30.44 days, 2630016 s, and a year as 365.25 days,
  // 31557600 s.
  constexpr std::int64_t s = 1000000;
  struct Case {
    CaseAt at;
    std::string text;
    std::optional<std::int64_t> us;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "90", 90 * s},
      {CASE_AT, "1.5", 1500000},
      {CASE_AT, "45s", 45 * s},
      {CASE_AT, "30min", 1800 * s},
      {CASE_AT, "30m", 1800 * s},
      {CASE_AT, "12h", 43200 * s},
      {CASE_AT, "7d", 604800 * s},
      {CASE_AT, "2w", 1209600 * s},
      {CASE_AT, "1M", 2630016 * s},
      {CASE_AT, "1y", 31557600 * s},
      {CASE_AT, "1h 30min", 5400 * s},
      {CASE_AT, "1h30min", 5400 * s},
      {CASE_AT, " 2 days ", 172800 * s},
      {CASE_AT, "500ms", 500000},
      {CASE_AT, "3 us", 3},
      {CASE_AT, "2HOURS", 7200 * s},
      {CASE_AT, "", std::nullopt},
      {CASE_AT, "h", std::nullopt},
      {CASE_AT, "5 parsecs", std::nullopt},
      {CASE_AT, "1h 30", std::nullopt},
      {CASE_AT, "-3h", std::nullopt},
      {CASE_AT, "99999999999y", std::nullopt},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE("'" + c.text + "'");
    std::optional<microseconds> d = ParseDuration(c.text);
    // Unwrapped to a plain count, with a refusal kept as nullopt.
    EXPECT_EQ(d ? std::optional<std::int64_t>(d->count()) : std::nullopt, c.us);
  }
}

}  // namespace
