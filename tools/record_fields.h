// What the capture store keeps beside the bytes of a record: the fields
// read from its text as it arrives.
//
// A record is untrusted text from any process of the user.  Its debug
// prefix (format.h) gives the writer's pid, tid, source file and line and
// its own time; its first words may claim a level (level.h).  Both are the
// writer's word, kept as such: whoever acts on a level decides how much of
// it to believe.  Pure functions, no state.
#ifndef RAVELIN_TOOLS_RECORD_FIELDS_H
#define RAVELIN_TOOLS_RECORD_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravelin::tools {

struct RecordFields {
  std::optional<std::int64_t> pid, tid, line;
  std::optional<std::int64_t> writer_ms, writer_delta_us;  // the prefix's Time and Delta
  std::optional<std::string> file;
  std::size_t prefix_length = 0;  // bytes of the text the debug prefix takes
  int level = 6;                  // what it claims (level.h), 0 emerg .. 7 debug; 6 info unclaimed
  bool utf8 = true;               // the text is well-formed UTF-8
};

RecordFields ReadRecordFields(std::string_view text);

}  // namespace ravelin::tools

#endif
