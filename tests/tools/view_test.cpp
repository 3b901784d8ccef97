// The viewer (ravelin view) as a real program: what it shows, how, on a
// pipe and on a terminal; filters, several channels, loss, how it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "support/case_at.h"
#include "support/cli_runner.h"
#include "support/gate.h"
#include "support/json_lines.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "tools/escape.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;
using testing::MatchesRegex;
namespace tools = ravelin::tools;

// ===========================================================================
// What is shown

TEST(View, JsonLinesParseAndCarryTheExactText) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-json");
  const std::vector<std::string> texts = {
      "plain",
      "with \"quotes\" and \\ backslash",
      "tab\tand \x1b[31mred\x1b[0m",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "not utf-8 \xff\xfe here",
      "Time: 1520 Delta: 87 Pid: 4711 Tid: 4713 File: my parser.cpp Line: 42 parsed 12 items",
      "<3>disk gone",
      "Time: 1 Delta: 1 Pid: 1 Tid: 1 File: a.c Line: 1 warning: low",
  };
  // "message": the text without the prefix and the level mark; "level":
  // what it claims.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {texts[0], "info"},
      {texts[1], "info"},
      {texts[2], "info"},
      {texts[3], "info"},
      {"not utf-8 \xef\xbf\xbd\xef\xbf\xbd here", "info"},
      {"parsed 12 items", "info"},
      {"disk gone", "err"},
      {"warning: low", "warning"},
  };
  auto viewer = StartViewer(channel, {"-o", "json", "--time", "elapsed", "--count", "8"});
  Result sent = SendLines(channel, texts);
  EXPECT_EQ(sent.status, 0) << sent.err;
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::vector<std::string> lines = SplitLines(shown.out);
  ASSERT_EQ(lines.size(), texts.size()) << shown.out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    JsonLine j;
    ASSERT_TRUE(j.Parse(lines[i]));
    EXPECT_THAT(j.Get("time"),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
    EXPECT_EQ(j.Get("channel"), channel);
    EXPECT_GE(std::stod(j.Get("elapsed")), 0.0);
    EXPECT_EQ(j.Get("message"), messages[i].first);
    EXPECT_EQ(j.Get("level"), messages[i].second);
    if (tools::IsValidUtf8(texts[i])) {
      EXPECT_EQ(j.Get("text"), texts[i]);
      EXPECT_FALSE(j.Has("hex"));
    } else {
      EXPECT_EQ(j.Get("text"), "not utf-8 \xef\xbf\xbd\xef\xbf\xbd here");
      EXPECT_EQ(j.Get("hex"), tools::HexString(texts[i]));
    }
    // The debug prefix, when there is one, as members of its own; the text
    // stays whole.
    const bool prefixed = texts[i].rfind("Time: ", 0) == 0;
    EXPECT_EQ(j.Has("pid"), prefixed);
    if (texts[i].rfind("Time: 1520 ", 0) == 0) {
      EXPECT_EQ(j.Get("time_ms"), "1520");
      EXPECT_EQ(j.Get("delta_us"), "87");
      EXPECT_EQ(j.Get("pid"), "4711");
      EXPECT_EQ(j.Get("tid"), "4713");
      EXPECT_EQ(j.Get("file"), "my parser.cpp");
      EXPECT_EQ(j.Get("line"), "42");
    }
    EXPECT_FALSE(j.Has("lost"));
  }
}

