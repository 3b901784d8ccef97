// The daemon pattern: a process uses a channel, forks, and ends normally
// before, while or after its child first calls into the library.  The child
// maps what it inherited, so the channel must stay usable and visible for
// it: through the inherited object, a new object on the same name, and the
// debug functions.  Each case runs in a child with a /dev/shm of its own
// (the debug cases need "DebugOutput" to themselves), which is a child
// subreaper, so that the orphaned grandchildren come back to it.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/object_store.h"
#include "ravelin/ravelin.h"
#include "support/collectors.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
using namespace std::chrono_literals;

constexpr unsigned kMegabyte = 1024;

// Which party calls into the library first after the fork.
enum class Order { kChildFirst, kParentFirst, kRace };
// What the child writes through.
enum class Via { kInherited, kNewObject, kDebugPrint };
// How the child comes to outlive its parent.
enum class How { kFork, kDaemon, kDoubleFork };

struct DaemonCase {
  Order order;
  Via via;
  How how;
  bool listener_first;  // the listener starts before the parent's exit
};

const char* OrderName(Order o) {
  return o == Order::kChildFirst    ? "child-first"
         : o == Order::kParentFirst ? "parent-first"
                                    : "race";
}
const char* ViaName(Via v) {
  return v == Via::kInherited ? "inherited" : v == Via::kNewObject ? "new-object" : "debug-print";
}
const char* HowName(How h) {
  return h == How::kFork ? "fork" : h == How::kDaemon ? "daemon" : "double-fork";
}

Collector g_got;
long Collect(char* p, long n) {
  g_got.Add(p, n);
  return 0;
}

// Writes `text` as one NUL-terminated record; 0 on success.
long Put(Via via, CTraceObject* inherited, const char* name, const char* text) {
  if (via == Via::kDebugPrint) return _DebugPrint("%s", text);
  std::unique_ptr<CTraceObject> fresh;
  CTraceObject* t = inherited;
  if (via == Via::kNewObject) {
    fresh = std::make_unique<CTraceObject>(name);
    t = fresh.get();
  }
  long written = 0;
  int wrapped = 0;
  std::string record(text);
  record.push_back('\0');
  const long rc = t->Write(record.data(), static_cast<long>(record.size()), &written, &wrapped);
  return rc != 0 ? rc : written == static_cast<long>(record.size()) ? 0 : -1;
}

// Ends the process as a program does that returns from main: static
// destructors and exit handlers run.
[[noreturn]] void EndNormally(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

// The child's part: two records, the first one either before the parent is
// told to go (kChildFirst), after it went (kParentFirst) or while it goes.
// It stays until the listener runs: the last holder to end takes the
// channel with it, records and all.
[[noreturn]] void RunChild(const DaemonCase& c, CTraceObject* inherited, const char* name,
                           Gate& child_called, Gate& parent_gone, Gate& listening) {
  int failures = 0;
  if (c.order == Order::kParentFirst && !parent_gone.Wait()) EndNormally(10);
  failures += Put(c.via, inherited, name, "child-1") != 0;
  if (c.order == Order::kChildFirst) child_called.Open();
  if (c.order != Order::kParentFirst && !parent_gone.Wait()) EndNormally(11);
  failures += Put(c.via, inherited, name, "child-2") != 0;
  if (!listening.Wait()) EndNormally(12);
  EndNormally(failures);
}

// Reaps every child of this subreaper until none is left or the time runs
// out; the worst exit status seen (128 + n for signal n, -1 when hung).
int ReapAll(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int worst = 0;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r < 0) return worst;  // no child left
    if (r == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) worst = code;
  }
}

