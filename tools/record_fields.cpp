#include "tools/record_fields.h"

#include <cstring>

#include "tools/escape.h"
#include "tools/format.h"
#include "tools/level.h"

namespace ravelin::tools {

namespace {

// Most records are ASCII: eight bytes at a time, and the full check only
// for the rest.
bool WellFormed(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080u) return IsValidUtf8(text);
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return IsValidUtf8(text);
  return true;
}

}  // namespace

RecordFields ReadRecordFields(std::string_view text) {
  RecordFields f;
  if (std::optional<DebugPrefix> prefix = ParseDebugPrefix(text)) {
    f.pid = prefix->pid;
    f.tid = prefix->tid;
    f.line = prefix->line;
    f.writer_ms = prefix->time_ms;
    f.writer_delta_us = prefix->delta_us;
    f.file = std::move(prefix->file);
    f.prefix_length = prefix->length;
  }
  const ClaimedLevel claim = ReadClaimedLevel(text);
  f.level = static_cast<int>(claim.severity);
  f.mark_begin = claim.mark_begin;
  f.mark_end = claim.mark_end;
  f.utf8 = WellFormed(text);
  return f;
}

std::string RecordMessage(std::string_view text, std::size_t prefix_length, std::size_t mark_begin,
                          std::size_t mark_end) {
  std::string message;
  if (mark_end > mark_begin && mark_begin >= prefix_length && mark_end <= text.size()) {
    message.reserve(text.size() - prefix_length - (mark_end - mark_begin));
    message.append(text.substr(prefix_length, mark_begin - prefix_length));
    message.append(text.substr(mark_end));
  } else {
    message.assign(text.substr(prefix_length < text.size() ? prefix_length : text.size()));
  }
  return message;
}

}  // namespace ravelin::tools
