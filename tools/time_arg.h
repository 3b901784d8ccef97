// Points in time as a user types them for --since and --until, the way
// journalctl takes them: "2026-12-25 18:30:00", "2026-12-25", "18:30"
// (today), "now", "today", "yesterday", "tomorrow", and relative ones: a
// duration (quantity.h) after "-" (before now) or "+" (after now), such as
// "-10min" or "-1h 30min", or followed by " ago".  Absolute times are local
// time.  Pure: the caller gives the current time.
#ifndef RAVELIN_TOOLS_TIME_ARG_H
#define RAVELIN_TOOLS_TIME_ARG_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace ravelin::tools {

// The time `text` names, in µs since the epoch, with `now_us` the current
// time; nothing for anything else.
std::optional<std::int64_t> ParseTimeArg(std::string_view text, std::int64_t now_us);

}  // namespace ravelin::tools

#endif