// What a channel's ring holds when a viewer listens to it itself is its
// history: -n N shows the last N of it (those the filters keep), then what
// follows; --no-follow shows it and ends.  Options that only the collector's
// store can answer are refused before anything is drained: a time range,
// and --comm with --raw (a raw block holds the records of any writers).
TEST(View, WhatTheRingHoldsIsTheHistoryOfAChannelListenedToHere) {
  Watchdog dog(120s);
  struct Case {
    CaseAt at;
    std::vector<std::string> options;
    std::vector<std::string> shown;  // "four" is sent once the viewer has attached
  };
  const std::vector<Case> cases = {
      {CASE_AT, {"--no-follow"}, {"one", "two", "three"}},
      {CASE_AT, {"-n", "2", "--no-follow"}, {"two", "three"}},
      {CASE_AT, {"-n", "9", "--no-follow"}, {"one", "two", "three"}},
      {CASE_AT, {"-n", "0", "--no-follow"}, {}},
      {CASE_AT, {"-n", "1", "--grep", "o", "--no-follow"}, {"two"}},
      {CASE_AT, {"-n", "2", "--no-follow", "--json"}, {"two", "three"}},
      {CASE_AT, {"-n", "1", "--count", "2"}, {"three", "four"}},
      {CASE_AT, {"-n", "0", "--count", "1"}, {"four"}},
      {CASE_AT, {"--count", "4"}, {"one", "two", "three", "four"}},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    const std::string channel = UniqueName("view-ring-history");
    CTraceObject holder(channel.c_str());  // keeps the ring while nobody listens
    ASSERT_EQ(SendLines(channel, {"one", "two", "three"}).status, 0);
    std::vector<std::string> args = {"view", channel, "--duration", "60"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Tool viewer(args);
    if (std::find(c.options.begin(), c.options.end(), "--no-follow") == c.options.end()) {
      ASSERT_TRUE(WaitAttached(channel));
      ASSERT_EQ(SendLines(channel, {"four"}).status, 0);
    }
    Result r = viewer.Finish(60s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    if (std::find(c.options.begin(), c.options.end(), "--json") != c.options.end())
      for (std::string& line : lines) {
        JsonLine j;
        ASSERT_TRUE(j.Parse(line)) << line;
        line = j.Get("text");
      }
    EXPECT_EQ(lines, c.shown) << r.err;
  }

  const std::string channel = UniqueName("view-ring-refused");
  CTraceObject holder(channel.c_str());
  ASSERT_EQ(SendLines(channel, {"kept"}).status, 0);
  struct Refused {
    CaseAt at;
    std::vector<std::string> options;
    std::vector<std::string> told;
  };
  const std::vector<Refused> refused = {
      {CASE_AT,
       {"--since", "-1h"},
       {"--since picks the records the collector stored", "'" + channel + "' has no collector"}},
      {CASE_AT,
       {"--until", "-1min"},
       {"--until picks the records the collector stored", "'" + channel + "' has no collector"}},
      {CASE_AT,
       {"--raw", "--comm", "sh"},
       {"--comm picks records one by one, and --raw shows what channel '" + channel +
        "' holds as whole blocks"}},
      {CASE_AT, {"--raw", "--pid", "1"}, {"--pid picks records one by one"}},
      {CASE_AT, {"--raw", "-p", "warning"}, {"-p picks records one by one"}},
  };
  for (const Refused& c : refused) {
    CASE_TRACE(c);
    std::vector<std::string> args = {"view", channel, "--no-follow", "--duration", "60"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 64);
    for (const std::string& words : c.told)
      EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
  }
  ravelin::ChannelInfo info;
  ASSERT_TRUE(FindChannel(channel, &info));
  EXPECT_EQ(info.bytes_held, 5) << "a refused viewer drains nothing";
}

TEST(View, FiltersAndHighlight) {
  Watchdog dog(120s);
  struct Case {
    CaseAt at;
    std::vector<std::string> options;
    std::vector<std::string> sent;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {CASE_AT,
       {"--grep", "apple|pear", "--grep", "^cherry", "--exclude", "rotten", "--count", "3"},
       {"apple pie", "rotten apple", "banana", "a cherry", "pear", "rotten pear", "cherry tart"},
       {"apple pie", "pear", "cherry tart"}},
      // Perl syntax, short options, and -i for every expression.
      {CASE_AT,
       {"-g", "^\\d", "-i", "--exclude", "SKIP", "--count", "2"},
       {"d first", "1 one", "2 skip", "3 three"},
       {"1 one", "3 three"}},
      {CASE_AT,
       {"--highlight", "X", "-i", "--color", "always", "--count", "1"},
       {"axb"},
       {"a\x1b[1;31mx\x1b[0mb"}},
      // Filters see the bytes that were sent, not their escaped form.
      {CASE_AT,
       {"--grep", "\x1b", "--count", "1"},
       {"no escape", "an \x1b escape"},
       {"an \\x1b escape"}},
      {CASE_AT,
       {"--highlight", "b+", "--color", "always", "--count", "2"},
       {"abbbc", "none"},
       {"a\x1b[1;31mbbb\x1b[0mc", "none"}},
      {CASE_AT, {"--highlight", "b+", "--color", "never", "--count", "1"}, {"abbbc"}, {"abbbc"}},
      // Colour for a pipe only when asked for: auto gives none.
      {CASE_AT, {"--highlight", "b+", "--count", "1"}, {"abbbc"}, {"abbbc"}},
      // The level a message claims and the pid of its debug prefix, on a
      // channel the viewer listens to itself.
      {CASE_AT,
       {"-p", "warning", "--count", "2"},
       {"info: no", "<3>yes", "notice: no", "WARNING: yes"},
       {"<3>yes", "WARNING: yes"}},
      {CASE_AT,
       {"--pid", "4711", "--count", "1"},
       {"no prefix", "Time: 1 Delta: 1 Pid: 4712 Tid: 4712 File: a.c Line: 1 other",
        "Time: 1 Delta: 1 Pid: 4711 Tid: 4711 File: a.c Line: 1 this"},
       {"Time: 1 Delta: 1 Pid: 4711 Tid: 4711 File: a.c Line: 1 this"}},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    const std::string channel = UniqueName("cli-filter");
    auto viewer = StartViewer(channel, c.options);
    EXPECT_EQ(SendLines(channel, c.sent).status, 0);
    Result shown = viewer->Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(SplitLines(shown.out), c.shown);
  }
}

TEST(View, TimeColumns) {
  Watchdog dog(120s);
  struct Case {
    CaseAt at;
    const char* mode;
    std::string prefixed, plain;  // patterns for the two lines
  };
  const std::string clock = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
  const std::string prefix = "Time: 1520 Delta: 87 Pid: 4711 one";
  const std::vector<Case> cases = {
      {CASE_AT, "received", clock + prefix, clock + "two"},
      {CASE_AT, "clock", clock + prefix, clock + "two"},
      {CASE_AT, "elapsed", " *[0-9]+\\.[0-9]{3} " + prefix, " *[0-9]+\\.[0-9]{3} two"},
      {CASE_AT, "delta", "\\+ *[0-9]+\\.[0-9]{3} " + prefix, "\\+ *[0-9]+\\.[0-9]{3} two"},
      // The writer's own time, where the message carries one: the Time item
      // of its debug prefix, in seconds.
      {CASE_AT, "writer", "     1\\.520 " + prefix, "         - two"},
      {CASE_AT, "none", prefix, "two"},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    const std::string channel = UniqueName("cli-time");
    auto viewer = StartViewer(channel, {"--time", c.mode, "--count", "2"});
    EXPECT_EQ(SendLines(channel, {prefix, "two"}).status, 0);
    Result shown = viewer->Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::vector<std::string> lines = SplitLines(shown.out);
    ASSERT_EQ(lines.size(), 2u) << shown.out;
    EXPECT_THAT(lines[0], MatchesRegex(c.prefixed));
    EXPECT_THAT(lines[1], MatchesRegex(c.plain));
  }
}

TEST(View, RawBlocksAndRawSend) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-raw");
  {
    auto viewer = StartViewer(channel, {"--raw", "--json", "--count", "1"});
    Result sent = RunTool({"send", "--raw", "--channel", channel}, "a\0b\0\0c\n"s);
    EXPECT_EQ(sent.status, 0) << sent.err;
    Result shown = viewer->Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    JsonLine j;
    ASSERT_TRUE(j.Parse(SplitLines(shown.out).at(0))) << shown.out;
    EXPECT_EQ(j.Get("hex"),
              "610062000063"
              "0a");
    EXPECT_EQ(j.Get("length"), "7");
  }
  {
    auto viewer = StartViewer(channel, {"--raw", "--count", "1"});
    EXPECT_EQ(RunTool({"send", "--channel", channel, "Hi\x1b"}).status, 0);
    Result shown = viewer->Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "-- 4 bytes\n"
              "00000000  48 69 1b 00                                       |Hi..|\n");
  }
}

