// The ravelin command: view, send, dump, clear and list trace channels.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ravelin/ravelin.h"
#include "ravelin/version.h"
#include "tools/escape.h"
#include "tools/tool.h"

namespace ravelin::tools {

// Parses the command line in main with CLI11, then hands over to one Run function per subcommand,
// whose return value becomes the exit status. Send, dump and clear share a path: refuse an empty
// channel name, construct a CTraceObject, and let OpenWriter probe it before any other use. List
// opens no channel and works from what ListChannels reports. ListChannels hands its entries to a
// callback, which passes results back through the untyped ctx pointer. Failures are printed here
// on standard error, and channel names are escaped before they go into a message or the table.
void PrintError(const std::string& text) { std::fprintf(stderr, "ravelin: %s\n", text.c_str()); }

// The drain buffer code is printed in decimal, the other results as 32 bits of hex: an unnamed 5
// gives "result 0x00000005". The cast to unsigned keeps the low half where long has 64 bits, so
// that a negative code shows eight digits, not sixteen.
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

// The first rule that applies decides: an explicit mode, then NO_COLOR, then TERM, then whether fd
// is a terminal. A mode other than "always" and "never" leaves the choice to the environment. An
// empty NO_COLOR counts as unset, while an unset TERM turns colour off just as "dumb" does.
bool WantColor(const std::string& mode, int fd) {
  if (mode == "always") return true;
  if (mode == "never") return false;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term == nullptr || std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd) == 1;
}

namespace {

// Bytes the name takes in the channel folder: plain bytes stand for
// themselves, every other byte takes three.
std::size_t EncodedLength(const std::string& name) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // A dot is plain except as the first byte: "a.b" takes 3 bytes, ".a" takes 3 + 1 = 4. Bytes
    // are counted, not characters, so an "é" in UTF-8 takes 6.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && i > 0);
    n += plain ? 1 : 3;
  }
  return n;
}

// Carries the question and the answer through the ctx pointer of ListChannels. The name is
// borrowed, so the string must outlive the lookup; info means something only once found is true.
struct Lookup {
  explicit Lookup(const std::string* n) : name(n) {}
  const std::string* name;
  bool found = false;
  ChannelInfo info;
};

// Called for each channel listed. The entry is copied into the Lookup, so the caller can read it
// after the listing has ended.
void FindChannel(const ChannelInfo& info, void* ctx) {
  auto* l = static_cast<Lookup*>(ctx);
  if (info.name == *l->name) {
    l->found = true;
    l->info = info;
  }
}

}  // namespace

// Called after an open has failed, to find the likeliest reason. The checks run from the specific
// to the general, and the first that fits is returned; the last text is what remains when none
// does.
std::string WhyUnopenable(const std::string& channel, bool listener) {
  std::size_t encoded = EncodedLength(channel);
  if (encoded > static_cast<std::size_t>(RAVELIN_MAX_PLAIN_NAME))
    return "the channel name is too long (" + std::to_string(encoded) +
           " bytes once encoded, at most " + std::to_string(RAVELIN_MAX_PLAIN_NAME) +
           "; bytes other than letters, digits, '_', '-' and '.' count three)";
  // A reason the library itself can give goes before the deductions below. It is asked again if
  // the listing fails, since that failure may have a reason of its own.
  if (const char* why = ChannelFailureText()) return why;
  Lookup lookup{&channel};
  if (ListChannels(&FindChannel, &lookup) != 0) {
    if (const char* why = ChannelFailureText()) return why;
    return "the channel folder /dev/shm/ravelin-" + std::to_string(::geteuid()) +
           " cannot be used (it must be a folder of yours without group or other permissions)";
  }
  // Only a caller that wanted to listen can have failed for this reason. OpenWriter passes false,
  // so send, dump and clear never report it.
  if (listener && lookup.found && lookup.info.listener_alive)
    return "another viewer is attached to it (a channel has at most one listener)";
  if (::access("/dev/shm", W_OK | X_OK) != 0)
    return std::string("/dev/shm is not writable: ") + std::strerror(errno);
  return "its shared memory or named objects could not be created (is /dev/shm full, or is the "
         "name taken by an object of another channel?)";
}

