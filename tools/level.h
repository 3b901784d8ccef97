// Severity levels: the eight of syslog (emerg to debug), the words that name
// them, and the level a message claims for itself in its first words.
//
// A message is untrusted text from any process of the user, so it can claim
// a level only in two plain forms at its start: a "<N>" mark (N from 0 to
// 7, as sd-daemon(3) and the kernel write it) or a level word followed by a
// colon ("error: disk full", "WARNING: low").  The claim may stand after the
// debug prefix (format.h) and after a tag, the first ": " (as after the
// "TAG[PID]: " that `ravelin send -t` and `ravelin run -t` put in front of
// each line).  Nothing else in the
// text counts: "[warn] x" or "panic in the disco" claim nothing.  Whoever
// acts on a claim decides how much of it to believe (CapSeverity).
//
// The same words name levels on the command line (ParseSeverityName).
// Pure functions, no state.
#ifndef RAVELIN_TOOLS_LEVEL_H
#define RAVELIN_TOOLS_LEVEL_H

#include <cstddef>
#include <optional>
#include <string_view>

namespace ravelin::tools {

// syslog's numbering: lower is more urgent.
enum class Severity {
  kEmerg = 0,
  kAlert = 1,
  kCrit = 2,
  kErr = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug", as
// syslog.conf(5) and journalctl -p name them.
std::string_view SeverityName(Severity severity);

// A level word, in any case: the names above, their synonyms "panic",
// "emergency", "critical", "fatal", "error", "warn", "trace" (debug) and the
// digits 0 to 7.  Nothing for any other text.
[[nodiscard]] std::optional<Severity> ParseSeverityName(std::string_view word);

// What a message claims, and where.  A "<N>" mark is no part of the text:
// it takes the bytes [mark_begin, mark_end), which the caller drops.  A
// level word stays: the range is empty, at the word.
struct ClaimedLevel {
  Severity severity = Severity::kInfo;  // kInfo when nothing is claimed
  bool claimed = false;
  std::size_t mark_begin = 0, mark_end = 0;
};

// The claim at the start of `text`: right there or behind the debug
// prefix, else right behind the first ": " (a tag).  The level words are
// those of ParseSeverityName but the digits.
[[nodiscard]] ClaimedLevel ReadClaimedLevel(std::string_view text);

// `claimed`, made no more urgent than `most`.
Severity CapSeverity(Severity claimed, Severity most);

}  // namespace ravelin::tools

#endif
