// The subcommands of the ravelin command, each given its parsed options.
// Each returns the process's exit status (common.h).
#ifndef RAVELIN_TOOLS_COMMANDS_H
#define RAVELIN_TOOLS_COMMANDS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ravelin::tools {

struct ViewOptions {
  std::vector<std::string> channels;  // at least one
  bool raw = false;
  bool json = false;
  std::string time = "none";  // none|received (or clock)|elapsed|delta|writer
  std::vector<std::string> grep;
  std::vector<std::string> exclude;
  std::vector<std::string> highlight;
  bool ignore_case = false;
  std::string color = "auto";  // auto|always|never
  std::string output;          // empty: none
  long long count = 0;         // 0: no limit
  double duration = 0;         // 0: no limit
  std::string syslog_facility;  // empty: no syslog bridge
  std::string syslog_socket = "/dev/log";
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

struct CaptureOptions {
  std::vector<std::string> channels;  // held as their listener
  bool all = false;                   // and every channel of the user as it appears
  std::string store;                  // empty: the default store
  std::uint64_t max_size = std::uint64_t{256} << 20;
  std::chrono::microseconds max_age{0};  // 0: no limit
};
int RunCapture(const CaptureOptions& options);

int RunDump(const std::string& channel);
int RunClear(const std::string& channel);
int RunClearStale();
int RunList(bool json, bool stale_only, const std::vector<std::string>& only);

}  // namespace ravelin::tools

#endif
