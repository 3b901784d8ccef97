// The options of ravelin view, as main parses them: every choice an enum.
// No input or output, and nothing of the library: the viewer's parts and
// their tests share it.
#ifndef RAVELIN_TOOLS_VIEW_OPTIONS_H
#define RAVELIN_TOOLS_VIEW_OPTIONS_H

#include <string>
#include <vector>

namespace ravelin::tools {

// --color: kAuto colours only a terminal, and never with NO_COLOR set or
// TERM=dumb.
enum class ColorWhen { kAuto, kAlways, kNever };

// view's timestamp column (--time).
enum class TimeColumn {
  kNone,
  kReceived,  // the wall clock when the viewer received the message ("received", "clock")
  kElapsed,   // seconds from the viewer's start to the receipt
  kDelta,     // seconds from the previous message's receipt
  kWriter,    // the Time item of the message's debug prefix
};

// view's lines: text, or one JSON object each (-o json, --json).
enum class OutputFormat { kText, kJson };

struct ViewOptions {
  std::vector<std::string> channels;  // at least one
  bool raw = false;
  OutputFormat format = OutputFormat::kText;
  TimeColumn time = TimeColumn::kNone;
  std::vector<std::string> grep;
  std::vector<std::string> exclude;
  std::vector<std::string> highlight;
  bool ignore_case = false;
  ColorWhen color = ColorWhen::kAuto;
  std::string output;           // empty: none
  long long count = 0;          // 0: no limit
  long long last = -1;          // -n: records of history (the store's, each ring's); -1: not given
  bool follow = true;           // false: --no-follow, the histories only
  std::string store;            // the capture store; empty: the user's default one
  std::string priority;         // -p: that level and more urgent; empty: any
  std::vector<long long> pids;  // --pid: any of them
  // --comm: any of them (comm_match.h); the name the collector stored, or on
  // a channel listened to here the name the writer's pid has now.
  std::vector<std::string> comms;
  // --since, --until as typed (time_arg.h), empty: none; of the stored
  // records only (channels the collector holds).
  std::string since, until;
  double duration = 0;          // 0: no limit
  std::string syslog_facility;  // empty: no syslog bridge
  std::string syslog_socket = "/dev/log";
  std::string syslog_max_priority = "err";   // the most urgent level a message may claim
  bool journal = false;                      // the bridge into the journal
  std::string journal_max_priority = "err";  // as syslog_max_priority, for the journal
};

}  // namespace ravelin::tools

#endif
