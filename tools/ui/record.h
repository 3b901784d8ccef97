// One record as the ui holds it: the bytes a writer stored, what the ui
// learned at its arrival (when, on which channel, which command the writing
// process runs), and what the record says of itself (the items of its
// debug prefix, the level it claims), parsed once so that every redraw,
// filter and search reads fields instead of parsing text.
//
// A record's bytes come from any process of the user and stay as they are
// here; whoever shows them escapes them (escape.h).
#ifndef RAVELIN_TOOLS_UI_RECORD_H
#define RAVELIN_TOOLS_UI_RECORD_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/format.h"
#include "tools/level.h"

namespace ravelin::tools::ui {

enum class RecordKind : std::uint8_t {
  kText,      // a record a writer stored
  kOverflow,  // writers overwrote bytes nobody had drained: what follows may be torn
  kDropped,   // drained blocks the ui itself could not keep up with and dropped
};

struct Record {
  std::uint64_t seq = 0;      // set by the scrollback: the order of arrival, for life
  std::uint32_t channel = 0;  // index into the ui's channels
  RecordKind kind = RecordKind::kText;
  WallClock::time_point received;
  std::string text;           // the bytes as written; the marker's words for a marker
  std::uint64_t dropped = 0;  // kDropped: how many blocks

  // The debug prefix: where the message after it starts, and its items.
  std::uint32_t body = 0;
  std::optional<long long> time_ms, delta_us, pid, tid, line;
  std::uint32_t file_begin = 0, file_size = 0;  // the File item's bytes in text
  bool has_file = false;

  Severity level = Severity::kInfo;  // kInfo when the record claims none
  bool claimed = false;

  std::string command;  // /proc/<pid>/comm at arrival, else the tag; empty when unknown

  std::string_view Body() const { return std::string_view(text).substr(body); }
  std::string_view File() const { return std::string_view(text).substr(file_begin, file_size); }
  bool IsMarker() const { return kind != RecordKind::kText; }
};

// A text record with its fields parsed (record_fields.h); the command is
// the tag of its "TAG[PID]: " mark, if any, until the caller fills in the
// running process's name.
Record MakeTextRecord(std::uint32_t channel, std::string_view bytes,
                      WallClock::time_point received);

// A marker: lost bytes of the channel, or `count` blocks the ui dropped.
Record MakeMarker(std::uint32_t channel, RecordKind kind, std::uint64_t count,
                  WallClock::time_point received);

}  // namespace ravelin::tools::ui

#endif
