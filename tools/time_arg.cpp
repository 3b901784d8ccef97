/*
 * Keywords are matched first, then a signed duration, then a duration ending in " ago", and
 * whatever is left goes to Absolute as a calendar date or clock time. Days and clock times pass
 * through broken-down local time and mktime, so they follow the process's time zone, while
 * durations are plain microsecond arithmetic on the caller's now. Text that fits no form gives
 * nullopt.
 */
#include "tools/time_arg.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "tools/quantity.h"

namespace ravelin::tools {
namespace {

constexpr std::int64_t kSecond = 1000000;

// Local midnight of the day `now_us` falls in, `days` days on.
std::optional<std::int64_t> Midnight(std::int64_t now_us, int days) {
  std::time_t t = static_cast<std::time_t>(now_us / kSecond);
  struct tm local;
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // mktime normalises the day, so on 1 March "yesterday" asks for day 0 and gets the last of
  // February. Subtracting 24 hours instead would miss midnight when the clocks change.
  local.tm_mday += days;
  local.tm_isdst = -1;
  const std::time_t m = std::mktime(&local);
  if (m == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(m) * kSecond;
}

// Whether all of `s` reads as `format`, which ends in "%n".
template <typename... Out>
bool ScanWhole(const std::string& s, const char* format, Out*... out) {
  // %n is not counted in sscanf's result and stays -1 unless reached. For "2026-12-25 18:30" the
  // date-only format stops at 10 of 16 characters, so it fails here and a longer format gets its
  // turn.
  int used = -1;
  const int n = std::sscanf(s.c_str(), format, out..., &used);
  return n == static_cast<int>(sizeof...(Out)) && used == static_cast<int>(s.size());
}

// "YYYY-MM-DD[ HH:MM[:SS]]" (a "T" may stand for the blank) or "HH:MM[:SS]"
// of today, local time.
std::optional<std::int64_t> Absolute(const std::string& s, std::int64_t now_us) {
  std::time_t t = static_cast<std::time_t>(now_us / kSecond);
  struct tm now {};
  if (::localtime_r(&t, &now) == nullptr) return std::nullopt;
  int y = now.tm_year + 1900, mo = now.tm_mon + 1, d = now.tm_mday, h = 0, mi = 0, sec = 0;
  char sep = ' ';
  bool ok = ScanWhole(s, "%4d-%2d-%2d%n", &y, &mo, &d) ||
            ScanWhole(s, "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &sec) ||
            (sec = 0, ScanWhole(s, "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi));
  if (!ok) {  // a time of today; the failed scans may have set the date
    y = now.tm_year + 1900, mo = now.tm_mon + 1, d = now.tm_mday, sec = 0;
    ok = ScanWhole(s, "%2d:%2d:%2d%n", &h, &mi, &sec) ||
         (sec = 0, ScanWhole(s, "%2d:%2d%n", &h, &mi));
  }
  if (!ok || (sep != ' ' && sep != 'T')) return std::nullopt;
  // mktime would quietly roll month 13 into January of the next year with the day unchanged, which
  // the day comparison below cannot notice.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 ||
      sec > 60)
    return std::nullopt;
  struct tm want {};
  want.tm_year = y - 1900;
  want.tm_mon = mo - 1;
  want.tm_mday = d;
  want.tm_hour = h;
  want.tm_min = mi;
  want.tm_sec = sec;
  want.tm_isdst = -1;
  const std::time_t m = std::mktime(&want);
  // In 2026, 31 February normalises to 3 March, so the changed day gives it away.
  if (m == static_cast<std::time_t>(-1) || want.tm_mday != d) return std::nullopt;  // 31 February
  return static_cast<std::int64_t>(m) * kSecond;
}

}  // namespace

std::optional<std::int64_t> ParseTimeArg(std::string_view text, std::int64_t now_us) {
  if (text == "now") return now_us;
  if (text == "today") return Midnight(now_us, 0);
  if (text == "yesterday") return Midnight(now_us, -1);
  if (text == "tomorrow") return Midnight(now_us, 1);
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    const std::optional<std::chrono::microseconds> d = ParseDuration(text.substr(1));
    if (!d) return std::nullopt;
    return text[0] == '-' ? now_us - d->count() : now_us + d->count();
  }
  constexpr std::string_view kAgo = " ago";
  if (text.size() > kAgo.size() && text.substr(text.size() - kAgo.size()) == kAgo) {
    const std::optional<std::chrono::microseconds> d =
        ParseDuration(text.substr(0, text.size() - kAgo.size()));
    if (!d) return std::nullopt;
    return now_us - d->count();
  }
  return Absolute(std::string(text), now_us);
}

}  // namespace ravelin::tools
