// What the capture store keeps beside the bytes of a record: the fields
// read from its text as it arrives.
//
// A record is untrusted text from any process of the user.  Its debug
// prefix (format.h) gives the writer's pid, tid, source file and line and
// its own time; a mark "TAG[PID]: " at its start (after the prefix, if
// any), as `ravelin send -t` and `ravelin run -t` write it and as syslog
// writes its tags, gives a tag and a pid; its first words may claim a
// level (level.h).  All are the writer's word, kept as such: whoever acts
// on a level decides how much of it to believe.  The prefix's pid wins
// over the mark's.  Pure functions, no state.
//
// The mark is read only in its strict form, so that ordinary text is not
// taken for one: a tag of one word (no blank, no control byte, no '[',
// ']' or '<'), a pid of 1 to 7 digits without a leading zero and at most
// 4194304 (the kernel's highest pid), then ": ".  "Retry [3]: x" and
// "error[E0308]: x" are text.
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
  // The "TAG[PID]: " mark: its tag, and the bytes [tag_begin, tag_end) it
  // takes (right after the prefix).  Empty range without a mark.
  std::optional<std::string> tag;
  std::size_t tag_begin = 0, tag_end = 0;
  int level = 6;               // what it claims (level.h), 0 emerg .. 7 debug; 6 info unclaimed
  bool level_claimed = false;  // the text claims a level (else `level` is info by default)
  std::size_t mark_begin = 0, mark_end = 0;  // a "<N>" level mark, no part of the message
  bool utf8 = true;                          // the text is well-formed UTF-8
};

RecordFields ReadRecordFields(std::string_view text);

// What the record says: `text` without its debug prefix, its "<N>" level
// mark and, with `without_tag`, its "TAG[PID]: " mark (`f` is what
// ReadRecordFields read of `text`), its other bytes as they are.
std::string RecordMessage(std::string_view text, const RecordFields& f, bool without_tag = true);

// The "TAG[PID]: " mark at `at` in `text`, in the strict form above: the
// tag and the pid, and *end past the ": ".  Nothing when there is none.
struct TagMark {
  std::string_view tag;
  std::int64_t pid = 0;
};
[[nodiscard]] std::optional<TagMark> ReadTagMark(std::string_view text, std::size_t at,
                                                 std::size_t* end);

}  // namespace ravelin::tools

#endif
