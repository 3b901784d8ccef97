// ravelin dump, clear and list: looking at channels and tidying them.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ravelin/ravelin.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/escape.h"

namespace ravelin::tools {
namespace {

int FlushStdout() { return std::fflush(stdout) == 0 ? kExitOk : kExitIoError; }

// The width of the terminal on `fd`: COLUMNS when it holds a number, as for
// ls, else the terminal's own, else 80; 0 when `fd` is no terminal.
std::size_t TerminalColumns(int fd) {
  if (::isatty(fd) != 1) return 0;
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return static_cast<std::size_t>(v);
  }
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

int RunDump(const std::string& channel) {
  // Opening a channel creates it when there is none, and takes a stale
  // leftover over with a fresh, empty state: only a channel that a live
  // process holds is opened.  (One whose last holder ends between the look
  // and the open is opened afresh, and goes again when we end.)
  std::vector<ChannelInfo> all;
  if (!ListAll(&all)) {
    PrintError("cannot dump channel '" + EscapeText(channel) + "': " + FolderProblem());
    return kExitUnavailable;
  }
  auto it =
      std::find_if(all.begin(), all.end(), [&](const ChannelInfo& c) { return c.name == channel; });
  if (it == all.end()) {
    PrintError("cannot dump channel '" + EscapeText(channel) +
               "': there is no such channel ('ravelin list' shows the channels there are)");
    return kExitUnavailable;
  }
  if (it->stale) {
    PrintError("cannot dump channel '" + EscapeText(channel) +
               "': no live process holds it, and opening the leftover would empty it ('ravelin "
               "clear' removes it)");
    return kExitUnavailable;
  }
  CTraceObject object(channel.c_str());
  if (int rc = CheckOpened(channel, "dump", &object); rc != kExitOk) return rc;
  if (::isatty(STDOUT_FILENO) != 1) {
    // Byte for byte, for files and programs.
    object.Dump(stdout, nullptr);
    return FlushStdout();
  }
  // The dump holds the channel's bytes as they are: a terminal gets them
  // escaped, line ends and tabs aside.
  char* text = nullptr;
  std::size_t length = 0;
  FILE* memory = ::open_memstream(&text, &length);
  if (memory == nullptr) {
    PrintError("out of memory");
    return kExitSoftware;
  }
  object.Dump(memory, nullptr);
  std::fclose(memory);
  std::string shown = EscapeText(std::string_view(text, length), LineBreaks::kKeep);
  std::free(text);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  return FlushStdout();
}

int RunClear(const std::string& channel) {
  // Opening a stale leftover takes it over with a fresh, empty state, and
  // this process, its last holder, removes its files when it ends.
  CTraceObject object(channel.c_str());
  if (int rc = CheckOpened(channel, "clear", &object); rc != kExitOk) return rc;
  long rc = object.Clear();
  if (rc == 0) return kExitOk;
  PrintError("clearing channel '" + EscapeText(channel) + "' failed: " + ResultName(rc));
  return kExitFailure;
}

int RunClearStale() {
  std::vector<ChannelInfo> channels;
  if (!ListAll(&channels)) {
    PrintError("cannot list the channels: " + FolderProblem());
    return kExitUnavailable;
  }
  // Each leftover is opened, which reinitialises it; the objects are kept
  // until the process ends, which removes the files of every channel it
  // was the last to hold.  A channel that some process opened meanwhile is
  // live again, and stays.
  std::vector<std::unique_ptr<CTraceObject>> taken;
  int status = kExitOk;
  for (const ChannelInfo& c : channels) {
    if (!c.stale) continue;
    auto object = std::make_unique<CTraceObject>(c.name.c_str());
    if (int rc = CheckOpened(c.name, "remove stale", object.get()); rc != kExitOk) {
      status = rc;
      continue;
    }
    std::printf(c.damaged ? "removed damaged leftover %s\n" : "removed stale channel %s\n",
                EscapeText(c.name).c_str());
    taken.push_back(std::move(object));
  }
  int flushed = FlushStdout();
  return status != kExitOk ? status : flushed;
}

int RunList(bool json, bool stale_only, const std::vector<std::string>& only) {
  std::vector<ChannelInfo> all, channels;
  if (!ListAll(&all)) {
    PrintError("cannot list the channels: " + FolderProblem());
    return kExitUnavailable;
  }
  for (const ChannelInfo& c : all) {
    if (stale_only && !c.stale) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
    channels.push_back(c);
  }
  std::string out;
  if (json) {
    for (const ChannelInfo& c : channels) {
      out += "{\"name\":\"";
      bool exact = AppendJsonString(c.name, &out);
      out += "\"";
      if (!exact) out += ",\"name_hex\":\"" + HexString(c.name) + "\"";
      out += ",\"bytes\":" + std::to_string(c.bytes_held) +
             ",\"wraps\":" + std::to_string(c.wrap_count) +
             ",\"listener\":" + (c.listener_alive ? "true" : "false") +
             ",\"reader_flag\":" + (c.reader_flag ? "true" : "false") +
             ",\"stale\":" + (c.stale ? "true" : "false") +
             ",\"damaged\":" + (c.damaged ? "true" : "false") + "}\n";
    }
  } else {
    std::vector<std::string> names;
    std::vector<std::size_t> widths;
    std::size_t width = 7;  // "CHANNEL"
    for (const ChannelInfo& c : channels) {
      names.push_back(EscapeText(c.name));
      widths.push_back(DisplayWidth(names.back()));
      width = std::max(width, widths.back());
    }
    char row[128];
    std::snprintf(row, sizeof row, "  %8s %8s  %-10s %s\n", "BYTES", "WRAPS", "LISTENER", "STATE");
    // On a terminal the name column is at most as wide as the columns
    // behind it leave; a longer name stands on a line of its own, whole,
    // with its row below it.  Files and pipes get every name in its row.
    const std::size_t behind = std::strlen(row) - 1;
    const std::size_t columns = TerminalColumns(STDOUT_FILENO);
    if (columns > 0)
      width = std::max<std::size_t>(7, std::min(width, columns > behind ? columns - behind : 0));
    auto pad = [&](std::size_t used) { return std::string(width > used ? width - used : 0, ' '); };
    out += "CHANNEL" + pad(7) + row;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const ChannelInfo& c = channels[i];
      // A reader flag without a live listener is what a crashed viewer
      // leaves; writers stop pausing for it once they notice.
      const char* listener = c.listener_alive ? "attached" : c.reader_flag ? "stale-flag" : "-";
      // A damaged file is named as such: it is what keeps the name from use.
      const char* state = c.damaged ? (c.stale ? "stale (damaged)" : "live (damaged)")
                          : c.stale ? "stale"
                                    : "live";
      std::snprintf(row, sizeof row, "  %8ld %8ld  %-10s %s\n", c.bytes_held, c.wrap_count,
                    listener, state);
      if (widths[i] > width)
        out += names[i] + "\n" + pad(0) + row;
      else
        out += names[i] + pad(widths[i]) + row;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return FlushStdout();
}

}  // namespace ravelin::tools
