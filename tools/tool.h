// Pieces shared by the subcommands of the ravelin command.
#ifndef RAVELIN_TOOLS_TOOL_H
#define RAVELIN_TOOLS_TOOL_H

#include <cstdio>
#include <string>
#include <vector>

namespace ravelin::tools {

// Exit statuses, as sysexits.h numbers them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;      // an operation on the channel failed
inline constexpr int kExitUsage = 64;       // EX_USAGE: bad command line
inline constexpr int kExitUnavailable = 69; // EX_UNAVAILABLE: the channel cannot be opened
inline constexpr int kExitSoftware = 70;    // EX_SOFTWARE: an internal error
inline constexpr int kExitCantCreate = 73;  // EX_CANTCREAT: --output cannot be opened
inline constexpr int kExitIoError = 74;     // EX_IOERR: writing the output failed

inline constexpr char kDefaultChannel[] = "DebugOutput";

// "error: <text>" on standard error, prefixed with the program name.
void PrintError(const std::string& text);

// Why a trace object on `channel` came out without region, as far as can be
// told from outside: a name too long, an unusable channel folder, another
// viewer, no shared memory.  `listener` says whether a listener was asked.
std::string WhyUnopenable(const std::string& channel, bool listener);

// "E_FAIL (0x80004005)" and the like.
std::string ResultName(long rc);

// Whether standard output should get colour, for --color auto|always|never.
bool WantColor(const std::string& mode, int fd);

struct ViewOptions {
  std::string channel = kDefaultChannel;
  bool raw = false;
  bool json = false;
  std::string time = "none";  // none|clock|elapsed|delta
  std::vector<std::string> grep;
  std::vector<std::string> exclude;
  std::vector<std::string> highlight;
  std::string color = "auto";  // auto|always|never
  std::string output;          // empty: none
  long long count = 0;         // 0: no limit
  double duration = 0;         // 0: no limit
};

int RunView(const ViewOptions& options);

}  // namespace ravelin::tools

#endif