TEST(View, OutputFileGetsEveryShownLineWithoutColour) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-output");
  std::string path_template = testing::TempDir() + "ravelin-tools-test-XXXXXX";
  char* path = path_template.data();
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  ::close(fd);
  auto viewer = StartViewer(channel, {"--output", path, "--highlight", "o", "--color", "always",
                                      "--exclude", "skip", "--count", "2"});
  EXPECT_EQ(SendLines(channel, {"one", "skip me", "two\x1b"}).status, 0);
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "\x1b[1;31mo\x1b[0mne\ntw\x1b[1;31mo\x1b[0m\\x1b\n");
  std::string copy;
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char buf[256];
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  ::unlink(path);
  EXPECT_EQ(std::string(buf, n), "before\none\ntwo\\x1b\n");
}

// ===========================================================================
// Terminals

TEST(View, EscapeSequencesReachATerminalEscaped) {
  Watchdog dog(120s);
  const std::string hostile =
      "\x1b]0;owned\x07\x1b[2J\rfake\xc2\x9b"
      "31m\xe2\x80\xae\xff end";
  const std::string escaped =
      "\\x1b]0;owned\\x07\\x1b[2J\\rfake\\xc2\\x9b31m\\xe2\\x80\\xae\\xff end";
  struct Case {
    CaseAt at;
    std::vector<std::string> env;
    bool colour;  // our own highlight codes expected
  };
  const std::vector<Case> cases = {
      {CASE_AT, {"TERM=xterm", "NO_COLOR"}, true},
      {CASE_AT, {"TERM=xterm", "NO_COLOR=1"}, false},
      {CASE_AT, {"TERM=dumb", "NO_COLOR"}, false},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    const std::string channel = UniqueName("cli-tty");
    Result r = RunOnTerminal(
        {"view", channel, "--count", "1", "--duration", "60", "--highlight", "end"}, c.env, [&] {
          ASSERT_TRUE(WaitAttached(channel));
          EXPECT_EQ(RunTool({"send", "--channel", channel, hostile}).status, 0);
        });
    EXPECT_EQ(r.status, 0) << r.out;
    std::string expected = escaped;
    if (c.colour) expected.replace(expected.size() - 3, 3, "\x1b[1;31mend\x1b[0m");
    EXPECT_NE(r.out.find(expected + "\r\n"), std::string::npos) << tools::EscapeText(r.out);
    // Nothing of the message reached the terminal raw: no BEL, no CR of its
    // own, no C1 CSI, no override; ESC only in our colour codes.
    std::string rest = r.out;
    for (const char* ours : {"\x1b[1;31m", "\x1b[0m", "\r\n"})
      for (std::size_t at; (at = rest.find(ours)) != std::string::npos;)
        rest.erase(at, std::strlen(ours));
    for (const char* raw : {"\x1b", "\x07", "\r", "\xc2\x9b", "\xe2\x80\xae", "\xff"})
      EXPECT_EQ(rest.find(raw), std::string::npos) << tools::EscapeText(raw);
  }
}

