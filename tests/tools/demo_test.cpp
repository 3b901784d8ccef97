// The demo on "DebugOutput", as scripts/demo.sh shows it, watched by a
// real viewer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "support/cli_runner.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;
using testing::MatchesRegex;

const char* const kDemo = RAVELIN_DEMO_PATH;

// "DebugOutput" is shared by every process of the user, other test runs on
// the machine included.  Attaches a viewer that shows the demo's messages and
// proves to be the channel's listener by receiving a marker; null when some
// other viewer keeps the channel the whole time.
std::unique_ptr<Tool> AttachDebugOutputViewer(CTraceObject* holder, std::string* marker_out) {
  const std::string marker = UniqueName("marker");
  *marker_out = marker;
  auto busy = [] {
    ravelin::ChannelInfo info;
    return FindChannel("DebugOutput", &info) && info.listener_alive;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!WaitUntil([&] { return !busy(); }, 30s)) return nullptr;
    auto viewer = std::make_unique<Tool>(std::vector<std::string>{
        "view", "--duration", "60", "--grep", "File: examples/demo/demo\\.cpp|^" + marker + "$"});
    // Held in the channel until our viewer drains it, unless another
    // listener takes it first.
    std::string record = marker + '\0';
    long written = 0;
    int wrapped = 0;
    EXPECT_EQ(holder->Write(record.data(), static_cast<long>(record.size()), &written, &wrapped), 0);
    if (viewer->ReadUntil([&](const std::string& s) { return s.find(marker + "\n") != std::string::npos; },
                          20s))
      return viewer;
    Result r = viewer->Finish();
    EXPECT_EQ(r.status, 69) << "only another viewer may keep ours out: " << r.err;
  }
  return nullptr;
}

TEST(DebugOutput, DemoMessagesComeFromTwoProcessesAndSeveralThreads) {
  if (!ravelin::test::OnPrivateShm())
    GTEST_SKIP() << "no private /dev/shm: " << ravelin::test::PrivateShmFailure();
  Watchdog dog(240s);
  CTraceObject holder("DebugOutput");
  std::string marker;
  auto viewer = AttachDebugOutputViewer(&holder, &marker);
  if (!viewer) GTEST_SKIP() << "another viewer on this machine keeps \"DebugOutput\"";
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
  EXPECT_TRUE(viewer->ReadUntil([&](const std::string& s) { return done_lines(s) == 6; }, 20s));
  ::kill(viewer->pid(), SIGINT);
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::map<std::string, std::set<std::string>> tids_of_pid;
  std::set<std::string> processes;
  // What the channel held before the marker is not the demo's.
  std::vector<std::string> lines = SplitLines(shown.out);
  auto after = std::find(lines.begin(), lines.end(), marker);
  ASSERT_NE(after, lines.end());
  lines.erase(lines.begin(), after + 1);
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

}  // namespace
