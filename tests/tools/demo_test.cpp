// The demo on "DebugOutput", as scripts/demo.sh shows it, watched by a
// real viewer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "support/cli_runner.h"
#include "support/private_shm.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;
using testing::MatchesRegex;

const char* const kDemo = RAVELIN_DEMO_PATH;

// The binary runs on a private /dev/shm, where nobody else traces: the
// viewer started here is the only listener "DebugOutput" meets.  A marker
// written before the demo starts proves it attached, and is the first thing
// it shows.
TEST(DebugOutput, DemoMessagesComeFromTwoProcessesAndSeveralThreads) {
  if (!ravelin::test::OnPrivateShm())
    GTEST_SKIP() << "no private /dev/shm: " << ravelin::test::PrivateShmFailure();
  Watchdog dog(240s);
  CTraceObject holder("DebugOutput");
  const std::string marker = UniqueName("marker");
  Tool viewer(
      {"view", "--duration", "60", "--grep", "File: examples/demo/demo\\.cpp|^" + marker + "$"});
  // Held in the channel until the viewer drains it.
  std::string record = marker + '\0';
  long written = 0;
  int wrapped = 0;
  ASSERT_EQ(holder.Write(record.data(), static_cast<long>(record.size()), &written, &wrapped), 0);
  ASSERT_TRUE(viewer.ReadUntil(
      [&](const std::string& s) { return s.find(marker + "\n") != std::string::npos; }, 20s))
      << "the viewer did not show the marker";
  Tool demo({"1.5"}, {}, kDemo);
  const pid_t first_process = demo.pid();
  Result ran = demo.Finish(30s);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Each of the six workers says when it is done; then everything is in.
  auto done_lines = [](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = s.find("done after", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(viewer.ReadUntil([&](const std::string& s) { return done_lines(s) == 6; }, 20s));
  ::kill(viewer.pid(), SIGINT);
  Result shown = viewer.Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::map<std::string, std::set<std::string>> tids_of_pid;
  std::set<std::string> processes;
  std::vector<std::string> lines = SplitLines(shown.out);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.front(), marker);
  lines.erase(lines.begin());
  for (const std::string& l : lines) {
    ASSERT_THAT(l, MatchesRegex("Time: [0-9]+ Delta: [0-9]+ Pid: [0-9]+ Tid: [0-9]+ "
                                "File: examples/demo/demo\\.cpp Line: [0-9]+ [A-Za-z]+ process.*"));
    // Words: "Time:" t "Delta:" d "Pid:" pid "Tid:" tid "File:" f "Line:" n word "process"...
    std::istringstream words(l);
    std::vector<std::string> w;
    for (std::string word; w.size() < 13 && words >> word;) w.push_back(word);
    ASSERT_EQ(w.size(), 13u) << l;
    tids_of_pid[w[5]].insert(w[7]);
    processes.insert(w[12]);
  }
  EXPECT_EQ(processes.size(), 2u);
  ASSERT_EQ(tids_of_pid.size(), 2u) << shown.out;
  EXPECT_EQ(tids_of_pid.count(std::to_string(first_process)), 1u);
  // The main thread and three workers in each process.
  for (const auto& [pid, tids] : tids_of_pid) EXPECT_EQ(tids.size(), 4u) << "pid " << pid;
}

// The first half of scripts/demo.sh: a collector on a store of its own
// keeps what a demo run wrote, and once both of the demo's processes have
// ended, `view -n` reads their last lines from the store.
TEST(DebugOutput, TheDemosLinesAreReadFromTheStoreAfterItEnded) {
  if (!ravelin::test::OnPrivateShm())
    GTEST_SKIP() << "no private /dev/shm: " << ravelin::test::PrivateShmFailure();
  Watchdog dog(240s);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string store = dir.File("capture.sqlite");
  Tool collector({"capture", "--store", store, "DebugOutput"});
  ASSERT_TRUE(WaitAttached("DebugOutput"));
  Result ran = Tool({"1.5"}, {}, kDemo).Finish(30s);
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The last eight: the six workers' "done after" lines are among them.
  std::vector<std::string> lines;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    Result shown =
        RunTool({"view", "--store", store, "-n", "8", "--no-follow", "--duration", "60"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    lines = SplitLines(shown.out);
    std::size_t done = 0;
    for (const std::string& l : lines) done += l.find("done after") != std::string::npos;
    if (done == 6) break;
  }
  ASSERT_EQ(lines.size(), 8u);
  std::set<std::string> processes;
  for (const std::string& l : lines) {
    EXPECT_THAT(l, MatchesRegex("Time: [0-9]+ Delta: [0-9]+ Pid: [0-9]+ Tid: [0-9]+ "
                                "File: examples/demo/demo\\.cpp Line: [0-9]+ [a-z]+ process.*"));
    processes.insert(l.substr(l.find(" process") - 6, 6));
  }
  EXPECT_EQ(processes, (std::set<std::string>{" first", "second"}));
  ::kill(collector.pid(), SIGTERM);
  EXPECT_EQ(collector.Finish().status, 0);
}

}  // namespace