TEST(View, SeveralChannelsOnATerminalWithInvisibleCharactersEscaped) {
  Watchdog dog(120s);
  const std::string a = UniqueName("cli-tty-a");
  const std::string b = UniqueName("cli-tty-bb");
  Result r = RunOnTerminal({"view", a, "-c", b, "--count", "2", "--duration", "60", "--color",
                            "always", "-i", "--highlight", "PLAIN"},
                           {"TERM=xterm"}, [&] {
                             ASSERT_TRUE(WaitAttached(a));
                             ASSERT_TRUE(WaitAttached(b));
                             // Zero-width space, right-to-left mark, byte order mark,
                             // Hangul filler, a non-character.
                             EXPECT_EQ(RunTool({"send", "-c", a,
                                                "x\xe2\x80\x8by\xe2\x80\x8f\xef\xbb\xbf"
                                                "\xe3\x85\xa4\xef\xbf\xbf"})
                                           .status,
                                       0);
                             ASSERT_TRUE(WaitUntil([&] {
                               ravelin::ChannelInfo info;
                               return FindChannel(a, &info) && info.bytes_held == 0;
                             }));
                             EXPECT_EQ(RunTool({"send", "-c", b, "plain"}).status, 0);
                           });
  EXPECT_EQ(r.status, 0) << tools::EscapeText(r.out);
  const std::string pad(b.size() - a.size(), ' ');
  EXPECT_NE(
      r.out.find(
          a + pad +
          " x\\xe2\\x80\\x8by\\xe2\\x80\\x8f\\xef\\xbb\\xbf\\xe3\\x85\\xa4\\xef\\xbf\\xbf\r\n" + b +
          " \x1b[1;31mplain\x1b[0m\r\n"),
      std::string::npos)
      << tools::EscapeText(r.out);
  for (const char* raw :
       {"\xe2\x80\x8b", "\xe2\x80\x8f", "\xef\xbb\xbf", "\xe3\x85\xa4", "\xef\xbf\xbf"})
    EXPECT_EQ(r.out.find(raw), std::string::npos) << tools::EscapeText(raw);
}

// ===========================================================================
// Several channels, several viewers

TEST(View, ASecondViewerIsRefusedWithTheReason) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-busy");
  auto first = StartViewer(channel, {});
  // A refused viewer looks for the collector's store; the tests' own.
  TempDir state;
  Result second =
      RunTool({"view", channel, "--duration", "5"}, "", {"XDG_STATE_HOME=" + state.path()});
  EXPECT_EQ(second.status, 69);
  // The library's reason, naming the first viewer's process.
  EXPECT_NE(second.err.find("cannot view channel '" + channel + "': channel \"" + channel +
                            "\" already has a listener: pid " + std::to_string(first->pid()) +
                            " (ravelin)\n"),
            std::string::npos)
      << second.err;
  // The first viewer is unharmed.
  EXPECT_EQ(RunTool({"send", "--channel", channel, "still here"}).status, 0);
  EXPECT_TRUE(first->ReadUntil([](const std::string& s) { return s == "still here\n"; }, 20s));
}

// ===========================================================================
// Channels the collector holds: read from its store

// A collector (ravelin capture) on its own channels, storing under a
// temporary XDG_STATE_HOME that the viewers get too, so that they find its
// store as a user's viewer finds the user's.
class Collected {
 public:
  explicit Collected(const std::vector<std::string>& channels) {
    const std::string folder = dir_.File("state/ravelin");
    EXPECT_EQ(::mkdir(dir_.File("state").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::vector<std::string> args = {"capture", "--store", folder + "/capture.sqlite"};
    for (const std::string& c : channels) args.insert(args.end(), {"-c", c});
    collector_ = std::make_unique<Tool>(args);
    for (const std::string& c : channels)
      EXPECT_TRUE(WaitAttached(c)) << "the collector did not take " << c;
  }
  std::vector<std::string> env() const { return {"XDG_STATE_HOME=" + dir_.File("state")}; }
  pid_t pid() const { return collector_->pid(); }

 private:
  TempDir dir_;
  std::unique_ptr<Tool> collector_;
};

// `view ARGS --no-follow` until it shows `count` lines (the collector
// commits within milliseconds, but not at once).
Result ViewStored(const Collected& c, std::vector<std::string> args, std::size_t count) {
  args.insert(args.begin(), "view");
  args.insert(args.end(), {"--no-follow", "--duration", "60"});
  Result r;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    r = RunTool(args, "", c.env());
    if (r.status != 0 || SplitLines(r.out).size() >= count) break;
  }
  return r;
}

TEST(View, AProgramThatEndedIsShownFromTheStoreByAnyViewerWithItsOwnOptions) {
  Watchdog dog(120s);
  const std::string a = UniqueName("view-stored"), b = UniqueName("view-stored-b");
  Collected collector({a, b});
  // Programs that write and end before any viewer starts.
  ASSERT_EQ(SendLines(a, {"one", "two", "three"}).status, 0);
  ASSERT_EQ(SendLines(b, {"bee"}).status, 0);

  // The last N, oldest first.
  Result r = ViewStored(collector, {a, "-n", "2"}, 2);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SplitLines(r.out), (std::vector<std::string>{"two", "three"})) << r.err;
  // Merged channels with their column, filters, JSON with the time the
  // collector received each.
  r = ViewStored(collector, {a, "-c", b, "-n", "10"}, 4);
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
  const std::size_t width = std::max(a.size(), b.size());
  const auto column = [&](const std::string& c) {
    return c + std::string(width - c.size(), ' ') + " ";
  };
  EXPECT_EQ(lines, (std::vector<std::string>{column(a) + "one", column(a) + "two",
                                             column(a) + "three", column(b) + "bee"}));
  r = ViewStored(collector, {a, "-n", "10", "--grep", "^t", "--exclude", "hree"}, 1);
  EXPECT_EQ(SplitLines(r.out), (std::vector<std::string>{"two"})) << r.err;
  r = ViewStored(collector, {a, "-n", "1", "--json"}, 1);
  lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  JsonLine j;
  ASSERT_TRUE(j.Parse(lines[0])) << lines[0];
  EXPECT_EQ(j.Get("text"), "three");
  EXPECT_EQ(j.Get("channel"), a);
  EXPECT_THAT(j.Get("time"), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));
}