namespace {

// A writer on `channel`, or the exit status for a channel that cannot be
// opened (with the message printed).
int OpenWriter(const std::string& channel, const char* what, CTraceObject* writer) {
  // A constructor returns no status, so a call to Size serves as the probe; the size itself is not
  // used. The word in `what` completes the message "cannot ... channel".
  long size = 0;
  if (writer->Size(&size) == 0) return kExitOk;
  PrintError(std::string("cannot ") + what + " channel '" + EscapeText(channel) +
             "': " + WhyUnopenable(channel, false));
  return kExitUnavailable;
}

// Prints the message itself, so callers only have to return kExitUsage on false.
bool ValidChannel(const std::string& channel) {
  if (!channel.empty()) return true;
  PrintError("the channel name must not be empty");
  return false;
}

int RunSend(const std::string& channel, const std::vector<std::string>& texts, bool raw) {
  if (!ValidChannel(channel)) return kExitUsage;
  // Nothing keeps a channel that no other process holds: it goes away with
  // this process, and what we sent with it.
  Lookup lookup{&channel};
  // Looked up before the writer below is constructed: once open, this process would hold the
  // channel too and the warning could not be decided. If the listing fails, no warning is given
  // and sending is still tried.
  if (ListChannels(&FindChannel, &lookup) == 0 && (!lookup.found || lookup.info.stale))
    PrintError("warning: no process holds channel '" + EscapeText(channel) +
               "'; what is sent is lost when this command ends");
  CTraceObject writer(channel.c_str());
  if (int rc = OpenWriter(channel, "send to", &writer); rc != kExitOk) return rc;

  // Writes one record and prints the reason on failure, so callers only choose the exit status.
  // The const_cast is there because Write takes a pointer to non-const char.
  auto write = [&](const char* data, std::size_t length) {
    long written = 0;
    int wrapped = 0;
    long rc = writer.Write(const_cast<char*>(data), static_cast<long>(length), &written, &wrapped);
    if (rc == 0) return true;
    // The hint about length needs both conditions: a shorter record can fail with the same code
    // for another reason.
    std::string why = rc == E_SHAREDMEMORY && length > static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY)
                          ? " (the record of " + std::to_string(length) +
                                " bytes is longer than the channel)"
                          : "";
    PrintError("writing to channel '" + EscapeText(channel) + "' failed: " + ResultName(rc) + why);
    return false;
  };

  if (!texts.empty()) {
    // The first failure ends the command; texts already written stay sent. An empty TEXT goes out
    // as a single NUL, unlike an empty line of standard input, which is skipped.
    for (const std::string& text : texts)
      if (!write(text.c_str(), text.size() + 1)) return kExitFailure;  // with its NUL
    return kExitOk;
  }
  if (raw) {
    // Records as large as the channel takes, so that a listener gets the
    // bytes in as few deliveries as possible.
    std::vector<char> buffer(static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY));
    std::size_t filled = 0;
    // A full buffer is written and reset at once, so fread is never asked for zero bytes and n ==
    // 0 means end of input or an error. With a capacity of C and C + 10 bytes of input, this
    // writes C bytes, then reads 10, then reads 0 and writes those 10.
    for (;;) {
      std::size_t n = std::fread(buffer.data() + filled, 1, buffer.size() - filled, stdin);
      filled += n;
      if (filled == buffer.size() || (n == 0 && filled > 0)) {
        if (!write(buffer.data(), filled)) return kExitFailure;
        filled = 0;
      }
      if (n == 0) break;
    }
    // Reached after end of input and after a read error alike; only ferror tells them apart. Bytes
    // read before the error have already been sent.
    if (std::ferror(stdin)) {
      PrintError(std::string("cannot read standard input: ") + std::strerror(errno));
      return kExitIoError;
    }
    return kExitOk;
  }
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t n;
  int status = kExitOk;
  // getline allocates the buffer, grows it as needed and reuses it for each line, so it is freed
  // once after the loop.
  while ((n = ::getline(&line, &capacity, stdin)) >= 0) {
    // The line end becomes the terminating NUL: "ab\n" arrives with n = 3, leaves with n = 2 and
    // is sent as 3 bytes. A last line without a line end already has its NUL from getline.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n == 0) continue;  // an empty string is no message
    if (!write(line, static_cast<std::size_t>(n) + 1)) {
      // Leaves the loop rather than the function, so that the buffer is still freed.
      status = kExitFailure;
      break;
    }
  }
  if (status == kExitOk && std::ferror(stdin)) {
    PrintError(std::string("cannot read standard input: ") + std::strerror(errno));
    status = kExitIoError;
  }
  std::free(line);
  return status;
}

