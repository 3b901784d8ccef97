/*
 * Turns sizes such as "512M" and time spans such as "1h 30min" into bytes and microseconds. Both
 * parsers take a number off the front of a string_view, then the unit behind it, and compute in
 * double until a range check allows the conversion to an integer. Text that does not fit the
 * grammar gives nullopt, not a partial result.
 */
#include "tools/quantity.h"

#include <cctype>
#include <cmath>
#include <string>

namespace ravelin::tools {
namespace {

// A decimal number at the start of *text ("12", "1.5", ".5"), taken off.
std::optional<double> TakeNumber(std::string_view* text) {
  // Digits are counted on both sides of the point, so "5." and ".5" are numbers but "." is not.
  // Without a digit *text stays as it was.
  std::size_t i = 0, digits = 0;
  while (i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i]))) ++i, ++digits;
  if (i < text->size() && (*text)[i] == '.') {
    ++i;
    while (i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  double v = std::stod(std::string(text->substr(0, i)));
  text->remove_prefix(i);
  return v;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void SkipBlanks(std::string_view* text) {
  while (!text->empty() && (text->front() == ' ' || text->front() == '\t')) text->remove_prefix(1);
}

}  // namespace

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  std::optional<double> v = TakeNumber(&text);
  if (!v) return std::nullopt;
  double factor = 1;
  if (!text.empty()) {
    // The position gives the power of 1024: G is third, so "2G" is 2 * 2^30 = 2147483648. "K",
    // "KB" and "KiB" mean the same; "12B" is refused, since B needs a prefix.
    const char* const kUnits = "KMGT";
    std::size_t power = 0;
    for (std::size_t i = 0; i < 4; ++i)
      if (std::toupper(static_cast<unsigned char>(text.front())) == kUnits[i]) power = i + 1;
    if (power == 0) return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && !EqualsNoCase(text, "iB") && !EqualsNoCase(text, "B")) return std::nullopt;
    factor = std::ldexp(1.0, static_cast<int>(10 * power));
  }
  const double bytes = *v * factor;
  // Keeps the value below 2^63, so the cast is defined; the negated test would catch a NaN too. A
  // fraction of a byte is cut off.
  if (!(bytes >= 0) || bytes >= 9.2e18) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::optional<std::chrono::microseconds> ParseDuration(std::string_view text) {
  struct Unit {
    const char* name;
    double us;
    bool exact_case;  // "M" (months) is not "m" (minutes)
  };
  // "m" and "M" must match exactly; other names ignore case. A month counts 30.44 days, a year
  // 365.25.
  static const Unit kUnits[] = {
      {"us", 1, false},
      {"usec", 1, false},
      {"ms", 1e3, false},
      {"msec", 1e3, false},
      {"s", 1e6, false},
      {"sec", 1e6, false},
      {"second", 1e6, false},
      {"seconds", 1e6, false},
      {"m", 60e6, true},
      {"min", 60e6, false},
      {"minute", 60e6, false},
      {"minutes", 60e6, false},
      {"h", 3600e6, false},
      {"hr", 3600e6, false},
      {"hour", 3600e6, false},
      {"hours", 3600e6, false},
      {"d", 86400e6, false},
      {"day", 86400e6, false},
      {"days", 86400e6, false},
      {"w", 604800e6, false},
      {"week", 604800e6, false},
      {"weeks", 604800e6, false},
      {"M", 2630016e6, true},
      {"month", 2630016e6, false},
      {"months", 2630016e6, false},
      {"y", 31557600e6, false},
      {"year", 31557600e6, false},
      {"years", 31557600e6, false},
  };
  SkipBlanks(&text);
  if (text.empty()) return std::nullopt;
  double total = 0;
  bool first = true;
  // Each round adds one number with its unit: "1h 30min" is 3600e6 + 1800e6 = 5400e6 microseconds.
  // "90" alone is 90 seconds, but "1h 30" is refused.
  while (!text.empty()) {
    std::optional<double> v = TakeNumber(&text);
    if (!v) return std::nullopt;
    SkipBlanks(&text);
    std::size_t n = 0;
    while (n < text.size() && std::isalpha(static_cast<unsigned char>(text[n]))) ++n;
    const std::string_view word = text.substr(0, n);
    text.remove_prefix(n);
    SkipBlanks(&text);
    if (word.empty()) {
      // A bare number is seconds, and only alone.
      if (!first || !text.empty()) return std::nullopt;
      total += *v * 1e6;
      break;
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.exact_case ? word == u.name : EqualsNoCase(word, u.name)) {
        unit = &u;
        break;
      }
    if (unit == nullptr) return std::nullopt;
    total += *v * unit->us;
    first = false;
  }
  // The bound lies well inside the range of int64_t, about 9.2e18, so the cast cannot overflow.
  if (!(total >= 0) || total >= 4.6e18) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(total));
}

}  // namespace ravelin::tools
