// --since and --until as users type them: absolute local times, today's
// clock times, the day words and relative times, against a fixed "now".
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "tools/time_arg.h"

namespace {

using ravelin::tools::ParseTimeArg;

// Times here are microseconds since the epoch, so the whole seconds from mktime are scaled by
// this.
constexpr std::int64_t kSecond = 1000000;

std::int64_t Local(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A negative value has mktime work out whether daylight saving applies on that date. Left at 0
  // it would claim standard time and put summer times off.
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t)) * kSecond;
}

TEST(TimeArg, AbsoluteRelativeAndDayWords) {
  // The extra 250000 is a quarter of a second. Relative times must keep it, so "+2s" gives
  // 18:30:17.25, while clock times and day words must land on whole seconds.
  const std::int64_t now = Local(2026, 12, 25, 18, 30, 15) + 250000;
  struct Case {
    ravelin::test::CaseAt at;
    std::string text;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "now", now},
      {CASE_AT, "2026-12-24 09:05:07", Local(2026, 12, 24, 9, 5, 7)},
      {CASE_AT, "2026-12-24T09:05:07", Local(2026, 12, 24, 9, 5, 7)},
      {CASE_AT, "2026-12-24 09:05", Local(2026, 12, 24, 9, 5, 0)},
      {CASE_AT, "2026-12-24", Local(2026, 12, 24, 0, 0, 0)},
      {CASE_AT, "17:00", Local(2026, 12, 25, 17, 0, 0)},
      {CASE_AT, "17:00:30", Local(2026, 12, 25, 17, 0, 30)},
      {CASE_AT, "today", Local(2026, 12, 25, 0, 0, 0)},
      {CASE_AT, "yesterday", Local(2026, 12, 24, 0, 0, 0)},
      {CASE_AT, "tomorrow", Local(2026, 12, 26, 0, 0, 0)},
      {CASE_AT, "-10min", now - 600 * kSecond},
      {CASE_AT, "-1h 30min", now - 5400 * kSecond},
      {CASE_AT, "+2s", now + 2 * kSecond},
      {CASE_AT, "5min ago", now - 300 * kSecond},
      // Refused.
      {CASE_AT, "", std::nullopt},
      {CASE_AT, "-", std::nullopt},
      {CASE_AT, "-10 parsecs", std::nullopt},
      {CASE_AT, "2026-02-31", std::nullopt},
      {CASE_AT, "2026-13-01", std::nullopt},
      {CASE_AT, "25:00", std::nullopt},
      {CASE_AT, "2026-12-24x09:05", std::nullopt},
      {CASE_AT, "17:00 tomorrow", std::nullopt},
      {CASE_AT, "Tuesday", std::nullopt},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE("'" + c.text + "'");
    // Both sides are optionals, so a refused text equals only std::nullopt, and a time returned
    // for it fails the case.
    EXPECT_EQ(ParseTimeArg(c.text, now), c.want);
  }
}

}  // namespace
