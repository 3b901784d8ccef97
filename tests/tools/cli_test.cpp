// The command line of ravelin as a real program: help, version, usage
// errors and exit statuses, the channel option, bash completion.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "ravelin/version.h"
#include "support/cli_runner.h"
#include "support/json_lines.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;

TEST(Cli, HelpAndVersion) {
  Result version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find(RAVELIN_VERSION_STRING), std::string::npos) << version.out;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"view", "--help"}, {"send", "--help"}, {"dump", "--help"},
           {"clear", "--help"}, {"list", "--help"}, {"run", "--help"}}) {
    SCOPED_TRACE(args[0]);
    Result help = RunTool(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
  }
  EXPECT_NE(RunTool({"view", "--help"}).out.find("--highlight"), std::string::npos);
  // The footer names every exit status.
  const std::string footer = RunTool({"--help"}).out;
  for (const char* code : {"0 success", "1 a channel", "64 usage", "69 a channel", "73 the --output",
                           "74 reading input", "127 it is not found"})
    EXPECT_NE(footer.find(code), std::string::npos) << code << "\n" << footer;
}

TEST(Cli, UsageErrorsExit64) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-usage");
  const std::string too_long(300, 'n');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"view", "--bogus"},
      {"view", channel, "--count", "0"},
      {"view", channel, "-n", "many"},
      {"view", channel, "--duration", "-1"},
      {"view", channel, "--time", "weekly"},
      {"view", channel, "--color", "sometimes"},
      {"view", channel, "-o", "xml"},
      {"view", channel, "--json", "-o", "json"},
      {"view", channel, "--raw", "--grep", "x"},
      {"view", channel, "-g", "(unclosed"},
      {"view", channel, "--syslog=nosuch"},
      {"view", channel, "--syslog="},
      {"view", channel, "--syslog", "--syslog-max-priority", "severe"},
      {"view", channel, "--syslog-max-priority", "err"},  // without --syslog
      {"view", ""},
      {"view", "-c", ""},
      {"send", "--raw", "--channel", channel, "text"},
      {"send", "--raw", "--tag", "t", "-c", channel},
      {"send", "--tag", std::string(2000, 't'), "-c", channel, "x"},
      {"send", "--channel", "", "text"},
      {"run", "-c", channel},
      {"dump", channel, "extra"},
      {"dump", channel, "-c", channel},
      {"dump", ""},
      {"clear", "--stale", channel},
      {"list", "extra"},
      // A name too long for the channel folder, with the reason.
      {"view", too_long, "--duration", "5"},
      {"send", "--channel", too_long, "x"},
      {"run", "-c", too_long, "--", "true"},
      {"dump", too_long},
      {"clear", "-c", too_long},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "] ";
    SCOPED_TRACE(joined);
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 64);
    // Every message, CLI11's included, says who speaks.
    EXPECT_EQ(r.err.rfind("ravelin: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    if (std::find(args.begin(), args.end(), too_long) != args.end()) {
      EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("no process holds"), std::string::npos) << r.err;
    }
  }
  Result unknown = RunTool({"bogus", "x"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_EQ(unknown.err.rfind("ravelin: unknown subcommand 'bogus'", 0), 0u) << unknown.err;
  ravelin::ChannelInfo info;
  EXPECT_FALSE(FindChannel(channel, &info)) << "a usage error opened the channel";
}

TEST(Cli, ChannelOptionOnEverySubcommand) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-named");
  CTraceObject holder(channel.c_str());
  // send's words are always text: without -c they go to DebugOutput.
  {
    auto viewer = StartViewer("DebugOutput", {"--count", "2"});
    EXPECT_EQ(RunTool({"send", channel, "hello"}).status, 0);
    EXPECT_EQ(viewer->Finish().out, channel + "\nhello\n");
  }
  EXPECT_EQ(RunTool({"send", "-c", channel, "one", "two"}).status, 0);
  Result dumped = RunTool({"dump", "-c", channel});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("one\0two\0"s), std::string::npos);
  Result listed = RunTool({"list", "--json", "-c", channel});
  EXPECT_EQ(listed.status, 0);
  ASSERT_EQ(SplitLines(listed.out).size(), 1u) << listed.out;
  JsonLine row;
  ASSERT_TRUE(row.Parse(SplitLines(listed.out)[0]));
  EXPECT_EQ(row.Get("name"), channel);
  EXPECT_EQ(row.Get("bytes"), "8");
  EXPECT_EQ(RunTool({"clear", "-c", channel}).status, 0);
  EXPECT_NE(RunTool({"dump", channel}).out.find("m_lSize 0 \n"), std::string::npos);
  auto viewer = std::make_unique<Tool>(std::vector<std::string>{"view", "-c", channel, "-n", "1", "--duration", "60"});
  ASSERT_TRUE(WaitAttached(channel));
  EXPECT_EQ(RunTool({"send", "--tag", "job", "-c", channel, "three"}).status, 0);
  EXPECT_EQ(viewer->Finish().out, "job: three\n");
}

TEST(Cli, BashCompletionOffersSubcommandsOptionsAndChannels) {
  Watchdog dog(60s);
  const std::string channel = UniqueName("cli-complete");
  CTraceObject holder(channel.c_str());
  std::string bin = kCli;
  bin.erase(bin.rfind('/'));
  struct Case {
    const char* file;
    int line;
    std::string words;  // the command line so far; the last word is completed
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {AT, "ravelin cl", {"clear"}},
      {AT, "ravelin view --sys", {"--syslog", "--syslog-max-priority", "--syslog-socket", "--syslog="}},
      {AT, "ravelin view --syslog --syslog-max-priority w", {"warning"}},
      {AT, "ravelin view --time ", {"clock", "delta", "elapsed", "none"}},
      {AT, "ravelin clear --st", {"--stale"}},
      {AT, "ravelin send -c " + channel.substr(0, channel.size() - 2), {channel}},
      {AT, "ravelin view " + channel.substr(0, channel.size() - 2), {channel}},
      {AT, "ravelin view --syslog=loc", {"local0", "local1", "local2", "local3", "local4", "local5",
                                         "local6", "local7"}},
      {AT, "ravelin view --syslog = local", {"local0", "local1", "local2", "local3", "local4", "local5",
                                             "local6", "local7"}},
      {AT, "ravelin run -c x -- ravelin-no-such-progra", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line << " " << c.words);
    // The line as the words bash hands to a completion function.
    std::string script = "PATH='" + bin + "':$PATH; source '" RAVELIN_COMPLETION_PATH "' || exit 3; "
                         "COMP_WORDS=(" + c.words + (c.words.back() == ' ' ? "''" : "") + "); "
                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ravelin; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
    Tool shell({"--norc", "-c", script}, {}, "/bin/bash");
    Result r = shell.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> offered = SplitLines(r.out);
    offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
    std::vector<std::string> expected = c.offered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected) << r.out;
  }
  Tool loaded({"--norc", "-c", "source '" RAVELIN_COMPLETION_PATH "' && complete -p ravelin"}, {}, "/bin/bash");
  EXPECT_EQ(loaded.Finish().out, "complete -F _ravelin ravelin\n");
}

}  // namespace
