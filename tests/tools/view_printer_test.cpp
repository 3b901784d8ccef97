// The viewer's printer: the lines it makes of a block (columns, escaping,
// JSON, filters, highlights, markers of loss) and what it sends to syslog.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/syslog.h"
#include "tools/unique_fd.h"
#include "tools/view_printer.h"

namespace {

using ravelin::test::CaseAt;

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace tools = ravelin::tools;
using tools::OutputFormat;
using tools::TimeColumn;

// 2024-05-01T12:34:56.789Z, and the viewer's start on the steady clock.
const tools::WallClock::time_point kWall =
    tools::WallClock::from_time_t(1714566896) + std::chrono::milliseconds(789);
// Arrivals are placed at kStart plus an offset, so an offset of 1250ms reads as 1.250 in the
// elapsed column whatever the real clock says.
const tools::SteadyClock::time_point kStart = tools::SteadyClock::time_point() + 100s;

// Builds an arrival as the printer would receive it. The wall time is kWall whatever the offset,
// so the clock column and JSON "time" stay fixed, while elapsed and delta follow `after_start`.
// The last two arguments ask for loss markers ahead of the block: one for the channel's own
// overflow, one for blocks that were dropped.
tools::Arrival At(std::size_t channel, std::string bytes, std::chrono::milliseconds after_start,
                  bool follows_loss = false, std::uint64_t dropped_before = 0) {
  return tools::Arrival{channel, std::move(bytes), follows_loss,
                        {},      dropped_before,   tools::Received{kWall, kStart + after_start}};
}

// The shown and plain lines of `arrivals`, printed in turn with no count.
struct Printed {
  std::string shown, plain;
};
// Print appends to both strings, so the result is the output of all arrivals in order. The printer
// keeps state from one call to the next, such as the time of the previous message, so the order of
// `arrivals` matters.
Printed PrintAll(tools::Printer& printer, const std::vector<tools::Arrival>& arrivals) {
  Printed out;
  // A room of 1000 is far above what these blocks hold, so the limit never cuts anything here.
  for (const tools::Arrival& a : arrivals) printer.Print(a, 1000, &out.shown, &out.plain);
  return out;
}

// The length check must come first: with a longer tail the unsigned subtraction would wrap around
// and compare() would throw.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class PrinterTest : public testing::Test {
 protected:
  // tzset() makes the C library take up the new TZ; setenv() alone need not reach every time
  // conversion. The setting holds for the whole process and is not undone afterwards.
  void SetUp() override {
    // The clock column is local time.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(PrinterTest, ABlockIsSplitIntoEscapedLinesUpToTheRoomLeft) {
  tools::ViewOptions options;
  tools::Printer printer(options, {"x"}, false, kStart);
  ASSERT_EQ(printer.CompileFilters(), "");
  // The s suffix keeps the NULs, which end the records; a plain literal would stop at the first.
  // The two NULs in a row enclose an empty record, which makes no line and is not counted, so the
  // block gives three lines.
  const tools::Arrival block = At(0, "first\0\0se\x1b[2Jcond\0third"s, 1s);
  std::string shown, plain;
  EXPECT_EQ(printer.Print(block, 10, &shown, &plain), 3);
  EXPECT_EQ(shown, "first\nse\\x1b[2Jcond\nthird\n");
  EXPECT_EQ(plain, shown);
  // Print appends, so the lines of the first call have to go before the second result is compared.
  shown.clear();
  // With room for two, "third" is left out and the return value is what was printed, not what the
  // block holds. A null last argument means that no plain copy is wanted.
  EXPECT_EQ(printer.Print(block, 2, &shown, nullptr), 2) << "--count leaves room for two";
  EXPECT_EQ(shown, "first\nse\\x1b[2Jcond\n");
}

TEST_F(PrinterTest, TimeAndChannelColumns) {
  // The Time item of 1520 milliseconds is what the writer column shows as 1.520; the other time
  // modes leave the prefix alone as ordinary text.
  const std::string prefixed = "Time: 1520 Delta: 87 b";
  struct Case {
    CaseAt at;
    TimeColumn time;
    std::vector<std::string> channels;
    // Runs parallel to `channels`. A channel marked false does not count towards the column's
    // width, though its name is still printed if a message comes from it.
    std::vector<bool> opened;
    bool color;
    std::string shown,
        plain;  // for "a" at 1.25 s on channel 0, then `prefixed` at 1.5 s on the last
  };
  // The delta rows show 1.250 for the first message (since the start) and 1.5 - 1.25 = 0.250 for
  // the second. Names are measured in their escaped form: "two\nlines" becomes 10 characters, so
  // "x" gets nine spaces of padding and one separator.
  const std::vector<Case> cases = {
      {CASE_AT, TimeColumn::kNone, {"x"}, {true}, false, "a\n" + prefixed + "\n", ""},
      {CASE_AT,
       TimeColumn::kReceived,
       {"x"},
       {true},
       false,
       "12:34:56.789 a\n12:34:56.789 " + prefixed + "\n",
       ""},
      {CASE_AT,
       TimeColumn::kElapsed,
       {"x"},
       {true},
       false,
       "     1.250 a\n     1.500 " + prefixed + "\n",
       ""},
      // From the start, then from the previous message.
      {CASE_AT,
       TimeColumn::kDelta,
       {"x"},
       {true},
       false,
       "+    1.250 a\n+    0.250 " + prefixed + "\n",
       ""},
      // The writer's Time item, in seconds; "-" without one.
      {CASE_AT,
       TimeColumn::kWriter,
       {"x"},
       {true},
       false,
       "         - a\n     1.520 " + prefixed + "\n",
       ""},
      {CASE_AT,
       TimeColumn::kElapsed,
       {"x"},
       {true},
       true,
       "\x1b[2m     1.250\x1b[0m a\n\x1b[2m     1.500\x1b[0m " + prefixed + "\n",
       "     1.250 a\n     1.500 " + prefixed + "\n"},
      // As wide as the longest name that opened; a longer one sticks out.
      {CASE_AT,
       TimeColumn::kNone,
       {"x", "long-name"},
       {true, true},
       false,
       "x         a\nlong-name " + prefixed + "\n",
       ""},
      {CASE_AT,
       TimeColumn::kNone,
       {"x", "-", "long-name"},
       {true, true, false},
       false,
       "x a\nlong-name " + prefixed + "\n",
       ""},
      {CASE_AT,
       TimeColumn::kNone,
       {"x", "two\nlines"},
       {true, true},
       false,
       "x          a\ntwo\\nlines " + prefixed + "\n",
       ""},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    tools::ViewOptions options;
    options.time = c.time;
    tools::Printer printer(options, c.channels, c.color, kStart);
    // Called for the single-channel cases too, whose expected lines have no name: one channel
    // alone gets no column.
    printer.ShowChannelColumn(c.opened);
    // The second message comes from the last channel, which is channel 0 again when there is just
    // one. With several, the two lines show both a padded name and the widest or unopened one.
    Printed out =
        PrintAll(printer, {At(0, "a", 1250ms), At(c.channels.size() - 1, prefixed, 1500ms)});
    EXPECT_EQ(out.shown, c.shown);
    // An empty `plain` in a case stands for "same as shown"; only the coloured case needs a text
    // of its own.
    EXPECT_EQ(out.plain, c.plain.empty() ? c.shown : c.plain);
  }
}

TEST_F(PrinterTest, JsonObjects) {
  const std::string head = "{\"time\":\"2024-05-01T12:34:56.789Z\",\"channel\":\"x\"";
  struct Case {
    CaseAt at;
    TimeColumn time;
    bool raw;
    std::size_t channel;
    std::string bytes;
    std::string lines;
  };
  // Where a debug prefix and a send mark both name a pid, the prefix wins: "Pid: 5 web[77]: x"
  // gives pid 5 but keeps the tag "web". Elapsed and delta are numbers with six decimals, so
  // 1250ms is 1.250000. A raw block is one object with its length and hex, with no text, message
  // or level.
  const std::vector<Case> cases = {
      {CASE_AT, TimeColumn::kNone, false, 0, "say \"hi\"\tnow",
       head + ",\"text\":\"say \\\"hi\\\"\\tnow\",\"message\":\"say "
              "\\\"hi\\\"\\tnow\",\"level\":\"info\"}\n"},
      // The prefix as members of its own; the text stays whole.
      {CASE_AT, TimeColumn::kNone, false, 0,
       "Time: 1520 Delta: 87 Pid: 4711 File: a b.cpp Line: 42 hi",
       head + ",\"text\":\"Time: 1520 Delta: 87 Pid: 4711 File: a b.cpp Line: 42 "
              "hi\",\"message\":\"hi\",\"level\":\"info\",\"time_ms\":1520,"
              "\"delta_us\":87,\"pid\":4711,\"file\":\"a b.cpp\",\"line\":42}\n"},
      // The mark of send -t: its tag and pid as members, the message
      // without it (and without a level mark behind it).
      {CASE_AT, TimeColumn::kNone, false, 0, "web[77]: <4>low",
       head + ",\"text\":\"web[77]: <4>low\",\"message\":\"low\",\"level\":\"warning\","
              "\"tag\":\"web\",\"pid\":77}\n"},
      {CASE_AT, TimeColumn::kNone, false, 0, "Pid: 5 web[77]: x",
       head + ",\"text\":\"Pid: 5 web[77]: x\",\"message\":\"x\",\"level\":\"info\","
              "\"tag\":\"web\",\"pid\":5}\n"},
      // Bytes that are not UTF-8, in the text or the channel's name: the
      // exact bytes beside it.
      {CASE_AT, TimeColumn::kNone, false, 0, "x\xff",
       head + ",\"text\":\"x\\ufffd\",\"hex\":\"78ff\",\"message\":\"x\\ufffd\",\"level\":\"info\"}"
              "\n"},
      {CASE_AT, TimeColumn::kNone, false, 1, "y",
       "{\"time\":\"2024-05-01T12:34:56.789Z\",\"channel\":\"b\\ufffd\",\"channel_hex\":\"62ff\","
       "\"text\":\"y\",\"message\":\"y\",\"level\":\"info\"}\n"},
      {CASE_AT, TimeColumn::kElapsed, false, 0, "e",
       head + ",\"elapsed\":1.250000,\"text\":\"e\",\"message\":\"e\",\"level\":\"info\"}\n"},
      {CASE_AT, TimeColumn::kDelta, false, 0, "d",
       head + ",\"delta\":1.250000,\"text\":\"d\",\"message\":\"d\",\"level\":\"info\"}\n"},
      // No column in JSON for the other time modes: "time" is always there.
      {CASE_AT, TimeColumn::kWriter, false, 0, "w",
       head + ",\"text\":\"w\",\"message\":\"w\",\"level\":\"info\"}\n"},
      {CASE_AT, TimeColumn::kNone, false, 0, "one\0two"s,
       head + ",\"text\":\"one\",\"message\":\"one\",\"level\":\"info\"}\n" + head +
           ",\"text\":\"two\",\"message\":\"two\",\"level\":\"info\"}\n"},
      {CASE_AT, TimeColumn::kNone, true, 0, "a\0b"s, head + ",\"length\":3,\"hex\":\"610062\"}\n"},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    tools::ViewOptions options;
    options.format = OutputFormat::kJson;
    options.time = c.time;
    options.raw = c.raw;
    // Colour is switched on to prove that JSON ignores it. The second name ends in a byte that is
    // not UTF-8, for the case that expects "channel_hex".
    tools::Printer printer(options, {"x", "b\xff"}, true, kStart);
    printer.ShowChannelColumn({true, true});  // no column in JSON
    Printed out = PrintAll(printer, {At(c.channel, c.bytes, 1250ms)});
    EXPECT_EQ(out.shown, c.lines);
    EXPECT_EQ(out.plain, c.lines) << "JSON has no colour";
  }
}

TEST_F(PrinterTest, RawBlocksAsHexDumps) {
  tools::ViewOptions options;
  options.raw = true;
  tools::Printer printer(options, {"x"}, false, kStart);
  std::string shown;
  // A raw block counts as one whatever NULs it holds: it is dumped whole, not split into records.
  // In the right-hand column the NUL and the escape byte both appear as dots.
  EXPECT_EQ(printer.Print(At(0, "Hi\0\x1b"s, 1s), 1000, &shown, nullptr), 1);
  EXPECT_EQ(shown,
            "-- 4 bytes\n"
            "00000000  48 69 00 1b                                       |Hi..|\n");
}

TEST_F(PrinterTest, FiltersPickMessagesAndHighlightColoursOnlyTheShownLines) {
  struct Case {
    CaseAt at;
    std::vector<std::string> grep, exclude, highlight;
    bool ignore_case, color;
    std::string block;
    std::string shown, plain;
  };
  // A message is kept if some grep expression matches and no exclude does. In the first case
  // "rotten apple" matches grep but is excluded, "banana" matches nothing, and "a cherry" fails
  // the anchor in "^cherry". Highlighting drops no message, and with colour off it changes
  // nothing.
  const std::vector<Case> cases = {
      {CASE_AT,
       {"apple|pear", "^cherry"},
       {"rotten"},
       {},
       false,
       false,
       "apple pie\0rotten apple\0banana\0a cherry\0cherry tart"s,
       "apple pie\ncherry tart\n",
       ""},
      {CASE_AT,
       {"APPLE"},
       {"PIE"},
       {},
       true,
       false,
       "apple pie\0apple tart\0pear"s,
       "apple tart\n",
       ""},
      // The expressions see the bytes, not their escaped form.
      {CASE_AT, {"\x1b"}, {}, {}, false, false, "plain\0an \x1b escape"s, "an \\x1b escape\n", ""},
      {CASE_AT,
       {},
       {},
       {"b+", "D"},
       true,
       true,
       "abbbcd\x1b"s,
       "a\x1b[1;31mbbb\x1b[0mc\x1b[1;31md\x1b[0m\\x1b\n",
       "abbbcd\\x1b\n"},
      {CASE_AT, {}, {}, {"b+"}, false, false, "abbbc", "abbbc\n", ""},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    tools::ViewOptions options;
    options.grep = c.grep;
    options.exclude = c.exclude;
    options.highlight = c.highlight;
    options.ignore_case = c.ignore_case;
    tools::Printer printer(options, {"x"}, c.color, kStart);
    // An empty string means that every expression compiled. This comes before any printing, and a
    // failure stops the test, as the lines compared below depend on the filters.
    ASSERT_EQ(printer.CompileFilters(), "");
    Printed out = PrintAll(printer, {At(0, c.block, 1s)});
    EXPECT_EQ(out.shown, c.shown);
    EXPECT_EQ(out.plain, c.plain.empty() ? c.shown : c.plain);
  }
  tools::ViewOptions bad;
  bad.exclude = {"fine", "(unclosed"};
  tools::Printer printer(bad, {"x"}, false, kStart);
  // The error names the expression at fault, not the good one before it. Only the start is
  // compared, since the reason after the colon is the regex library's wording.
  EXPECT_EQ(printer.CompileFilters().rfind("invalid regular expression '(unclosed': ", 0), 0u);
}

TEST_F(PrinterTest, LossIsMarkedWhereItHappened) {
  const std::string dropped3 = "--- lost: 3 drained blocks the viewer could not keep up with ---";
  // The singular form: one block is "1 drained block", three are "3 drained blocks".
  const std::string dropped1 = "--- lost: 1 drained block the viewer could not keep up with ---";
  const std::string overflow = "--- lost: the channel overflowed ---";
  {
    tools::ViewOptions options;
    options.time = TimeColumn::kDelta;
    tools::Printer printer(options, {"x", "yy"}, true, kStart);
    printer.ShowChannelColumn({true, true});
    // Blocks the inbox dropped first, then the channel's own loss, then the
    // torn oldest record; a marker is no message for the delta column.
    Printed out = PrintAll(printer, {At(0, "a", 1s), At(1, "torn", 3s, true, 3)});
    // The first message is 1 s after the start, the next 3 - 1 = 2 s after that. Both markers
    // carry the same 2.000 as the torn record behind them; had a marker counted as a message, the
    // lines after it would show 0.000.
    EXPECT_EQ(out.plain,
              "+    1.000 x  a\n"
              "+    2.000 yy " +
                  dropped3 +
                  "\n"
                  "+    2.000 yy " +
                  overflow +
                  "\n"
                  "+    2.000 yy torn\n");
    // The colour codes enclose the marker's text and leave the channel name outside. The shown
    // text also has codes around the time column, so each marker is searched for rather than the
    // whole output compared.
    EXPECT_NE(out.shown.find("yy \x1b[1;33m" + overflow + "\x1b[0m\n"), std::string::npos)
        << out.shown;
    EXPECT_NE(out.shown.find("yy \x1b[1;33m" + dropped3 + "\x1b[0m\n"), std::string::npos)
        << out.shown;
  }
  {
    tools::ViewOptions options;
    options.format = OutputFormat::kJson;
    tools::Printer printer(options, {"x", "yy"}, false, kStart);
    // One arrival makes three objects: the dropped blocks with their count, the overflow without
    // one, then the message itself.
    Printed out = PrintAll(printer, {At(1, "torn", 2s, true, 3)});
    const std::string head = "{\"time\":\"2024-05-01T12:34:56.789Z\",\"channel\":\"yy\"";
    // Begins with the quote that closes the marker's "message", so it fits directly behind the
    // marker's text.
    const std::string warning = "\",\"level\":\"warning\"}\n";
    EXPECT_EQ(out.shown, head + ",\"lost\":true,\"dropped_blocks\":3,\"message\":\"" + dropped3 +
                             warning + head + ",\"lost\":true,\"message\":\"" + overflow + warning +
                             head +
                             ",\"text\":\"torn\",\"message\":\"torn\",\"level\":\"info\"}\n");
    // Dropped after the last block of the batch: at the time it is told.
    std::string shown;
    // There is no arrival to take a time from, so the time is that of the call. It differs from
    // run to run, hence the checks of just the start and the end.
    printer.PrintDropped(0, 1, &shown, nullptr);
    EXPECT_EQ(shown.rfind("{\"time\":\"", 0), 0u) << shown;
    EXPECT_TRUE(
        EndsWith(shown, "Z\",\"channel\":\"x\",\"lost\":true,\"dropped_blocks\":1,\"message\":\"" +
                            dropped1 + warning))
        << shown;
  }
  // Text without a time column is the same on each run, so here the whole marker line can be
  // compared. "x" is padded to the width of "yy".
  tools::ViewOptions options;
  tools::Printer printer(options, {"x", "yy"}, false, kStart);
  printer.ShowChannelColumn({true, true});
  std::string shown;
  printer.PrintDropped(0, 1, &shown, nullptr);
  EXPECT_EQ(shown, "x  " + dropped1 + "\n");
}

// A datagram socket in a folder of the test's own, for the syslog sink.
class LogSocket {
 public:
  // Any step that fails leaves `fd_` empty, which ok() reports; the test has to check it before
  // using the path.
  LogSocket() {
    std::string folder = testing::TempDir() + "ravelin-printer-XXXXXX";
    // mkdtemp() writes the chosen name over the X's in place, so `folder` holds the real path only
    // after this call.
    if (::mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    path_ = folder_ + "/log";
    // A datagram socket keeps message boundaries, so each recv() in Next() yields exactly one log
    // message.
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays NUL-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) fd_.reset();
  }
  // The socket file goes first, because rmdir() removes only an empty folder.
  ~LogSocket() {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  bool ok() const { return static_cast<bool>(fd_); }
  const std::string& path() const { return path_; }
  // The next message, waiting at most a few seconds; empty when none came.
  std::string Next() {
    // Without the limit, a message that never comes would block recv() until the watchdog ends the
    // whole test.
    struct timeval limit = {10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[9000];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    // A timeout or an error gives an empty string, so the caller's comparison fails with a
    // readable message.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string folder_, path_;
  tools::UniqueFd fd_;
};

// Routed to the log, messages and markers leave the shown lines; the
// --output copy keeps its lines.
TEST_F(PrinterTest, SyslogTakesMessagesAndMarkers) {
  ravelin::test::Watchdog dog(60s);
  LogSocket log;
  ASSERT_TRUE(log.ok()) << std::strerror(errno);
  // One sink serves both passes. Each printer is handed a pointer to it, so it is declared outside
  // the loop and outlives them.
  tools::SyslogSink sink;
  ASSERT_EQ(sink.Connect(log.path(), 8 /* user */, ravelin::tools::Severity::kErr), "");
  for (bool with_copy : {false, true}) {
    SCOPED_TRACE(with_copy ? "with --output" : "without --output");
    tools::ViewOptions options;
    tools::Printer printer(options, {"app"}, false, kStart);
    printer.RouteToLog(&sink);
    std::string shown, plain;
    // Two messages are counted although nothing is shown; the loss marker sent ahead of them takes
    // none of the room.
    EXPECT_EQ(printer.Print(At(0, "warning: low\0hello"s, 1s, true), 1000, &shown,
                            with_copy ? &plain : nullptr),
              2);
    EXPECT_EQ(shown, "");
    EXPECT_EQ(plain,
              with_copy ? "--- lost: the channel overflowed ---\nwarning: low\nhello\n" : "");
    // user.warning for the marker and the claim, user.info for the rest.
    const std::string marker = log.Next(), warning = log.Next(), hello = log.Next();
    // The number is facility plus severity: 8 + 4 (warning) = 12, and 8 + 6 (info) = 14. Start and
    // end are checked apart because what lies between them, such as the time, varies.
    EXPECT_EQ(marker.rfind("<12>", 0), 0u) << marker;
    EXPECT_TRUE(EndsWith(marker, " ravelin/app: --- lost: the channel overflowed ---")) << marker;
    EXPECT_EQ(warning.rfind("<12>", 0), 0u) << warning;
    EXPECT_TRUE(EndsWith(warning, " ravelin/app: warning: low")) << warning;
    EXPECT_EQ(hello.rfind("<14>", 0), 0u) << hello;
    EXPECT_TRUE(EndsWith(hello, " ravelin/app: hello")) << hello;
  }
  // The summary is read after closing, so that it covers the messages of both passes; empty means
  // that none was lost.
  sink.Close(5s);
  EXPECT_EQ(sink.LossSummary(), "");
}

}  // namespace
