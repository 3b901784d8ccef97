// The viewer's printer: what the viewer shows for the blocks that arrived
// (view_inbox.h).
//
// A block is split at its NUL bytes into messages (with --raw it stays one),
// --grep, --exclude, -p, --pid and --comm pick among them, and each becomes
// one line: in text,
// the timestamp column (--time), with several channels the channel column,
// and the message escaped for a terminal (escape.h), --highlight in colour;
// or one JSON object.  A block that follows a loss first gets a marker line:
// bytes the channel lost before anyone drained them, or blocks the inbox
// dropped.  With a bridge to a system log (--syslog, --journal) every
// message and marker goes to the log instead, and lines are made only for
// the --output copy.
//
// No input or output happens here: the lines are appended to strings that
// the loop (view.cpp) writes.  For one thread.
#ifndef RAVELIN_TOOLS_VIEW_PRINTER_H
#define RAVELIN_TOOLS_VIEW_PRINTER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/format.h"
#include "tools/level.h"
#include "tools/log_bridge.h"
#include "tools/process_names.h"
#include "tools/view_inbox.h"
#include "tools/view_options.h"

namespace ravelin::tools {

class Printer {
 public:
  // `channels` are the viewer's, by index; `color` whether the shown lines
  // get colour; `start` when the viewer started (for --time elapsed).
  Printer(const ViewOptions& options, std::vector<std::string> channels, bool color,
          SteadyClock::time_point start);

  // Compiles --grep, --exclude and --highlight: a usage problem, or empty.
  std::string CompileFilters();

  // With several channels, the lines get a channel column as wide as the
  // longest name among those that opened.
  void ShowChannelColumn(const std::vector<bool>& opened);

  // Messages and markers go to `bridge` from now on (beside any other
  // bridge), and no longer to the shown lines.
  void RouteToLog(LogBridge* bridge);

  // Appends the lines for `arrival` to *shown and, unless `plain` is null
  // (no --output), to *plain without colour.  Returns the messages (blocks
  // with --raw) it printed, at most `room` of them.  With `picked`, the
  // filters kept the message of `arrival` already (the last N of a
  // history): it is not asked again, so that a writer that ended since
  // does not take back what -n counted.
  long long Print(const Arrival& arrival, long long room, std::string* shown, std::string* plain,
                  bool picked = false);

  // --comm picks the messages of the channels marked in `live` (by index:
  // those the viewer listens to itself) by the command name that their
  // writer's pid has when they are shown, looked up in /proc.  The others'
  // messages come from the store, which picked them already by the name
  // the collector looked up as they arrived.
  void LookUpCommandsOf(std::vector<bool> live);

  // Whether --grep, --exclude, -p and --pid keep the message `text` (the
  // level it claims, the pid of its debug prefix or its mark).
  bool Wanted(std::string_view text) const;

  // Whether the filters keep the message `text` of `channel`: Wanted, and
  // --comm on a channel of LookUpCommandsOf.  A message without a pid, or
  // whose writer is gone, has no command name there and is not kept.
  bool Keeps(std::size_t channel, std::string_view text);

  // The marker for `count` blocks of `channel` that the inbox dropped after
  // the last arrival that was printed.
  void PrintDropped(std::size_t channel, std::uint64_t count, std::string* shown,
                    std::string* plain);

 private:
  void AppendColumns(const Arrival& arrival, std::string_view text, bool advance,
                     std::string* shown, std::string* plain);
  std::string JsonHead(const Arrival& arrival, bool advance);
  void PrintMarker(const Arrival& arrival, const std::string& text, std::uint64_t dropped,
                   std::string* shown, std::string* plain);
  void PrintMessage(const Arrival& arrival, const std::string& text, std::string* shown,
                    std::string* plain);

  const ViewOptions& options_;
  std::vector<std::string> channels_;
  std::vector<std::string> column_names_;  // escaped, with several channels
  std::size_t column_width_ = 0;
  bool color_;
  std::vector<LogBridge*> bridges_;
  RegexList grep_, exclude_, highlight_;
  std::optional<Severity> max_level_;  // -p
  std::vector<bool> live_comms_;       // by channel: --comm looks the name up here
  ProcessNames process_names_;
  SteadyClock::time_point start_, last_;
};

}  // namespace ravelin::tools

#endif
