// The records that `ravelin send` and `ravelin run` write for one line of
// input: "TAG[PID]: " in front (with a tag; PID the writing process, as
// syslog marks its lines, so that readers tell who wrote it: see
// record_fields.h), the line's text, the NUL that ends the record.  A line is one message, so a NUL
// byte inside it, which would end the record there and begin the next one without the tag, is
// written as the four characters "\x00" (what the viewer shows for a NUL).  Text longer than a
// record takes is cut into several records, each with the tag, and never inside a "\x00".  No input
// or output happens here.
#ifndef RAVELIN_TOOLS_LINE_RECORDS_H
#define RAVELIN_TOOLS_LINE_RECORDS_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ravelin::tools {

class LineRecords {
 public:
  // Records of at most `capacity` bytes, NUL included, marked with `tag`
  // and `pid` (no mark for an empty tag); `capacity` must leave room for
  // the mark and a "\x00".
  LineRecords(const std::string& tag, long long pid, std::size_t capacity);

  // The bytes of text one record holds beside the tag and the NUL.
  std::size_t Room() const { return room_; }

  // Calls `write` with each record of `line` (its NUL included), in order,
  // until one returns false; false then, else true.
  [[nodiscard]] bool Cut(std::string_view line,
                         const std::function<bool(std::string_view record)>& write);

 private:
  std::string head_;  // "TAG[PID]: " or nothing
  std::size_t room_;
  std::string record_;
};

}  // namespace ravelin::tools

#endif
