// The text of one debug message: the prefix items chosen by the option bits,
// then the formatted text, in a fixed 1024-byte buffer.
//
// These functions read no clock and no id: the caller passes the values the
// items show, so that every layout can be produced from chosen values.
#ifndef RAVELIN_DEBUG_PREFIX_H
#define RAVELIN_DEBUG_PREFIX_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace ravelin::debug {

// The message buffer: at most 1023 characters and their NUL.
inline constexpr std::size_t kMessageBytes = 0x400;
// The prefix keeps at most this many bytes, so that the text always has room
// for at least one character.
inline constexpr std::size_t kPrefixLimit = kMessageBytes - 2;

// What the numeric items show.  Only the members whose option bit is set
// are read.
struct PrefixValues {
  std::int32_t time_ms = 0;   // DBGOPT_TIME: "Time: %d "
  std::int32_t delta_us = 0;  // DBGOPT_TIME: "Delta: %d "
  std::int32_t pid = 0;       // DBGOPT_PID: "Pid: %d "
  std::int32_t tid = 0;       // DBGOPT_TID: "Tid: %d "
};

// What follows the last backslash of `file`, or all of it when it holds
// none.  `file` is scanned as a multibyte string of the calling thread's
// locale (LC_CTYPE): a backslash byte that is the second byte of a
// double-byte character is not a separator.  A forward slash never is.
const char* BaseName(const char* file);

// Writes the items selected by `options` into `out`, in the order Time,
// Delta, Pid, Tid, File, Line, each ending in a blank, and a NUL behind
// them.  Bits other than the five item bits add nothing.  A prefix longer
// than kPrefixLimit bytes is cut there (through the middle of a multibyte
// character, if one stands at the cut).  A null `file` counts as empty.
// `out` holds at least kPrefixLimit + 1 bytes.  Returns the prefix length.
std::size_t BuildPrefix(char* out, std::int32_t options, const PrefixValues& values,
                        const char* file, long line);

// Formats `format` with `args` (printf rules) behind the first `n` bytes of
// `out`, a kMessageBytes buffer: at most kMessageBytes - 1 - n characters,
// then a NUL; the rest is cut without report.  A null format or a failing
// conversion leaves the text empty.  Returns the length of the message, up
// to its first NUL: a text that formats a NUL character ends there, so that
// the message stays one string.
std::size_t AppendText(char* out, std::size_t n, const char* format, std::va_list args);

// BuildPrefix then AppendText: the whole message.  Returns its length.
std::size_t ComposeMessage(char* out, std::int32_t options, const PrefixValues& values,
                           const char* file, long line, const char* format, std::va_list args);

}  // namespace ravelin::debug

#endif
