// One message as the local syslog socket takes it, "<PRI>Mmm dd hh:mm:ss
// TAG: TEXT" (what the C library's syslog() writes there), built from a
// channel's message: its tag, its text escaped as the viewer shows it so
// that it stays one line, and cut to a size every common daemon keeps whole.
// Pure functions, no input or output; tools/syslog.h sends what they build.
#ifndef RAVELIN_TOOLS_SYSLOG_MESSAGE_H
#define RAVELIN_TOOLS_SYSLOG_MESSAGE_H

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace ravelin::tools {

// The most bytes one message takes, header included: rsyslog's default
// maxMessageSize, beyond which it cuts a message without a mark (and the
// socket refuses messages of some hundred kilobytes, EMSGSIZE).  Cut by
// us, a message keeps the mark that says so.
inline constexpr std::size_t kSyslogMaxMessage = 8096;

// "ravelin/CHANNEL": a tag is one word, so the bytes of the channel's name
// other than letters, digits, '_', '-', '.' and '/' become %XX.
std::string SyslogTag(std::string_view channel);

// "<PRI>Mmm dd hh:mm:ss TAG: " with the time `when` in local time.
std::string SyslogHeader(int priority, std::time_t when, std::string_view tag);

// Appends `text` escaped (escape.h) to *out, cut so that *out grows by at
// most `room` bytes.  A cut falls between two escapes or characters and the
// text then ends in " [cut: N more bytes]", N counting the bytes of `text`
// left out.  Returns that N (0 when nothing was cut).
std::size_t AppendEscapedCut(std::string_view text, std::size_t room, std::string* out);

// The whole message: header, then `text` escaped and cut so that the
// message takes at most `limit` bytes.
std::string SyslogMessage(int priority, std::time_t when, std::string_view tag,
                          std::string_view text, std::size_t limit = kSyslogMaxMessage);

// A message framed for a stream socket: one line, ended by '\n' (the
// escaped text holds none of its own), which daemons read as one message.
std::string FrameForStream(std::string_view message);

}  // namespace ravelin::tools

#endif
