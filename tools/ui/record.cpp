/*
 * Builds the two sorts of record the ui lists: text records with their fields parsed, and markers
 * for losses. Both leave seq at 0 for the scrollback to set.
 */
#include "tools/ui/record.h"

#include <utility>

#include "tools/record_fields.h"

namespace ravelin::tools::ui {
namespace {

// The words ravelin view puts where a channel lost bytes.
constexpr char kOverflowMarker[] = "--- lost: the channel overflowed ---";

}  // namespace

Record MakeTextRecord(std::uint32_t channel, std::string_view bytes,
                      WallClock::time_point received) {
  Record r;
  r.channel = channel;
  r.received = received;
  r.text.assign(bytes);
  RecordFields f = ReadRecordFields(bytes);
  r.body = static_cast<std::uint32_t>(f.prefix_length);
  r.time_ms = f.writer_ms;
  r.delta_us = f.writer_delta_us;
  r.pid = f.pid;
  r.tid = f.tid;
  r.line = f.line;
  if (f.file) {
    // The items before File are numbers: its label is the first one in
    // the prefix.
    const std::size_t at = bytes.substr(0, f.prefix_length).find("File: ");
    if (at != std::string_view::npos) {
      r.has_file = true;
      // Only an offset and a size are kept, not a view, so File() still works after the record is
      // copied or moved. The 6 skips the label "File: ": found at 20, the name starts at 26.
      r.file_begin = static_cast<std::uint32_t>(at + 6);
      r.file_size = static_cast<std::uint32_t>(f.file->size());
    }
  }
  r.level = static_cast<Severity>(f.level);
  r.claimed = f.level_claimed;
  if (f.tag) r.command = std::move(*f.tag);
  return r;
}

Record MakeMarker(std::uint32_t channel, RecordKind kind, std::uint64_t count,
                  WallClock::time_point received) {
  Record r;
  r.channel = channel;
  r.kind = kind;
  r.received = received;
  // Kept for either kind, though only the kDropped text spells it out.
  r.dropped = count;
  if (kind == RecordKind::kOverflow)
    r.text = kOverflowMarker;
  else
    r.text = "--- lost: " + Plural(count, "drained block", "drained blocks") +
             " the ui could not keep up with ---";
  return r;
}

}  // namespace ravelin::tools::ui
