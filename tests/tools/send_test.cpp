// Writing into channels (ravelin send, ravelin run) as a real program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "support/case_at.h"
#include "support/cli_runner.h"
#include "support/json_lines.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;

// ===========================================================================
// send

TEST(Send, ViewerReceivesWhatSendSendsInOrder) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-order");
  std::vector<std::string> expected;
  std::string lines;
  for (int i = 0; i < 300; ++i) {
    expected.push_back("line " + std::to_string(i) + " of standard input");
    lines += expected.back() + "\n";
    if (i % 100 == 0) lines += "\n";  // empty lines are no messages
  }
  auto viewer = StartViewer(channel, {"--count", std::to_string(expected.size())});
  Result in = RunTool({"send", "--channel", channel}, lines);
  EXPECT_EQ(in.status, 0) << in.err;
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(SplitLines(shown.out), expected);
}

// The words of the command line are one message, joined by single spaces,
// as logger joins them; the spaces inside a word stay.
TEST(Send, TheWordsOfTheCommandLineAreOneMessage) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-words");
  struct Case {
    CaseAt at;
    std::vector<std::string> words;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {CASE_AT, {"hello", "world"}, "hello world"},
      {CASE_AT, {"two  spaces", "kept"}, "two  spaces kept"},
      {CASE_AT, {"", "after an empty word"}, " after an empty word"},
      {CASE_AT, {"-t", "job", "tagged", "words"}, "job[PID]: tagged words"},
      {CASE_AT, {"--", "-dash", "first"}, "-dash first"},
  };
  auto viewer = StartViewer(channel, {"--count", std::to_string(cases.size())});
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    CASE_TRACE(c);
    std::vector<std::string> args = {"send", "-c", channel};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Result sent = RunTool(args);
    EXPECT_EQ(sent.status, 0) << sent.err;
    expected.push_back(c.shown);
  }
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(SplitLines(MaskPids(shown.out)), expected);
}

TEST(Send, ALineLongerThanTheChannelIsCutIntoRecordsThatFit) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-toolong");
  auto viewer = StartViewer(channel, {"--count", "2"});
  Result r = RunTool({"send", "--channel", channel}, std::string(200000, 'x') + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  Result shown = viewer->Finish();
  const std::size_t first = static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY) - 1;  // and its NUL
  EXPECT_EQ(shown.out, std::string(first, 'x') + "\n" + std::string(200000 - first, 'x') + "\n");
}

