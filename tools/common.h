// Pieces shared by the subcommands of the ravelin command: exit statuses,
// messages, and what can be told about a channel from outside.
#ifndef RAVELIN_TOOLS_COMMON_H
#define RAVELIN_TOOLS_COMMON_H

#include <cstddef>
#include <string>
#include <vector>

#include "ravelin/ravelin.h"

namespace ravelin::tools {

// Exit statuses, as sysexits.h numbers them.  Unscoped: an exit status is
// an int, and `run` exits with the command's own, any int.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,       // an operation on the channel failed
  kExitUsage = 64,        // EX_USAGE: bad command line
  kExitUnavailable = 69,  // EX_UNAVAILABLE: the channel cannot be opened, the store is in use
  kExitSoftware = 70,     // EX_SOFTWARE: an internal error
  kExitCantCreate = 73,   // EX_CANTCREAT: --output or the capture store cannot be opened
  kExitIoError = 74,      // EX_IOERR: reading input or writing output failed
  // `run`, as shells do: the command cannot be executed, or is not found.
  kExitCannotExecute = 126,
  kExitNotFound = 127,
};

inline constexpr const char* kDefaultChannel = RAVELIN_DEBUG_CHANNEL;

// "ravelin: <text>" on standard error.
void PrintError(const std::string& text);

// A usage error, in the one form every usage error of the command takes:
// "ravelin: <problem>; <hint>" on standard error, where the hint says what
// to type instead.  Returns kExitUsage.
ExitStatus UsageError(const std::string& problem, const std::string& hint);
// "try 'ravelin <subcommand> --help'" ("try 'ravelin --help'" for none).
std::string HelpHint(const std::string& subcommand);

// Why a channel name cannot be used at all (empty, a NUL byte, too long
// once encoded, as the library counts it): a usage error.  Empty when the
// name is fine.
std::string NameProblem(const std::string& channel);

// Why a trace object on `channel` came out without region: a name that
// cannot be used, else the library's own sentence (ChannelFailureText).
// Call it right after the failed construction, on the same thread.
std::string WhyUnopenable(const std::string& channel);

// The exit status for a trace object on `channel` that came out without
// region, with "cannot <what> channel '<name>': <why>" printed; kExitOk for
// one that has its region.
ExitStatus CheckOpened(const std::string& channel, const char* what, CTraceObject* object);

// "E_FAIL (0x80004005)" and the like.
std::string ResultName(long rc);

// Whether `fd` is a pipe or a socket: poll() then reports POLLERR or POLLHUP
// on it once its reader has gone.
bool IsPipeOrSocket(int fd);

// The user's channels now, sorted by name; false when the channel folder
// cannot be read.
bool ListAll(std::vector<ChannelInfo>* out);
// The channel of that name; false when it does not exist (or the folder
// cannot be read).
bool FindChannel(const std::string& name, ChannelInfo* out);

// The message for a channel folder that cannot be listed, right after the
// failed listing.
std::string FolderProblem();

}  // namespace ravelin::tools

#endif
