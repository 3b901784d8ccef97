// Sizes and durations as a user types them on the command line: "256M",
// "1.5GiB", "30d", "1h 30min".  Pure functions.
#ifndef RAVELIN_TOOLS_QUANTITY_H
#define RAVELIN_TOOLS_QUANTITY_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ravelin::tools {

// A number of bytes, with an optional binary suffix: K, M, G, T (powers of
// 1024), alone or followed by "iB" or "B", in any case ("256M", "1.5GiB",
// "512kb", "1048576").  Nothing for anything else, for a negative size and
// for one beyond 2^63.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// A duration as systemd writes them: one or more numbers each with a unit,
// blanks between them allowed ("30d", "1h 30min", "2.5h", "90s"); a number
// alone is seconds.  Units: us, ms, s (sec, second, seconds), m (min,
// minute, minutes), h (hr, hour, hours), d (day, days), w (week, weeks),
// M (month, months: 30.44 days), y (year, years: 365.25 days).  Nothing
// for anything else, for a negative duration and for one beyond 2^62 µs.
std::optional<std::chrono::microseconds> ParseDuration(std::string_view text);

}  // namespace ravelin::tools

#endif