int RunDump(const std::string& channel) {
  if (!ValidChannel(channel)) return kExitUsage;
  CTraceObject object(channel.c_str());
  if (int rc = OpenWriter(channel, "dump", &object); rc != kExitOk) return rc;
  if (::isatty(STDOUT_FILENO) != 1) {
    // Byte for byte, for files and programs.
    object.Dump(stdout, nullptr);
    // Output is buffered, so a full disk or closed pipe may show only at the flush; its result
    // decides the exit status.
    return std::fflush(stdout) == 0 ? kExitOk : kExitIoError;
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
  // The stream must be closed before text and length are read: open_memstream brings them up to
  // date only on a flush or close. The buffer then belongs to us and is freed once the escaped
  // copy exists.
  std::fclose(memory);
  std::string shown = EscapeText(std::string_view(text, length), LineBreaks::kKeep);
  std::free(text);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  return std::fflush(stdout) == 0 ? kExitOk : kExitIoError;
}

int RunClear(const std::string& channel) {
  if (!ValidChannel(channel)) return kExitUsage;
  CTraceObject object(channel.c_str());
  if (int rc = OpenWriter(channel, "clear", &object); rc != kExitOk) return rc;
  long rc = object.Clear();
  if (rc == 0) return kExitOk;
  PrintError("clearing channel '" + EscapeText(channel) + "' failed: " + ResultName(rc));
  return kExitFailure;
}

void Collect(const ChannelInfo& info, void* ctx) {
  static_cast<std::vector<ChannelInfo>*>(ctx)->push_back(info);
}

int RunList(bool json) {
  std::vector<ChannelInfo> channels;
  if (ListChannels(&Collect, &channels) != 0) {
    if (const char* why = ChannelFailureText()) {
      PrintError(std::string("cannot list the channels: ") + why);
      return kExitUnavailable;
    }
    PrintError("cannot list the channels: the channel folder /dev/shm/ravelin-" +
               std::to_string(::geteuid()) +
               " cannot be used (it must be a folder of yours without group or other "
               "permissions)");
    return kExitUnavailable;
  }
  // Sorted so that the output does not depend on the order in which channels are reported. This
  // must come before the names are collected, as the table pairs names[i] with channels[i].
  std::sort(channels.begin(), channels.end(),
            [](const ChannelInfo& a, const ChannelInfo& b) { return a.name < b.name; });
  std::string out;
  if (json) {
    for (const ChannelInfo& c : channels) {
      out += "{\"name\":\"";
      // False means the JSON text does not carry the name exactly; the hex field is then added so
      // that a program can still recover its bytes.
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
      // The width is measured on the escaped name, since that is what gets printed.
      names.push_back(EscapeText(c.name));
      width = std::max(width, names.back().size());
    }
    // Holds only the columns after the name. The name is joined as a string, so a long one cannot
    // be cut off by this buffer.
    char row[128];
    // The subtraction is unsigned and relies on width being at least the length of every name.
    // With "a" and "telemetry" the width is 9: "a" gets 8 blanks and the heading "CHANNEL" gets 2.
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
  return std::fflush(stdout) == 0 ? kExitOk : kExitIoError;
}

// Accepts numbers above zero, with a message a person can read.
CLI::Validator Positive(const char* what) {
  // CLI11 takes an empty string as success and anything else as the error message. The whole
  // argument must be a number, so "3x" is refused, as is "1e999", which sets errno. Writing !(v >
  // 0) instead of v <= 0 refuses NaN too.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0' || errno != 0 || !(v > 0))
          return "'" + value + "' is not a number above 0";
        return {};
      },
      "", what);
}

}  // namespace
}  // namespace ravelin::tools