TEST(View, HistoryOptionsPickTheStoredRecordsInTheQuery) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("view-history");
  Collected collector({channel});
  const std::string from4711 =
      "Time: 1 Delta: 1 Pid: 4711 Tid: 4711 File: a.c Line: 1 error: from 4711";
  const std::string from4712 = "Time: 2 Delta: 1 Pid: 4712 Tid: 4712 File: a.c Line: 2 from 4712";
  const std::vector<std::string> all = {from4711, from4712, "warning: plain", "plain info"};
  ASSERT_EQ(SendLines(channel, all).status, 0);
  ASSERT_EQ(SplitLines(ViewStored(collector, {channel, "-n", "10"}, 4).out), all);
  struct Case {
    ravelin::test::CaseAt at;
    std::vector<std::string> options;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {CASE_AT, {"-p", "warning"}, {from4711, "warning: plain"}},
      {CASE_AT, {"-p", "3"}, {from4711}},
      {CASE_AT, {"--pid", "4712"}, {from4712}},
      {CASE_AT, {"--pid", "4711", "--pid", "4712"}, {from4711, from4712}},
      {CASE_AT, {"-p", "err", "--pid", "4712"}, {}},
      {CASE_AT, {"--comm", "no-such-command"}, {}},
      // Without -n, what is stored and kept is shown whole.
      {CASE_AT, {"-p", "debug"}, all},
      // -n counts the records the filters keep.
      {CASE_AT, {"-n", "1", "--grep", "plain", "--exclude", "info"}, {"warning: plain"}},
      {CASE_AT, {"-n", "2", "--grep", "plain"}, {"warning: plain", "plain info"}},
      {CASE_AT, {"--since", "-1h"}, all},
      {CASE_AT, {"--since", "+1h"}, {}},
      {CASE_AT, {"--until", "-1h"}, {}},
      {CASE_AT, {"--since", "yesterday", "--until", "+1h"}, all},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    std::vector<std::string> args = {"view", channel, "--no-follow", "--duration", "60"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = RunTool(args, "", collector.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out), c.shown) << r.err;
  }
}

