// The subcommands of the ravelin command, each given its options as main
// parsed them (every choice already an enum).  Each returns the process's
// exit status (ExitStatus in common.h; `run` the command's own).
#ifndef RAVELIN_TOOLS_COMMANDS_H
#define RAVELIN_TOOLS_COMMANDS_H

#include <string>
#include <vector>

#include "tools/common.h"

namespace ravelin::tools {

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
  std::string output;          // empty: none
  long long count = 0;         // 0: no limit
  double duration = 0;         // 0: no limit
  std::string syslog_facility;  // empty: no syslog bridge
  std::string syslog_socket = "/dev/log";
  std::string syslog_max_priority = "err";  // the most urgent level a message may claim
};
int RunView(const ViewOptions& options);

struct SendOptions {
  std::string channel;
  std::vector<std::string> texts;  // the words of one message
  bool raw = false;
  std::string tag;  // empty: none
};
int RunSend(const SendOptions& options);

struct RunOptions {
  std::string channel;
  std::string tag;
  bool quiet = false;
  std::vector<std::string> command;  // at least the program
};
int RunCommand(const RunOptions& options);

int RunDump(const std::string& channel);
int RunClear(const std::string& channel);
int RunClearStale();
int RunList(bool json, bool stale_only, const std::vector<std::string>& only);

}  // namespace ravelin::tools

#endif
