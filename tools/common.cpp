/*
 * Turns bad channel names and failed library calls into the messages and exit statuses that the
 * subcommands share. CheckOpened judges a trace object by its Size result and takes the reason
 * from WhyUnopenable, which asks NameProblem before the library's own failure text. FindChannel
 * searches a new listing from ListAll on each call, so its answer holds only for that moment.
 */
#include "tools/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "ravelin/ravelin_c.h"
#include "tools/escape.h"

namespace ravelin::tools {

void PrintError(const std::string& text) { std::fprintf(stderr, "ravelin: %s\n", text.c_str()); }

ExitStatus UsageError(const std::string& problem, const std::string& hint) {
  PrintError(problem + "; " + hint);
  return kExitUsage;
}

std::string HelpHint(const std::string& subcommand) {
  return "try 'ravelin " + (subcommand.empty() ? std::string() : subcommand + " ") + "--help'";
}

// A long can be 64 bits wide, so the casts keep the low 32: a sign-extended 0xFFFFFFFF80004005
// prints as 0x80004005.
std::string ResultName(long rc) {
  char buf[64];
  const char* name = rc == E_FAIL                   ? "E_FAIL"
                     : rc == E_OUTOFMEMORY          ? "E_OUTOFMEMORY"
                     : rc == E_SHAREDMEMORY         ? "E_SHAREDMEMORY"
                     : rc == RAVELIN_CLEAR_NOMEMORY ? "no memory for the drain buffer"
                                                    : nullptr;
  if (rc == RAVELIN_CLEAR_NOMEMORY)
    std::snprintf(buf, sizeof buf, "%ld (%s)", rc, name);
  else if (name != nullptr)
    std::snprintf(buf, sizeof buf, "%s (0x%08X)", name, static_cast<unsigned>(rc));
  else
    std::snprintf(buf, sizeof buf, "result 0x%08X", static_cast<unsigned>(rc));
  return buf;
}

// A descriptor that fstat refuses, such as a closed one, counts as neither.
bool IsPipeOrSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::string NameProblem(const std::string& channel) {
  if (channel.empty()) return "the channel name must not be empty";
  // Has to come before the c_str() call below, which ends at the first NUL: "ab\0cd" would be
  // measured as "ab".
  if (channel.find('\0') != std::string::npos) return "a channel name cannot hold a NUL byte";
  std::size_t encoded = 0;
  if (ravelin_name_usable(channel.c_str(), &encoded) == 0)
    return "the channel name is too long (" + std::to_string(encoded) +
           " bytes once encoded, at most " + std::to_string(RAVELIN_MAX_NAME_LENGTH) +
           "; bytes other than letters, digits, '_', '-' and '.' count three)";
  return {};
}

namespace {

// ctx must be the vector that ListAll passes along, since the cast is unchecked.
void AppendChannelInfo(const ChannelInfo& info, void* ctx) {
  static_cast<std::vector<ChannelInfo>*>(ctx)->push_back(info);
}

}  // namespace

bool ListAll(std::vector<ChannelInfo>* out) {
  out->clear();
  if (ListChannels(&AppendChannelInfo, out) != 0) return false;
  std::sort(out->begin(), out->end(),
            [](const ChannelInfo& a, const ChannelInfo& b) { return a.name < b.name; });
  return true;
}

// On false *out keeps its old value, and a missing channel looks the same as a failed listing.
bool FindChannel(const std::string& name, ChannelInfo* out) {
  std::vector<ChannelInfo> all;
  if (!ListAll(&all)) return false;
  for (const ChannelInfo& c : all)
    if (c.name == name) {
      *out = c;
      return true;
    }
  return false;
}

std::string FolderProblem() {
  if (const char* why = ChannelFailureText()) return EscapeText(why);
  return "the channel folder /dev/shm/ravelin-" + std::to_string(::geteuid()) +
         " cannot be used (it must be a folder of yours without group or other permissions)";
}

std::string WhyUnopenable(const std::string& channel) {
  std::string problem = NameProblem(channel);
  if (!problem.empty()) return problem;
  // The sentence holds the channel's name and paths: escaped as they are
  // everywhere else.
  if (const char* why = ChannelFailureText()) return EscapeText(why);
  return "the library could not set up its shared memory or named objects";
}

ExitStatus CheckOpened(const std::string& channel, const char* what, CTraceObject* object) {
  long size = 0;
  // Only the result counts here: zero means the object has its region, and the size itself is
  // dropped.
  if (object->Size(&size) == 0) return kExitOk;
  PrintError(std::string("cannot ") + what + " channel '" + EscapeText(channel) +
             "': " + WhyUnopenable(channel));
  return kExitUnavailable;
}

}  // namespace ravelin::tools