// The "TAG[PID]: " mark of send and run gives the stored records their pid,
// and their command name once the writer has ended (the tag).
TEST(View, TheMarkOfSendAndRunGivesStoredRecordsPidAndCommand) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("view-marked");
  Collected collector({channel});
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string gone = "gone[" + std::to_string(ended) + "]: from a writer that ended";
  ASSERT_EQ(SendLines(channel, {gone}).status, 0);
  Result ran = RunTool({"run", "-q", "-c", channel, "-t", "job", "--", "sh", "-c", "echo $$"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> all =
      SplitLines(ViewStored(collector, {channel, "-n", "9"}, 2).out);
  ASSERT_EQ(all.size(), 2u);
  const std::string job_pid = all[1].substr(all[1].rfind(' ') + 1);
  EXPECT_EQ(all[1], "job[" + job_pid + "]: " + job_pid);
  struct Case {
    ravelin::test::CaseAt at;
    std::vector<std::string> options;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {CASE_AT, {"--pid", std::to_string(ended)}, {gone}},
      {CASE_AT, {"--pid", job_pid}, {all[1]}},
      {CASE_AT, {"--comm", "gone"}, {gone}},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    std::vector<std::string> args = {"view", channel, "-n", "9", "--no-follow", "--duration", "60"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = RunTool(args, "", collector.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out), c.shown) << r.err;
  }
}

// A child process under a command name of its own (prctl) that writes
// into a channel each text it is given, as one record behind a debug
// prefix that names its pid.
class NamedWriter {
 public:
  NamedWriter(const std::string& channel, const std::string& name) {
    EXPECT_EQ(::pipe2(texts_, O_CLOEXEC), 0);
    pid_ = Spawn([this, channel, name] {
      ::close(texts_[1]);
      if (::prctl(PR_SET_NAME, name.c_str()) != 0) return 1;
      CTraceObject writer(channel.c_str());
      std::string text;
      char c;
      // Until the parent closes its end (or dies, and this child with it).
      while (::read(texts_[0], &c, 1) == 1) {
        if (c != '\n') {
          text += c;
          continue;
        }
        std::string record = Record(::getpid(), text);
        long written = 0;
        int wrapped = 0;
        if (writer.Write(record.data(), static_cast<long>(record.size() + 1), &written, &wrapped) !=
            0)
          return 2;
        if (!wrote_.Open()) return 3;
        text.clear();
      }
      return 0;
    });
    ::close(texts_[0]);
  }
  ~NamedWriter() {
    ::close(texts_[1]);
    EXPECT_EQ(WaitChild(pid_), 0);
  }
  NamedWriter(const NamedWriter&) = delete;
  NamedWriter& operator=(const NamedWriter&) = delete;

  pid_t pid() const { return pid_; }
  // Has the child write `text`; true once it has.
  bool Write(const std::string& text) {
    const std::string line = text + "\n";
    return ::write(texts_[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
           wrote_.Wait(30000);
  }
  // The record that Write(text) writes.
  std::string Record(const std::string& text) const { return Record(pid_, text); }

 private:
  static std::string Record(pid_t pid, const std::string& text) {
    const std::string p = std::to_string(pid);
    return "Time: 1 Delta: 1 Pid: " + p + " Tid: " + p + " File: w.c Line: 1 " + text;
  }

  int texts_[2] = {-1, -1};
  Gate wrote_;
  pid_t pid_ = -1;
};

// --comm picks records by the command name of their writer, history and
// live records alike: a stored record by the name the collector looked up
// as it arrived, else the tag of its mark; a record of a channel the viewer
// listens to itself by the name its pid has as the viewer shows it, so
// that one without a pid, or of a writer that ended, is not shown there.
TEST(View, CommPicksTheRecordsOfTheWritersOfThatName) {
  Watchdog dog(180s);
  const pid_t ended = Spawn([] { return 0; });
  ASSERT_EQ(WaitChild(ended), 0);
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored by the collector" : "listened to here");
    const std::string channel = UniqueName(stored ? "view-comm-stored" : "view-comm");
    CTraceObject holder(channel.c_str());  // keeps the ring while nobody listens
    std::unique_ptr<Collected> collector;
    if (stored) collector = std::make_unique<Collected>(std::vector<std::string>{channel});
    const std::vector<std::string> env = stored ? collector->env() : std::vector<std::string>{};
    NamedWriter alpha(channel, "rvview-alpha"), beta(channel, "rvview-beta");
    // The tag names alpha, the pid a process that ended.
    const std::string gone = "rvview-alpha[" + std::to_string(ended) + "]: ended";
    const std::string marked = "send[" + std::to_string(alpha.pid()) + "]: alpha's pid";
    const auto write_history = [&] {
      ASSERT_TRUE(alpha.Write("held alpha"));
      ASSERT_TRUE(beta.Write("held beta"));
      ASSERT_EQ(SendLines(channel, {"no pid", gone, marked}).status, 0);
    };
    write_history();
    std::vector<std::string> history = {alpha.Record("held alpha"), marked};
    if (stored) {
      history.insert(history.begin() + 1, gone);
      ASSERT_EQ(SplitLines(ViewStored(*collector, {channel, "-n", "9"}, 5).out).size(), 5u);
    }

    // The history alone, every message of it (the printer's filter).
    Result r = RunTool(
        {"view", channel, "--no-follow", "--comm", "rvview-alpha", "--duration", "60"}, "", env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out), history) << r.err;
    if (!stored) write_history();  // that viewer drained the ring

    // -n counts the records that --comm keeps, then what comes follows.
    Tool viewer({"view", channel, "-n", "2", "--comm", "rvview-alpha", "--comm", "rvview-other",
                 "--count", "3", "--duration", "60"},
                env);
    ASSERT_TRUE(viewer.ReadUntil(
        [&](const std::string& s) { return s.find(marked + "\n") != std::string::npos; }, 30s));
    ASSERT_TRUE(beta.Write("live beta"));
    ASSERT_TRUE(alpha.Write("live alpha"));
    r = viewer.Finish(60s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shown(history.end() - 2, history.end());
    shown.push_back(alpha.Record("live alpha"));
    EXPECT_EQ(SplitLines(r.out), shown) << r.err;
  }
}

TEST(View, ThreeViewersAtOnceEachGetEveryLiveRecord) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("view-three");
  Collected collector({channel});
  ASSERT_EQ(SendLines(channel, {"before"}).status, 0);
  std::vector<std::unique_ptr<Tool>> viewers;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args = {"view",    channel, "-n",         "1",
                                     "--count", "4",     "--duration", "60"};
    if (i == 2) args.push_back("--json");
    viewers.push_back(std::make_unique<Tool>(args, collector.env()));
  }
  // Each has shown the history, so it follows from there.
  for (auto& v : viewers)
    ASSERT_TRUE(v->ReadUntil(
        [](const std::string& s) { return s.find("before") != std::string::npos; }, 30s));
  ASSERT_EQ(SendLines(channel, {"live 1", "live 2", "live 3"}).status, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Result r = viewers[static_cast<std::size_t>(i)]->Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::string want = k == 0 ? "before" : "live " + std::to_string(k);
      if (i < 2) {
        EXPECT_EQ(lines[k], want);
      } else {
        JsonLine j;
        ASSERT_TRUE(j.Parse(lines[k])) << lines[k];
        EXPECT_EQ(j.Get("text"), want);
      }
    }
  }
}

