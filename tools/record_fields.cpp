#include "tools/record_fields.h"

#include <algorithm>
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

constexpr std::int64_t kHighestPid = 4194304;  // PID_MAX_LIMIT of 64-bit Linux

// '<' too: "<3>web[5]: x" is a level mark before the tag, no tag "<3>web".
bool TagByte(unsigned char c) { return c > ' ' && c != 0x7f && c != '[' && c != ']' && c != '<'; }

}  // namespace

std::optional<TagMark> ReadTagMark(std::string_view text, std::size_t at, std::size_t* end) {
  if (at > text.size()) return std::nullopt;
  const std::string_view rest = text.substr(at);
  std::size_t open = 0;
  while (open < rest.size() && TagByte(static_cast<unsigned char>(rest[open]))) ++open;
  if (open == 0 || open == rest.size() || rest[open] != '[') return std::nullopt;
  std::size_t i = open + 1;
  std::int64_t pid = 0;
  const std::size_t first_digit = i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i - first_digit < 8)
    pid = pid * 10 + (rest[i++] - '0');
  const std::size_t digits = i - first_digit;
  if (digits == 0 || digits > 7 || rest[first_digit] == '0' || pid > kHighestPid)
    return std::nullopt;
  if (rest.substr(i, 3) != "]: ") return std::nullopt;
  *end = at + i + 3;
  return TagMark{rest.substr(0, open), pid};
}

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
  std::size_t mark_end = 0;
  if (std::optional<TagMark> mark = ReadTagMark(text, f.prefix_length, &mark_end)) {
    f.tag = std::string(mark->tag);
    f.tag_begin = f.prefix_length;
    f.tag_end = mark_end;
    if (!f.pid) f.pid = mark->pid;
  }
  const ClaimedLevel level = ReadClaimedLevel(text);
  f.level = static_cast<int>(level.severity);
  f.level_claimed = level.claimed;
  f.mark_begin = level.mark_begin;
  f.mark_end = level.mark_end;
  f.utf8 = WellFormed(text);
  return f;
}

std::string RecordMessage(std::string_view text, const RecordFields& f, bool without_tag) {
  // The pieces to leave out, in the order they stand: the prefix, the tag
  // mark right behind it, the level mark at the prefix's end or behind the
  // tag mark.  A range that is not where it should be is not left out.
  struct Range {
    std::size_t begin, end;
  };
  Range cut[3];
  std::size_t n = 0;
  const auto add = [&](std::size_t begin, std::size_t end) {
    const std::size_t after = n == 0 ? 0 : cut[n - 1].end;
    if (end > begin && begin >= after && end <= text.size()) cut[n++] = {begin, end};
  };
  add(0, std::min(f.prefix_length, text.size()));
  if (without_tag) add(f.tag_begin, f.tag_end);
  add(f.mark_begin, f.mark_end);
  std::string message;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    message.append(text.substr(at, cut[i].begin - at));
    at = cut[i].end;
  }
  message.append(text.substr(at));
  return message;
}

}  // namespace ravelin::tools