Report RunCase(const DaemonCase& c) {
  Report report;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "cannot become a subreaper";
  const char* name = c.via == Via::kDebugPrint ? "DebugOutput" : "daemon-channel";
  _SetDebugOptions(0);  // the bare text, in this process and every child
  std::unique_ptr<CTraceObject> listener;
  auto listen = [&] { listener = std::make_unique<CTraceObject>(name, 1, 0, &Collect); };
  if (c.listener_first) listen();
  Gate child_called, parent_gone, listening;
  const pid_t parent = ::fork();
  if (parent == 0) {
    listener.release();  // the listener's thread stays with the test process
    CTraceObject t(name);
    if (Put(c.via, &t, name, "parent") != 0) EndNormally(20);
    if (c.how == How::kDaemon) {
      // daemon(3) ends the calling process through _exit in its fork.
      if (::daemon(1, 1) != 0) EndNormally(21);
      RunChild(c, &t, name, child_called, parent_gone, listening);
    }
    const pid_t middle = ::fork();
    if (middle < 0) EndNormally(22);
    if (middle == 0) {
      if (c.how == How::kDoubleFork) {
        const pid_t child = ::fork();
        if (child < 0) EndNormally(23);
        if (child != 0) EndNormally(0);  // the middle process ends at once
      }
      RunChild(c, &t, name, child_called, parent_gone, listening);
    }
    if (c.how == How::kDoubleFork && ::waitpid(middle, nullptr, 0) != middle) EndNormally(24);
    if (c.order == Order::kChildFirst && !child_called.Wait()) EndNormally(25);
    EndNormally(0);
  }
  int status = -1;
  CASE_CHECK(parent > 0 && ::waitpid(parent, &status, 0) == parent);
  CASE_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CASE_CHECK(FileExists(name));  // the child still maps it
  parent_gone.Open();
  if (!c.listener_first) listen();
  listening.Open();
  long capacity = 0;
  CASE_CHECK(listener->Size(&capacity) == 0);
  // The parent's record stayed in the ring, whichever listener drains it.
  bool missing = false;
  for (const char* item : {"parent", "child-1", "child-2"}) {
    if (g_got.WaitForItem(item, 30s)) continue;
    report += std::string("missing record ") + item + "\n";
    missing = true;
  }
  if (missing) {
    // What the listener's region holds tells a lost region from a lost wake-up.
    char* text = nullptr;
    std::size_t length = 0;
    if (FILE* f = ::open_memstream(&text, &length)) {
      listener->Dump(f, nullptr);
      std::fclose(f);
      report += std::string(text, length);
      std::free(text);
    }
  }
  const int worst = ReapAll(30s);
  if (worst != 0) report += "a child of the case ended with " + std::to_string(worst) + "\n";
  return report;
}

class Daemon : public ::testing::TestWithParam<DaemonCase> {};

TEST_P(Daemon, TheChildKeepsTheChannelItInherited) {
  Watchdog dog(120s);
  EXPECT_IN_OWN_SHM(64 * kMegabyte, 100s, [] { return RunCase(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(
    Orderings, Daemon,
    ::testing::Values(DaemonCase{Order::kParentFirst, Via::kInherited, How::kFork, true},
                      DaemonCase{Order::kParentFirst, Via::kInherited, How::kFork, false},
                      DaemonCase{Order::kParentFirst, Via::kNewObject, How::kFork, true},
                      DaemonCase{Order::kParentFirst, Via::kDebugPrint, How::kFork, false},
                      DaemonCase{Order::kChildFirst, Via::kInherited, How::kFork, true},
                      DaemonCase{Order::kChildFirst, Via::kDebugPrint, How::kFork, false},
                      DaemonCase{Order::kRace, Via::kNewObject, How::kFork, false},
                      DaemonCase{Order::kRace, Via::kDebugPrint, How::kFork, true},
                      DaemonCase{Order::kParentFirst, Via::kDebugPrint, How::kDaemon, false},
                      DaemonCase{Order::kParentFirst, Via::kInherited, How::kDaemon, true},
                      DaemonCase{Order::kParentFirst, Via::kNewObject, How::kDoubleFork, false},
                      DaemonCase{Order::kParentFirst, Via::kDebugPrint, How::kDoubleFork, true},
                      DaemonCase{Order::kChildFirst, Via::kInherited, How::kDoubleFork, false}),
    [](const ::testing::TestParamInfo<DaemonCase>& param_info) {
      const DaemonCase& c = param_info.param;
      std::string n = std::string(OrderName(c.order)) + "_" + ViaName(c.via) + "_" +
                      HowName(c.how) + (c.listener_first ? "_listener_first" : "_listener_after");
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// A child that never calls in carries its parent's holds: the files stay
// while it lives, and go with its normal end, the last holder's.
TEST(Daemon, AChildThatNeverCallsInLeavesNothingBehindWhenItEnds) {
  Watchdog dog(120s);
  EXPECT_IN_OWN_SHM(64 * kMegabyte, 100s, [] {
    Report report;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Report("cannot become a subreaper");
    Gate parent_gone;
    const pid_t parent = ::fork();
    if (parent == 0) {
      CTraceObject t("never-calls-in");
      if (Put(Via::kInherited, &t, "never-calls-in", "parent") != 0) EndNormally(1);
      const pid_t child = ::fork();
      if (child == 0) EndNormally(parent_gone.Wait() ? 0 : 2);
      EndNormally(child > 0 ? 0 : 3);
    }
    int status = -1;
    CASE_CHECK(::waitpid(parent, &status, 0) == parent && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0);
    CASE_CHECK(FileExists("never-calls-in"));
    parent_gone.Open();
    CASE_CHECK(ReapAll(30s) == 0);
    CASE_CHECK(!FileExists("never-calls-in"));
    return report;
  });
}

}  // namespace