TEST(View, SeveralChannelsMergeIntoOneStream) {
  Watchdog dog(120s);
  const std::string a = UniqueName("cli-multi-a");
  const std::string b = UniqueName("cli-multi-bbb");
  const std::string busy = UniqueName("cli-multi-busy");
  auto other = StartViewer(busy, {});
  CTraceObject holder(a.c_str());
  // Held before the view starts: every channel shows what it holds at once.
  ASSERT_EQ(RunTool({"send", "-c", a, "held in a"}).status, 0);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"view",       a,   busy, "-c", b, "--count", json ? "2" : "3",
                                     "--duration", "60"};
    if (json) args.push_back("--json");
    Tool viewer(args);
    ASSERT_TRUE(WaitAttached(a));
    ASSERT_TRUE(WaitAttached(b));
    EXPECT_EQ(RunTool({"send", "-c", b, "to b"}).status, 0);
    if (!json) {
      EXPECT_TRUE(viewer.ReadUntil(
          [](const std::string& s) { return s.find("to b") != std::string::npos; }, 20s));
      EXPECT_EQ(RunTool({"send", "-c", a, "to a"}).status, 0);
    } else {
      EXPECT_EQ(RunTool({"send", "-c", a, "to a"}).status, 0);
    }
    Result r = viewer.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // The busy channel is reported by name, and the others go on.
    EXPECT_NE(r.err.find("'" + busy + "': channel \"" + busy + "\" already has a listener: pid " +
                         std::to_string(other->pid()) + " (ravelin)"),
              std::string::npos)
        << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    if (!json) {
      const std::string pad(b.size() - a.size(), ' ');
      EXPECT_EQ(lines,
                (std::vector<std::string>{a + pad + " held in a", b + " to b", a + pad + " to a"}));
    } else {
      std::multiset<std::string> seen;
      for (const std::string& line : lines) {
        JsonLine j;
        ASSERT_TRUE(j.Parse(line)) << line;
        seen.insert(j.Get("channel") + "|" + j.Get("text"));
      }
      EXPECT_EQ(seen, (std::multiset<std::string>{b + "|to b", a + "|to a"}));
    }
  }
}

// Every channel shows what it held before the view began, not only the
// first one opened, and goes on; the channels need no limit of their own.
TEST(View, ManyChannelsEachShowWhatTheyHeldAndWhatComes) {
  Watchdog dog(120s);
  constexpr int kChannels = 40;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<CTraceObject>> holders;
  std::vector<std::string> args = {"view",       "--json", "--count", std::to_string(kChannels + 1),
                                   "--duration", "60"};
  std::multiset<std::string> expected;
  for (int i = 0; i < kChannels; ++i) {
    names.push_back(UniqueName("cli-many-" + std::to_string(i)));
    holders.push_back(std::make_unique<CTraceObject>(names.back().c_str()));
    std::string record = "held " + std::to_string(i);
    long written = 0;
    int wrapped = 0;
    ASSERT_EQ(holders.back()->Write(record.data(), static_cast<long>(record.size() + 1), &written,
                                    &wrapped),
              0);
    if (i % 2 == 1) args.push_back("-c");
    args.push_back(names.back());
    expected.insert(names.back() + "|" + record);
  }
  Tool viewer(args);
  for (const std::string& name : names) ASSERT_TRUE(WaitAttached(name)) << name;
  EXPECT_EQ(RunTool({"send", "-c", names.back(), "live"}).status, 0);
  expected.insert(names.back() + "|live");
  Result r = viewer.Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  std::multiset<std::string> seen;
  for (const std::string& line : SplitLines(r.out)) {
    JsonLine j;
    ASSERT_TRUE(j.Parse(line)) << line;
    seen.insert(j.Get("channel") + "|" + j.Get("text"));
  }
  EXPECT_EQ(seen, expected);
}

// ===========================================================================
// Loss you can see

TEST(View, OverflowShowsAMarkerAndSendCountsTheOverwrites) {
  Watchdog dog(120s);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const std::string channel = UniqueName("cli-lost");
    auto viewer = StartViewer(
        channel, json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    // Settled in its loop (a process stopped inside an open would hold up
    // the next open for a while): it has shown a first message.
    EXPECT_EQ(RunTool({"send", "-c", channel, "ready"}).status, 0);
    ASSERT_TRUE(viewer->ReadUntil(
        [](const std::string& s) { return s.find('\n') != std::string::npos; }, 20s));
    // A stopped viewer drains nothing: 100000 lines overflow the channel.
    ASSERT_EQ(::kill(viewer->pid(), SIGSTOP), 0);
    std::string lines;
    for (int i = 0; i < 100000; ++i) lines += "line " + std::to_string(i) + "\n";
    Result sent = RunTool({"send", "-c", channel}, lines);
    EXPECT_EQ(sent.status, 0);
    EXPECT_NE(sent.err.find(" of 100000 writes to channel '" + channel + "' overwrote bytes"),
              std::string::npos)
        << sent.err;
    ASSERT_EQ(::kill(viewer->pid(), SIGCONT), 0);
    EXPECT_EQ(RunTool({"send", "-c", channel, "after"}).status, 0);
    EXPECT_TRUE(viewer->ReadUntil(
        [](const std::string& s) { return s.find("after") != std::string::npos; }, 30s));
    ::kill(viewer->pid(), SIGTERM);
    Result r = viewer->Finish();
    std::vector<std::string> shown = SplitLines(r.out);
    ASSERT_GE(shown.size(), 4u);
    shown.erase(shown.begin());  // "ready"
    if (!json) {
      // The marker comes first, before the torn oldest record.
      EXPECT_EQ(shown[0], "--- lost: the channel overflowed ---");
      EXPECT_EQ(shown.back(), "after");
      EXPECT_EQ(shown[shown.size() - 2], "line 99999");
    } else {
      JsonLine marker, last;
      ASSERT_TRUE(marker.Parse(shown[0])) << shown[0];
      EXPECT_EQ(marker.Get("lost"), "true");
      EXPECT_EQ(marker.Get("channel"), channel);
      EXPECT_FALSE(marker.Has("text"));
      ASSERT_TRUE(last.Parse(shown.back()));
      EXPECT_EQ(last.Get("text"), "after");
      EXPECT_FALSE(last.Has("lost"));
    }
  }
}

