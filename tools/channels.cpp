// ravelin dump, clear and list: looking at channels and tidying them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ravelin/ravelin.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/escape.h"

namespace ravelin::tools {
namespace {

int Flushed() { return std::fflush(stdout) == 0 ? kExitOk : kExitIoError; }

}  // namespace

int RunDump(const std::string& channel) {
  CTraceObject object(channel.c_str());
  if (int rc = CheckOpened(channel, "dump", &object); rc != kExitOk) return rc;
  if (::isatty(STDOUT_FILENO) != 1) {
    // Byte for byte, for files and programs.
    object.Dump(stdout, nullptr);
    return Flushed();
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
  return Flushed();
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
    std::printf("removed stale channel %s\n", EscapeText(c.name).c_str());
    taken.push_back(std::move(object));
  }
  int flushed = Flushed();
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
             ",\"stale\":" + (c.stale ? "true" : "false") + "}\n";
    }
  } else {
    std::vector<std::string> names;
    std::size_t width = 7;  // "CHANNEL"
    for (const ChannelInfo& c : channels) {
      names.push_back(EscapeText(c.name));
      width = std::max(width, names.back().size());
    }
    char row[128];
    auto pad = [&](const std::string& name) { return name + std::string(width - name.size(), ' '); };
    std::snprintf(row, sizeof row, "  %8s %8s  %-10s %s\n", "BYTES", "WRAPS", "LISTENER", "STATE");
    out += pad("CHANNEL") + row;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const ChannelInfo& c = channels[i];
      // A reader flag without a live listener is what a crashed viewer
      // leaves; writers stop pausing for it once they notice.
      const char* listener = c.listener_alive ? "attached" : c.reader_flag ? "stale-flag" : "-";
      std::snprintf(row, sizeof row, "  %8ld %8ld  %-10s %s\n", c.bytes_held, c.wrap_count,
                    listener, c.stale ? "stale" : "live");
      out += pad(names[i]) + row;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return Flushed();
}

}  // namespace ravelin::tools
