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
  std::size_t mark_begin = 0, mark_end = 0;  // a "<N>" level mark, no part of the message
  bool utf8 = true;                          // the text is well-formed UTF-8
};

RecordFields ReadRecordFields(std::string_view text);

// What the record says: `text` without its debug prefix and without a
// "<N>" level mark (which stands after the prefix), its other bytes as
// they are.
std::string RecordMessage(std::string_view text, std::size_t prefix_length, std::size_t mark_begin,
                          std::size_t mark_end);
inline std::string RecordMessage(std::string_view text, const RecordFields& f) {
  return RecordMessage(text, f.prefix_length, f.mark_begin, f.mark_end);
}

}  // namespace ravelin::tools

#endif
