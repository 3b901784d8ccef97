// The subcommands of the ravelin command, each given its options as main
// parsed them (every choice already an enum).  Each returns the process's
// exit status (ExitStatus in common.h; `run` the command's own).
#ifndef RAVELIN_TOOLS_COMMANDS_H
#define RAVELIN_TOOLS_COMMANDS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/view_options.h"

namespace ravelin::tools {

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

struct CaptureOptions {
  std::vector<std::string> channels;  // held as their listener
  bool all = false;                   // and every channel of the user as it appears
  std::string store;                  // empty: the default store
  std::uint64_t max_size = std::uint64_t{256} << 20;
  std::chrono::microseconds max_age{0};      // 0: no limit
  bool journal = false;                      // also forward every record into the journal
  std::string journal_max_priority = "err";  // the most urgent level a record may claim there
};
int RunCapture(const CaptureOptions& options);

int RunDump(const std::string& channel);
int RunClear(const std::string& channel);
int RunClearStale();
int RunList(bool json, bool stale_only, const std::vector<std::string>& only);

}  // namespace ravelin::tools

#endif
