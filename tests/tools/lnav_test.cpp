// The lnav format for `ravelin view --json` (tools/lnav/ravelin.json), read
// by Debian's lnav: what a real viewer wrote, parsed into level, pid, tag,
// channel and message.  Skipped where lnav is missing.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli_runner.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace ravelin::test;

const char* const kLnav = "/usr/bin/lnav";
const char* const kFormat = RAVELIN_LNAV_FORMAT;

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

TEST(Lnav, TheFormatReadsLevelPidChannelAndMessageOfViewJson) {
  if (::access(kLnav, X_OK) != 0) GTEST_SKIP() << "no " << kLnav << " (apt-get install lnav)";
  Watchdog dog(120s);
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  const std::string channel = UniqueName("lnav");
  auto viewer = StartViewer(channel, {"--json", "--count", "3"});
  ASSERT_EQ(SendLines(channel, {"Time: 15 Delta: 8 Pid: 4711 Tid: 4713 File: a.cpp Line: 42 "
                                "error: disk full",
                                "plain words"})
                .status,
            0);
  ASSERT_EQ(RunTool({"send", "-c", channel, "-t", "web", "<4>low"}).status, 0);
  Result shown = viewer->Finish();
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string capture = home.File("capture.json");
  std::ofstream(capture) << shown.out;

  // lnav's own settings and installed formats go to a HOME of the test's.
  const std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME"};
  Result installed = Tool({"-i", kFormat}, env, kLnav).Finish(60s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  Result read = Tool({"-n", "-c",
                      ";SELECT log_level || '|' || ifnull(pid, '-') || '|' || ifnull(tag, '-') || "
                      "'|' || channel || '|' || message AS row FROM ravelin_json",
                      capture},
                     env, kLnav)
                    .Finish(60s);
  ASSERT_EQ(read.status, 0) << read.err;
  std::vector<std::string> rows;
  for (const std::string& line : SplitLines(read.out)) rows.push_back(Trimmed(line));
  ASSERT_EQ(rows.size(), 4u) << read.out << read.err;
  EXPECT_EQ(rows[0], "row");
  EXPECT_EQ(rows[1], "error|4711|-|" + channel + "|error: disk full");
  EXPECT_EQ(rows[2], "info|-|-|" + channel + "|plain words");
  // The pid of the mark is send's own.
  EXPECT_THAT(rows[3],
              testing::MatchesRegex("warning\\|[1-9][0-9]*\\|web\\|" + channel + "\\|low"));
}

}  // namespace
