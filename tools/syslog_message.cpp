#include "tools/syslog_message.h"

#include <cstdio>

#include "tools/escape.h"

namespace ravelin::tools {
namespace {

// The bytes of the escape or character that begins at `at` of escaped
// text, and the bytes of the original text it stands for.
void MeasureEscape(std::string_view escaped, std::size_t at, std::size_t* length,
                   std::size_t* stands_for) {
  const unsigned char c = static_cast<unsigned char>(escaped[at]);
  if (c == '\\' && at + 1 < escaped.size()) {
    *length = escaped[at + 1] == 'x' ? 4 : 2;  // "\xHH", or "\\", "\n", "\t", "\r"
    *stands_for = 1;
  } else if (c >= 0xF0) {
    *length = *stands_for = 4;
  } else if (c >= 0xE0) {
    *length = *stands_for = 3;
  } else if (c >= 0xC0) {
    *length = *stands_for = 2;
  } else {
    *length = *stands_for = 1;
  }
}

}  // namespace

std::string SyslogTag(std::string_view channel) {
  std::string tag = "ravelin/";
  for (unsigned char c : channel) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.' || c == '/';
    if (plain) {
      tag.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      tag += hex;
    }
  }
  return tag;
}

std::string SyslogHeader(int priority, std::time_t when, std::string_view tag) {
  struct tm local;
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  char head[64];
  std::snprintf(head, sizeof head, "<%d>%s ", priority, stamp);
  std::string header = head;
  header.append(tag);
  header += ": ";
  return header;
}

std::size_t AppendEscapedCut(std::string_view text, std::size_t room, std::string* out) {
  const std::string escaped = EscapeText(text);
  if (escaped.size() <= room) {
    out->append(escaped);
    return 0;
  }
  // Room for the mark with the most digits it can need.
  const std::size_t mark_room = (" [cut: " + std::to_string(text.size()) + " more bytes]").size();
  const std::size_t budget = room > mark_room ? room - mark_room : 0;
  std::size_t at = 0, kept = 0;
  for (;;) {
    std::size_t length, stands_for;
    MeasureEscape(escaped, at, &length, &stands_for);
    if (at + length > budget) break;
    at += length;
    kept += stands_for;
  }
  const std::size_t left_out = text.size() - kept;
  const std::string mark = " [cut: " + std::to_string(left_out) + " more bytes]";
  out->append(escaped, 0, at);
  // A room smaller than the mark itself gets as much of it as fits.
  out->append(mark, 0, room - at < mark.size() ? room - at : mark.size());
  return left_out;
}

std::string SyslogMessage(int priority, std::time_t when, std::string_view tag,
                          std::string_view text, std::size_t limit) {
  std::string message = SyslogHeader(priority, when, tag);
  AppendEscapedCut(text, limit > message.size() ? limit - message.size() : 0, &message);
  return message;
}

std::string FrameForStream(std::string_view message) {
  std::string framed(message);
  framed.push_back('\n');
  return framed;
}

}  // namespace ravelin::tools