TEST(View, TheViewersOwnDropsAreMarkedInTheStream) {
  Watchdog dog(180s);
  const std::string channel = UniqueName("cli-drops");
  // Nobody reads the viewer's output: its queue (32 MiB) fills, and the
  // rest of 48 MB cannot be kept.
  auto viewer = StartViewer(channel, {});
  const std::string filler(110, 'f');
  std::string lines;
  for (int i = 0; i < 400000; ++i) lines += std::to_string(i) + " " + filler + "\n";
  Result sent = RunTool({"send", "-c", channel}, lines);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(RunTool({"send", "-c", channel, "the end"}).status, 0);
  ASSERT_EQ(::kill(viewer->pid(), SIGTERM), 0);
  Result r = viewer->Finish(120s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("drained blocks dropped: the output could not keep up"), std::string::npos)
      << r.err;
  std::vector<std::string> shown = SplitLines(r.out);
  std::size_t markers = 0, messages = 0;
  long last = -1;
  const auto marker =
      MatchesRegex("--- lost: [0-9]+ drained block.* the viewer could not keep up with ---");
  const auto numbered = MatchesRegex("[0-9]+ " + filler);
  for (const std::string& line : shown) {
    if (testing::Value(line, marker)) {
      ++markers;
      continue;
    }
    ++messages;
    if (line == "the end") continue;
    // What is shown is in order, and whole.
    ASSERT_THAT(line, numbered);
    EXPECT_GT(std::stol(line), last);
    last = std::stol(line);
  }
  EXPECT_GE(markers, 1u);
  EXPECT_LT(messages, 400001u);
  EXPECT_GT(messages, 200000u) << "the queue holds 32 MiB";
}

// ===========================================================================
// Ending

TEST(View, StopSignalsExitZeroAndClearTheReaderFlag) {
  Watchdog dog(120s);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string channel = UniqueName("cli-signal");
    CTraceObject writer(channel.c_str());  // the channel outlives the viewer
    auto viewer = StartViewer(channel, {});
    ASSERT_EQ(::kill(viewer->pid(), signal), 0);
    Result r = viewer->Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ravelin::ChannelInfo info;
    ASSERT_TRUE(FindChannel(channel, &info));
    EXPECT_FALSE(info.listener_alive);
    // A raised flag would make every writer that fills the channel pause.
    EXPECT_FALSE(info.reader_flag);
    // And a new viewer is welcome at once.
    auto next = StartViewer(channel, {"--count", "1"});
    EXPECT_EQ(RunTool({"send", "--channel", channel, "again"}).status, 0);
    EXPECT_EQ(next->Finish().out, "again\n");
  }
}

TEST(View, AViewerWhoseReaderLeavesEnds) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-head");
  // As `ravelin view | head -1`: the reader takes one line and goes away;
  // nothing more arrives, and the viewer still ends, quietly.
  auto viewer = StartViewer(channel, {});
  EXPECT_EQ(SendLines(channel, {"only", "lines"}).status, 0);
  EXPECT_TRUE(viewer->ReadUntil(
      [](const std::string& s) { return s.find('\n') != std::string::npos; }, 20s));
  viewer->CloseOutput();
  Result r = viewer->Finish(20s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  // The same through a shell pipeline; the viewer would run for a minute.
  Tool shell({"-c", std::string(kCli) + " view " + channel + " --duration 60 | head -1"}, {},
             "/bin/sh");
  ASSERT_TRUE(WaitAttached(channel));
  EXPECT_EQ(SendLines(channel, {"first", "second"}).status, 0);
  Result piped = shell.Finish(40s);
  EXPECT_EQ(piped.status, 0) << "the pipeline did not end";
  EXPECT_EQ(piped.out, "first\n");
}

TEST(View, AStopSignalShowsWhatIsQueuedFirst) {
  Watchdog dog(180s);
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string channel = UniqueName("cli-queued");
    // Nobody reads the viewer's output yet: its pipe fills, and what
    // arrives waits in its queue.
    auto viewer = StartViewer(channel, {});
    const int total = 150000;
    std::string lines;
    for (int i = 0; i < total; ++i) lines += "queued " + std::to_string(i) + "\n";
    Result sent = RunTool({"send", "-c", channel}, lines);
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(sent.err, "") << "the viewer kept up, so nothing was overwritten";
    // Everything sent has left the channel for the viewer's queue: the signal
    // must show it all, and only it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          ravelin::ChannelInfo info;
          return FindChannel(channel, &info) && info.bytes_held == 0;
        },
        30s));
    ASSERT_EQ(::kill(viewer->pid(), signal), 0);
    Result r = viewer->Finish(60s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shown = SplitLines(r.out);
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(total)) << r.err;
    for (int i = 0; i < total; i += 997) ASSERT_EQ(shown[i], "queued " + std::to_string(i));
    EXPECT_EQ(shown.back(), "queued " + std::to_string(total - 1));
  }
}

}  // namespace
