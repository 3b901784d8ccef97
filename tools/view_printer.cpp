/*
 * Turns one arrival at a time into text or JSON lines, or hands it to the log bridges. Print puts
 * out the loss markers first, then cuts the block into messages, asks Keeps about each one not yet
 * picked, and passes those that stay to PrintMessage. PrintMarker and PrintMessage serve the
 * bridges first and then build lines for whichever of the two strings is still wanted. Both paths
 * share last_, the receipt time that a delta counts from; messages move it, markers do not.
 * Filters, column names, bridges and live channels are set up before the first Print, which only
 * reads them.
 */
#include "tools/view_printer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "tools/comm_match.h"
#include "tools/escape.h"
#include "tools/level.h"
#include "tools/record_fields.h"

namespace ravelin::tools {
namespace {

// Where a channel lost bytes that nobody had drained.
constexpr char kOverflowMarker[] = "--- lost: the channel overflowed ---";

// Terminal (SGR) sequences: dim, bold red and bold yellow; the reset ends whichever is on.
constexpr char kColorTime[] = "\x1b[2m";
constexpr char kColorMatch[] = "\x1b[1;31m";
constexpr char kColorLost[] = "\x1b[1;33m";
constexpr char kColorReset[] = "\x1b[0m";

std::string DroppedText(std::uint64_t count) {
  return "--- lost: " + Plural(count, "drained block", "drained blocks") +
         " the viewer could not keep up with ---";
}

// The time the writer put in the debug prefix of `text` (milliseconds
// since the writing process's first debug message), in seconds; "-" when
// the text has no Time item.  The prefix has no wall clock: when the
// writer printed is known only relative to that process.
std::string WriterTime(std::string_view text) {
  std::optional<DebugPrefix> prefix = ParseDebugPrefix(text);
  // Nine spaces and the dash fill the same ten places as the number below, so the column stays
  // aligned: 1234 ms becomes 1.234 behind five spaces.
  if (!prefix || !prefix->time_ms) return std::string(9, ' ') + "-";
  return Seconds(static_cast<double>(*prefix->time_ms) / 1000, "%10.3f");
}

// The result is signed: a stored record received 5 s before the viewer started has an elapsed time
// of -5.
double SecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The options are kept by reference, so they must outlive the printer. last_ begins at the start,
// which makes the first message's delta the time since then.
Printer::Printer(const ViewOptions& options, std::vector<std::string> channels, bool color,
                 SteadyClock::time_point start)
    : options_(options),
      channels_(std::move(channels)),
      color_(color),
      start_(start),
      last_(start) {}

// Stops at the first list with a bad pattern and returns its error; the lists after it stay
// uncompiled.
std::string Printer::CompileFilters() {
  std::string error = CompileAll(options_.grep, options_.ignore_case, &grep_);
  if (error.empty()) error = CompileAll(options_.exclude, options_.ignore_case, &exclude_);
  if (error.empty()) error = CompileAll(options_.highlight, options_.ignore_case, &highlight_);
  // A level that does not parse is the loop's usage error.
  if (!options_.priority.empty()) max_level_ = ParseSeverityName(options_.priority);
  return error;
}

void Printer::ShowChannelColumn(const std::vector<bool>& opened) {
  // With one channel column_names_ stays empty, which AppendColumns takes as no column.
  if (channels_.size() < 2) return;
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    // A channel that did not open gets a name too, since the names are looked up by channel index;
    // it just does not widen the column.
    column_names_.push_back(EscapeText(channels_[i]));
    if (opened[i]) column_width_ = std::max(column_width_, column_names_.back().size());
  }
}

// The pointer is not owned: the bridge must live as long as anything is printed.
void Printer::RouteToLog(LogBridge* bridge) { bridges_.push_back(bridge); }

// Channels past the end of the list count as not live, so before this call --comm turns nothing
// away here.
void Printer::LookUpCommandsOf(std::vector<bool> live) { live_comms_ = std::move(live); }

long long Printer::Print(const Arrival& arrival, long long room, std::string* shown,
                         std::string* plain, bool picked) {
  // One arrival can bring both markers, this one first. Neither counts against the room nor in the
  // result.
  if (arrival.dropped_before > 0)
    PrintMarker(arrival, DroppedText(arrival.dropped_before), arrival.dropped_before, shown, plain);
  if (arrival.follows_loss)
    PrintMarker(arrival,
                arrival.loss_text.empty() ? std::string(kOverflowMarker) : arrival.loss_text, 0,
                shown, plain);
  if (options_.raw) {
    PrintMessage(arrival, arrival.bytes, shown, plain);
    return 1;
  }
  long long printed = 0;
  const char* p = arrival.bytes.data();
  const char* const end = p + arrival.bytes.size();
  // The bytes a, NUL, NUL, b with room for 2 print a, skip the empty piece, print b and return 2.
  // With room for 1 the loop ends after a and the rest of the block is not looked at.
  while (p < end && printed < room) {
    const char* nul =
        static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    // A last piece without a NUL is a message as well.
    const char* stop = nul != nullptr ? nul : end;
    if (stop > p) {
      std::string text(p, static_cast<std::size_t>(stop - p));
      if (picked || Keeps(arrival.channel, text)) {
        PrintMessage(arrival, text, shown, plain);
        ++printed;
      }
    }
    // The extra step passes the NUL; without one it would put p beyond the end.
    p = stop + (nul != nullptr ? 1 : 0);
  }
  return printed;
}

void Printer::PrintDropped(std::size_t channel, std::uint64_t count, std::string* shown,
                           std::string* plain) {
  // No later arrival carries this count, so one without bytes is made up for its channel and the
  // time of now, all that PrintMarker takes from it.
  Arrival now{channel, {}, false, {}, count, Received::Now()};
  PrintMarker(now, DroppedText(count), count, shown, plain);
}

bool Printer::Wanted(std::string_view text) const {
  // A larger number is less urgent: a limit of 4 keeps levels 0 to 4 and drops 5 and above.
  if (max_level_ &&
      static_cast<int>(ReadClaimedLevel(text).severity) > static_cast<int>(*max_level_))
    return false;
  if (!options_.pids.empty()) {
    const std::optional<std::int64_t> pid = ReadRecordFields(text).pid;
    // Once --pid is given, a message that names no pid is dropped.
    if (!pid || std::find(options_.pids.begin(), options_.pids.end(), *pid) == options_.pids.end())
      return false;
  }
  if (grep_.empty() && exclude_.empty()) return true;
  // One subject serves all the patterns of both lists.
  const Regex::Subject subject(text);
  if (!grep_.empty()) {
    bool any = false;
    // One matching --grep pattern is enough, and those after it are not run. An --exclude match
    // below still drops the message, so exclude wins over grep.
    for (const auto& re : grep_) any = any || re->Matches(subject);
    if (!any) return false;
  }
  for (const auto& re : exclude_)
    if (re->Matches(subject)) return false;
  return true;
}

bool Printer::Keeps(std::size_t channel, std::string_view text) {
  // The filters on the text come first, so a process name is looked up only for a message that
  // passed them.
  if (!Wanted(text)) return false;
  if (options_.comms.empty() || channel >= live_comms_.size() || !live_comms_[channel]) return true;
  const std::optional<std::int64_t> pid = ReadRecordFields(text).pid;
  const std::string* name = pid ? process_names_.Lookup(*pid) : nullptr;
  return CommMatches(options_.comms,
                     name != nullptr ? std::optional<std::string_view>(*name) : std::nullopt);
}

void Printer::AppendColumns(const Arrival& arrival, std::string_view text, bool advance,
                            std::string* shown, std::string* plain) {
  // Taken before last_ moves. With messages at 1.0 and 1.5 s and a marker at 1.2 s, the marker
  // shows 0.2 and the second message 0.5, not 0.3.
  const double delta = SecondsBetween(last_, arrival.received.steady);
  const double elapsed = SecondsBetween(start_, arrival.received.steady);
  if (advance) last_ = arrival.received.steady;
  std::string stamp;
  switch (options_.time) {
    case TimeColumn::kNone: break;
    case TimeColumn::kReceived: stamp = ClockText(arrival.received.wall); break;
    case TimeColumn::kElapsed: stamp = Seconds(elapsed, "%10.3f"); break;
    case TimeColumn::kDelta: stamp = Seconds(delta, "+%9.3f"); break;
    case TimeColumn::kWriter: stamp = WriterTime(text); break;
  }
  if (!stamp.empty()) {
    if (plain != nullptr) *plain += stamp + " ";
    if (shown != nullptr) *shown += color_ ? kColorTime + stamp + kColorReset + " " : stamp + " ";
  }
  if (!column_names_.empty()) {
    const std::string& name = column_names_[arrival.channel];
    // The test keeps the unsigned subtraction from wrapping: a channel that did not open may have
    // a name longer than the column, and then gets no padding.
    const std::string column =
        name + std::string(column_width_ > name.size() ? column_width_ - name.size() : 0, ' ') +
        " ";
    if (plain != nullptr) *plain += column;
    if (shown != nullptr) *shown += column;
  }
}

// Leaves the object open: the caller adds its members and the closing brace. The receipt time is
// there whatever --time says.
std::string Printer::JsonHead(const Arrival& arrival, bool advance) {
  const double delta = SecondsBetween(last_, arrival.received.steady);
  const double elapsed = SecondsBetween(start_, arrival.received.steady);
  if (advance) last_ = arrival.received.steady;
  const std::string& channel = channels_[arrival.channel];
  std::string line = "{\"time\":\"" + IsoTime(arrival.received.wall) + "\",\"channel\":\"";
  const bool exact = AppendJsonString(channel, &line);
  line += "\"";
  // A name that a JSON string cannot hold exactly comes again in hex, so that its bytes are not
  // lost.
  if (!exact) line += ",\"channel_hex\":\"" + HexString(channel) + "\"";
  // Formats of their own, since JSON allows no plus sign before a number as the text column has.
  if (options_.time == TimeColumn::kElapsed) line += ",\"elapsed\":" + Seconds(elapsed, "%.6f");
  if (options_.time == TimeColumn::kDelta) line += ",\"delta\":" + Seconds(delta, "%.6f");
  return line;
}

void Printer::PrintMarker(const Arrival& arrival, const std::string& text, std::uint64_t dropped,
                          std::string* shown, std::string* plain) {
  if (!bridges_.empty()) {
    for (LogBridge* bridge : bridges_)
      bridge->SendNotice(channels_[arrival.channel], text, Severity::kWarning);
    if (plain == nullptr) return;
    shown = nullptr;  // the log has it
  }
  if (options_.format == OutputFormat::kJson) {
    // The marker's words as its message, at the level the bridges give it,
    // so that a reader of the JSON (lnav) shows the loss as a warning.
    std::string line = JsonHead(arrival, false) + ",\"lost\":true";
    // An overflow comes with 0, its number of blocks being unknown, and gets no such member.
    if (dropped > 0) line += ",\"dropped_blocks\":" + std::to_string(dropped);
    line += ",\"message\":\"";
    (void)AppendJsonString(text, &line);
    line += "\",\"level\":\"" + std::string(SeverityName(Severity::kWarning)) + "\"}\n";
    if (shown != nullptr) *shown += line;
    if (plain != nullptr) *plain += line;
    return;
  }
  AppendColumns(arrival, {}, false, shown, plain);
  if (plain != nullptr) *plain += text + "\n";
  // The words go out unescaped here; the store feed escapes those of its loss rows before it posts
  // them.
  if (shown != nullptr) *shown += color_ ? kColorLost + text + kColorReset + "\n" : text + "\n";
}

void Printer::PrintMessage(const Arrival& arrival, const std::string& text, std::string* shown,
                           std::string* plain) {
  if (!bridges_.empty()) {
    // The bridges get the message's own bytes, neither escaped nor with columns.
    for (LogBridge* bridge : bridges_) bridge->Send(channels_[arrival.channel], text);
    if (plain == nullptr) return;
    shown = nullptr;  // the log has it
  }
  if (options_.format == OutputFormat::kJson) {
    std::string line = JsonHead(arrival, true);
    // A raw block is not read as a message, so it has only its size and bytes, no level, tag or
    // pid.
    if (options_.raw) {
      line +=
          ",\"length\":" + std::to_string(text.size()) + ",\"hex\":\"" + HexString(text) + "\"}\n";
    } else {
      line += ",\"text\":\"";
      const bool exact = AppendJsonString(text, &line);
      line += "\"";
      // Bytes that are not UTF-8 cannot stand in a JSON string: the text
      // shows them as U+FFFD, and the exact bytes come beside it.
      if (!exact) line += ",\"hex\":\"" + HexString(text) + "\"";
      // The text without the debug prefix, the "TAG[PID]: " mark and a
      // "<N>" level mark, and the level it claims (info when none).
      std::optional<DebugPrefix> prefix = ParseDebugPrefix(text);
      const RecordFields fields = ReadRecordFields(text);
      const std::string message = RecordMessage(text, fields);
      line += ",\"message\":\"";
      (void)AppendJsonString(message, &line);  // its exact bytes are in "hex" already
      line +=
          "\",\"level\":\"" + std::string(SeverityName(static_cast<Severity>(fields.level))) + "\"";
      if (fields.tag) {
        line += ",\"tag\":\"";
        (void)AppendJsonString(*fields.tag, &line);
        line += "\"";
      }
      if (prefix) AppendPrefixMembers(*prefix, &line);
      // A pid from the mark alone: the prefix's members hold none.
      if (fields.pid && (!prefix || !prefix->pid))
        line += ",\"pid\":" + std::to_string(*fields.pid);
      line += "}\n";
    }
    if (shown != nullptr) *shown += line;
    if (plain != nullptr) *plain += line;
    return;
  }
  std::string columns_shown, columns_plain;
  // A message moves last_, so this must run once per message, even when both strings are wanted.
  AppendColumns(arrival, text, true, shown != nullptr ? &columns_shown : nullptr,
                plain != nullptr ? &columns_plain : nullptr);
  std::string body;
  if (options_.raw) {
    body = "-- " + std::to_string(text.size()) + " bytes\n" + HexDump(text);
    body.pop_back();  // the line end comes below
  } else {
    AppendEscaped(text, &body);
  }
  if (plain != nullptr) *plain += columns_plain + body + "\n";
  if (shown == nullptr) return;
  // The mask marks places in the original text, which escaping would shift; so Highlighted gets
  // the text and not the body. A hex dump has no such places and stays plain.
  if (color_ && !options_.raw && !highlight_.empty())
    *shown += columns_shown +
              Highlighted(text, MatchMask(text, highlight_), kColorMatch, kColorReset) + "\n";
  else
    *shown += columns_shown + body + "\n";
}

}  // namespace ravelin::tools