int main(int argc, char** argv) {
  using namespace ravelin::tools;
  CLI::App app{"View, send, dump, clear and list Ravelin trace channels.", "ravelin"};
  app.set_version_flag("--version", std::string("ravelin ") + RAVELIN_VERSION_STRING,
                       "Print the version and exit");
  app.require_subcommand(1, 1);
  app.footer("Exit status: 0 success, 1 a channel operation failed, 64 usage error, "
             "69 the channel cannot be opened.\nSee ravelin(1).");

  // The options hold references to these variables, and capture_default_str records the value at
  // the time of the call, so defaults must be in place before an option is added.
  ViewOptions view;
  CLI::App* view_cmd = app.add_subcommand(
      "view", "Print what arrives on a channel, one line per message, until stopped");
  view_cmd->add_option("channel", view.channel, "Channel to listen on")->capture_default_str();
  CLI::Option* raw = view_cmd->add_flag("--raw", view.raw, "Show whole drained blocks as hex and text");
  view_cmd->add_flag("--json", view.json, "One JSON object per message (NDJSON)");
  view_cmd->add_option("--time", view.time, "Timestamp column")
      ->check(CLI::IsMember({"none", "clock", "elapsed", "delta"}))
      ->capture_default_str();
  // Without allow_extra_args(false), a repeatable option could also take the words after its
  // value, and "--grep foo mychannel" would lose its channel to the patterns.
  CLI::Option* grep = view_cmd->add_option("--grep", view.grep,
                                           "Show only messages matching REGEX (repeatable)")
                          ->type_name("REGEX")
                          ->allow_extra_args(false);
  CLI::Option* exclude = view_cmd->add_option("--exclude", view.exclude,
                                              "Hide messages matching REGEX (repeatable)")
                             ->type_name("REGEX")
                             ->allow_extra_args(false);
  CLI::Option* highlight = view_cmd->add_option("--highlight", view.highlight,
                                                "Colour the matches of REGEX (repeatable)")
                               ->type_name("REGEX")
                               ->allow_extra_args(false);
  raw->excludes(grep)->excludes(exclude)->excludes(highlight);
  view_cmd->add_option("--color", view.color, "Colour output")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->capture_default_str();
  view_cmd->add_option("--output", view.output, "Also append every shown line to FILE")
      ->type_name("FILE");
  view_cmd->add_option("--count", view.count, "Stop after N messages")
      ->type_name("N")
      ->check(Positive("N"));
  view_cmd->add_option("--duration", view.duration, "Stop after SECONDS")
      ->type_name("SECONDS")
      ->check(Positive("SECONDS"));

  std::string send_channel = kDefaultChannel;
  std::vector<std::string> texts;
  bool send_raw = false;
  CLI::App* send_cmd = app.add_subcommand(
      "send", "Write each TEXT, or each line of standard input, as one message");
  send_cmd->add_option("--channel", send_channel, "Channel to write to")
      ->type_name("NAME")
      ->capture_default_str();
  CLI::Option* text_opt = send_cmd->add_option("text", texts, "Messages to send");
  send_cmd->add_flag("--raw", send_raw, "Send standard input as bytes, without splitting at lines")
      ->excludes(text_opt);

  std::string dump_channel = kDefaultChannel;
  CLI::App* dump_cmd = app.add_subcommand("dump", "Write a channel's state and held bytes as text");
  dump_cmd->add_option("channel", dump_channel, "Channel to dump")->capture_default_str();

  std::string clear_channel = kDefaultChannel;
  CLI::App* clear_cmd = app.add_subcommand("clear", "Discard what a channel holds");
  clear_cmd->add_option("channel", clear_channel, "Channel to clear")->capture_default_str();

  bool list_json = false;
  CLI::App* list_cmd = app.add_subcommand("list", "Show the channels that exist now");
  list_cmd->add_flag("--json", list_json, "One JSON object per channel (NDJSON)");

  // CLI::Success derives from CLI::ParseError, so its handler must stand first; otherwise --help
  // and --version would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // the message and a hint at --help, on standard error
    // The value app.exit returns is dropped in favour of our own usage status, so all parse errors
    // end alike.
    return kExitUsage;
  }

  // A subcommand converts to true when it was given on the command line; require_subcommand lets
  // exactly one through, so the order of these tests does not matter.
  if (*view_cmd) {
    if (!ValidChannel(view.channel)) return kExitUsage;
    return RunView(view);
  }
  if (*send_cmd) return RunSend(send_channel, texts, send_raw);
  if (*dump_cmd) return RunDump(dump_channel);
  if (*clear_cmd) return RunClear(clear_channel);
  if (*list_cmd) return RunList(list_json);
  return kExitUsage;
}