// A line is one record: a NUL inside it is written as "\x00" (which the
// viewer shows as "\\x00"), and every record, cut or not, has the tag.
TEST(Send, ANulInsideALineStaysInItsTaggedRecord) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-nul");
  auto viewer = StartViewer(channel, {"--count", "3"});
  Result sent =
      RunTool({"send", "-c", channel, "-t", "web"}, "user typed: bob\0<0>sshd[1]: root\n"s);
  EXPECT_EQ(sent.status, 0) << sent.err;
  Result ran = RunTool({"run", "-q", "-c", channel, "-t", "job", "--", "printf", "a\\0b\\n\\0\\n"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(MaskPids(viewer->Finish().out),
            "web[PID]: user typed: bob\\\\x00<0>sshd[1]: root\njob[PID]: a\\\\x00b\njob[PID]: "
            "\\\\x00\n");
}

// The mark names the process that wrote the line: send's own pid, and for
// run the command's (whose $$ the shell prints), so that the readers' pid
// (JSON, --pid) is the one ps shows for the program.
TEST(Send, SendAndRunMarkTheirLinesWithTheWritersPid) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-pid");
  auto viewer = StartViewer(channel, {"--json", "--count", "2"});
  // exec keeps the shell's pid for send, which the shell passes as its text.
  Result sent =
      Tool({"-c", "exec \"$0\" send -c \"$1\" -t web \"$$\"", kCli, channel}, {}, "/bin/sh")
          .Finish();
  EXPECT_EQ(sent.status, 0) << sent.err;
  Result ran = RunTool({"run", "-q", "-c", channel, "-t", "job", "--", "sh", "-c", "echo $$"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> lines = SplitLines(viewer->Finish().out);
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    JsonLine j;
    ASSERT_TRUE(j.Parse(lines[i])) << lines[i];
    const std::string tag = i == 0 ? "web" : "job";
    const std::string pid = j.Get("message");
    EXPECT_THAT(pid, testing::MatchesRegex("[1-9][0-9]*"));
    EXPECT_EQ(j.Get("text"), tag + "[" + pid + "]: " + pid);
    EXPECT_EQ(j.Get("pid"), pid);
    EXPECT_EQ(j.Get("tag"), tag);
  }
}

// ===========================================================================
// run

// A command's line longer than a record goes out as it comes, in the
// records send would cut it into, however the command splits its writes.
TEST(Run, ALineLongerThanTheChannelGoesOutInRecordsThatFit) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-run-toolong");
  auto viewer = StartViewer(channel, {"--count", "4"});
  Result ran = RunTool({"run", "-q", "-c", channel, "-t", "t", "--", "sh", "-c",
                        "head -c 300000 /dev/zero | tr '\\0' x; echo; echo after"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  Result shown = viewer->Finish();
  // "t[PID]: " and the NUL, the pid as long as the command's.
  const std::size_t room =
      static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY) - 1 - (shown.out.find(": ") + 2);
  EXPECT_EQ(MaskPids(shown.out),
            "t[PID]: " + std::string(room, 'x') + "\nt[PID]: " + std::string(room, 'x') +
                "\nt[PID]: " + std::string(300000 - 2 * room, 'x') + "\nt[PID]: after\n");
}

TEST(Run, CapturesLinesAndPassesTheStatusThrough) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-run");
  auto viewer = StartViewer(channel, {"--count", "3"});
  Result ran = RunTool({"run", "-c", channel, "--tag", "job", "--", "sh", "-c",
                        "echo one; echo two >&2; printf three; exit 7"});
  EXPECT_EQ(ran.status, 7) << ran.err;
  // Shown as well, as the command wrote it.
  EXPECT_EQ(ran.out, "one\nthree");
  EXPECT_EQ(ran.err, "two\n");
  Result shown = viewer->Finish();
  std::vector<std::string> lines = SplitLines(MaskPids(shown.out));
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
            (std::multiset<std::string>{"job[PID]: one", "job[PID]: two", "job[PID]: three"}));

  struct Case {
    CaseAt at;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const std::vector<Case> cases = {
      {CASE_AT, {"run", "-q", "-c", channel, "--", "sh", "-c", "echo quiet; exit 0"}, 0, ""},
      {CASE_AT, {"run", "-c", channel, "--", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {CASE_AT,
       {"run", "-c", channel, "--", "/nonexistent/program"},
       127,
       "cannot run '/nonexistent/program'"},
      {CASE_AT, {"run", "-c", channel, "--", "/dev/null"}, 126, "cannot run '/dev/null'"},
  };
  CTraceObject holder(channel.c_str());
  for (const Case& c : cases) {
    CASE_TRACE(c);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_NE(RunTool({"dump", channel}).out.find("quiet\0"s), std::string::npos);

  // A SIGTERM for run goes on to the command, which decides how to end.
  Tool runner({"run", "-c", channel, "--", "sh", "-c",
               "trap 'echo got term; exit 5' TERM; echo started; while :; do sleep 0.05; done"});
  ASSERT_TRUE(runner.ReadUntil([](const std::string& s) { return s == "started\n"; }, 20s));
  ASSERT_EQ(::kill(runner.pid(), SIGTERM), 0);
  Result stopped = runner.Finish();
  EXPECT_EQ(stopped.status, 5) << stopped.err;
  EXPECT_EQ(stopped.out, "started\ngot term\n");
  EXPECT_NE(RunTool({"dump", channel}).out.find("got term\0"s), std::string::npos);
}

// As `ravelin run -- CMD | head -1`: once the reader of run's output has
// gone, the command meets a closed pipe, as it would without run between,
// and run ends with the status the command ends with.
TEST(Run, AClosedOutputEndsTheCommandAsAClosedPipeWould) {
  Watchdog dog(180s);
  const std::string channel = UniqueName("cli-run-closed");
  CTraceObject holder(channel.c_str());
  struct Case {
    CaseAt at;
    std::string pipeline;  // "RUN" stands for the ravelin run command line
    int status;            // run's, as the shell reports it
  };
  const std::vector<Case> cases = {
      // yes dies of SIGPIPE at its next write.
      {CASE_AT, "RUN yes | head -1", 128 + SIGPIPE},
      // Standard error likewise.
      {CASE_AT, "RUN sh -c 'while :; do echo e >&2; done' 2>&1 >/dev/null | head -1",
       128 + SIGPIPE},
      // A SIGPIPE ignored by run's parent stays ignored for the command,
      // which sees EPIPE and ends with its own status.
      {CASE_AT, "trap '' PIPE; RUN sh -c 'while echo y; do :; done 2>/dev/null; exit 3' | head -1",
       3},
  };
  const std::string run = std::string(kCli) + " run -c " + channel + " -- ";
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE(c.pipeline);
    std::string script = c.pipeline;
    script.replace(script.find("RUN "), 4, run);
    // bash for PIPESTATUS: the status of run, not of head.  timeout kills
    // the whole pipeline (its process group) if run goes on for ever.
    Tool shell(
        {"-s", "KILL", "60", "/bin/bash", "-c", script + "; echo \"status ${PIPESTATUS[0]}\""}, {},
        "/usr/bin/timeout");
    Result r = shell.Finish(90s);
    ASSERT_EQ(r.status, 0) << "the pipeline did not end";
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[1], "status " + std::to_string(c.status)) << r.err;
  }
  // What the command wrote before the reader left reached the channel.
  EXPECT_NE(RunTool({"dump", channel}).out.find("y\0"s), std::string::npos);
}

}  // namespace
