// The debug-print functions (debug/debug_print.cpp): the messages as they
// arrive in "DebugOutput", their items and options, the switch, Delta, the
// creation of the writer and the stopwatches, many threads, a forked child,
// and a stopped process that owns the channel mutex.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debug/debug_state.h"
#include "platform/named_mutex.h"
#include "ravelin/ravelin.h"
#include "support/case_at.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace ravelin::debug {
namespace {

using namespace ravelin::test;
using namespace std::chrono_literals;

int GetTid() { return static_cast<int>(::syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// Messages in "DebugOutput".  The binary runs on a private /dev/shm, so the
// channel is this test's alone: no viewer of the user drains it first and no
// other process prints into it.  Each test still looks only for the records
// that carry its own marker.

struct Drained {
  std::vector<std::string> strings;  // the NUL-terminated strings
  std::string unterminated;          // bytes after the last NUL
};

Drained DrainChannel(CTraceObject& reader, bool expect_whole = true) {
  std::vector<unsigned char> buffer(RAVELIN_CHANNEL_CAPACITY);
  long read = 0;
  int wrapped = 0;
  Drained out;
  EXPECT_EQ(reader.Read(buffer.data(), RAVELIN_CHANNEL_CAPACITY, &read, &wrapped), 0);
  if (expect_whole) {
    EXPECT_EQ(wrapped, 0) << "DebugOutput overflowed and records were lost";
  }
  std::size_t begin = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(read); ++i) {
    if (buffer[i] != 0) continue;
    out.strings.emplace_back(reinterpret_cast<const char*>(buffer.data()) + begin, i - begin);
    begin = i + 1;
  }
  out.unterminated.assign(reinterpret_cast<const char*>(buffer.data()) + begin, read - begin);
  return out;
}

class DebugOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPrivateShm()) GTEST_SKIP() << "no private /dev/shm: " << PrivateShmFailure();
    ASSERT_NE(reader_.m_pSharedMemory, nullptr);
    _DebugPrintOn();
    _SetDebugOptions(DBGOPT_ALL);
    DrainChannel(reader_, false);  // room for what this test writes
  }
  void TearDown() override {
    _DebugPrintOn();
    _SetDebugOptions(DBGOPT_ALL);
  }

  // Drains the channel and keeps this test's records.
  void Collect() {
    Drained d = DrainChannel(reader_);
    EXPECT_EQ(d.unterminated.find(marker_), std::string::npos) << "a record without its NUL";
    for (auto& s : d.strings)
      if (s.find(marker_) != std::string::npos) records_.push_back(std::move(s));
  }
  std::vector<std::string> Records() {
    Collect();
    return std::exchange(records_, {});
  }
  // The one record that holds `text`.
  std::string Only(const std::string& text) {
    std::string found;
    int count = 0;
    for (const auto& r : records_)
      if (r.find(text) != std::string::npos) {
        found = r;
        ++count;
      }
    EXPECT_EQ(count, 1) << "records holding " << text;
    return found;
  }

  CTraceObject reader_{kDebugChannel};
  const std::string marker_ = UniqueName("mark");
  std::vector<std::string> records_;
};

// Reads the numeric items named by `labels` from the front of a record,
// strictly: each label, a signed decimal, one blank.  `rest` receives what
// follows them.
struct Items {
  std::vector<long> values;
  std::string rest;
};

bool ParseItems(const std::string& record, std::initializer_list<const char*> labels,
                Items* items) {
  items->values.clear();
  const char* p = record.data();
  const char* const end = p + record.size();
  for (const char* label : labels) {
    const std::size_t n = std::strlen(label);
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, label, n) != 0) return false;
    p += n;
    long value = 0;
    const auto r = std::from_chars(p, end, value);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return false;
    items->values.push_back(value);
    p = r.ptr + 1;
  }
  items->rest.assign(p, end);
  return true;
}

const std::initializer_list<const char*> kNumericItems = {"Time: ", "Delta: ", "Pid: ", "Tid: "};

TEST_F(DebugOutput, EveryItemWithTheCallersIds) {
  ASSERT_EQ(_DebugPrintEx("C:\\work\\src\\parser.src", 42, "hello %s", marker_.c_str()), 0);
  const long macro_line = __LINE__ + 1;
  ASSERT_EQ(RAVELIN_DEBUG("macro %s", marker_.c_str()), 0);
  Collect();
  Items items;
  ASSERT_TRUE(ParseItems(Only("hello"), kNumericItems, &items)) << Only("hello");
  EXPECT_EQ(items.rest, "File: parser.src Line: 42 hello " + marker_);
  EXPECT_GE(items.values[0], 0);  // Time
  EXPECT_GE(items.values[1], 0);  // Delta
  EXPECT_EQ(items.values[2], ::getpid());
  EXPECT_EQ(items.values[3], GetTid());
  // The macro passes this file (no backslash in it: the whole path) and line.
  ASSERT_TRUE(ParseItems(Only("macro"), kNumericItems, &items));
  EXPECT_EQ(items.rest, "File: " + std::string(__FILE__) + " Line: " + std::to_string(macro_line) +
                            " macro " + marker_);
}

TEST_F(DebugOutput, OptionsAreStoredWholeAndOnlyTheItemBitsCount) {
  struct Case {
    CaseAt at;
    long set;
    std::int32_t stored;
    const char* prefix;  // null: the full prefix
  };
  const Case cases[] = {
      {CASE_AT, 0, 0, ""},
      {CASE_AT, 0x20, 0x20, ""},
      {CASE_AT, -1, -1, nullptr},
      {CASE_AT, static_cast<long>(INT32_MIN) | DBGOPT_LINE, INT32_MIN | DBGOPT_LINE, "Line: 7 "},
      {CASE_AT, -0x1F - 1, -0x20, ""},  // ...11100000
      {CASE_AT, 0x100000000L | DBGOPT_LINE, DBGOPT_LINE, "Line: 7 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    CASE_TRACE(c);
    _SetDebugOptions(c.set);
    EXPECT_EQ(g_lDebugOptions.load(), c.stored);
    const std::string text = "case" + std::to_string(n++) + " " + marker_;
    ASSERT_EQ(_DebugPrintEx("C:\\a\\b.src", 7, "%s", text.c_str()), 0);
    Collect();
    const std::string record = Only(text);
    if (c.prefix != nullptr) {
      EXPECT_EQ(record, c.prefix + text);
    } else {
      Items items;
      ASSERT_TRUE(ParseItems(record, kNumericItems, &items)) << record;
      EXPECT_EQ(items.rest, "File: b.src Line: 7 " + text);
    }
  }
  // _DebugPrint writes the text alone whatever the options.
  _SetDebugOptions(DBGOPT_ALL);
  ASSERT_EQ(_DebugPrint("plain %s", marker_.c_str()), 0);
  Collect();
  EXPECT_EQ(Only("plain"), "plain " + marker_);
}

TEST_F(DebugOutput, LongMessagesArriveAsOneRecordOf1024Bytes) {
  const std::string text = marker_ + std::string(3000, 'y');
  ASSERT_EQ(_DebugPrint("%s", text.c_str()), 0);
  _SetDebugOptions(DBGOPT_LINE);
  ASSERT_EQ(_DebugPrintEx("x", 5, "%s", text.c_str()), 0);
  // A prefix that needs more than 1022 bytes: its cut leaves no room for the
  // marker, so the record is found by its file name.
  const std::string path = "\\" + marker_ + std::string(2000, 'f');
  _SetDebugOptions(DBGOPT_FILE);
  ASSERT_EQ(_DebugPrintEx(path.c_str(), 5, "%s", text.c_str()), 0);
  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], text.substr(0, 1023));
  EXPECT_EQ(records[1], "Line: 5 " + text.substr(0, 1015));
  EXPECT_EQ(records[2], "File: " + path.substr(1, 1016) + text[0]);
}

TEST_F(DebugOutput, SwitchOnOffAndToggle) {
  auto arrives = [&](const std::string& tag) {
    const std::string text = tag + " " + marker_;
    EXPECT_EQ(_DebugPrint("%s", text.c_str()), 0);
    EXPECT_EQ(_DebugPrintEx("f", 1, "%s", text.c_str()), 0);
    int count = 0;
    for (const auto& r : Records()) count += r.find(text) != std::string::npos;
    EXPECT_TRUE(count == 0 || count == 2) << tag;
    return count == 2;
  };
  EXPECT_EQ(g_bDebugPrint.load(), 1);
  EXPECT_TRUE(arrives("on"));
  _DebugPrintOff();
  EXPECT_EQ(g_bDebugPrint.load(), 0);
  EXPECT_FALSE(arrives("off"));
  _DebugPrintToggle();
  EXPECT_EQ(g_bDebugPrint.load(), 1);
  EXPECT_TRUE(arrives("toggled on"));
  _DebugPrintToggle();
  EXPECT_EQ(g_bDebugPrint.load(), 0);
  EXPECT_FALSE(arrives("toggled off"));
  _DebugPrintOn();
  EXPECT_EQ(g_bDebugPrint.load(), 1);
  EXPECT_TRUE(arrives("on again"));
  _DebugPrintOn();
  EXPECT_EQ(g_bDebugPrint.load(), 1);
  // Any non-zero state toggles to 0.
  g_bDebugPrint.store(7);
  _DebugPrintToggle();
  EXPECT_EQ(g_bDebugPrint.load(), 0);
  g_bDebugPrint.store(-1);
  _DebugPrintToggle();
  EXPECT_EQ(g_bDebugPrint.load(), 0);
}

TEST_F(DebugOutput, DeltaCountsFromTheLastPrefixedMessageOnly) {
  _SetDebugOptions(DBGOPT_TIME);
  const auto print_ex = [&](const char* tag) {
    ASSERT_EQ(_DebugPrintEx("f", 1, "%s %s", tag, marker_.c_str()), 0);
  };
  print_ex("first");
  std::this_thread::sleep_for(250ms);
  ASSERT_EQ(_DebugPrint("between %s", marker_.c_str()), 0);
  std::this_thread::sleep_for(250ms);
  print_ex("second");
  print_ex("third");
  Collect();
  auto read = [&](const char* tag, long* time, long* delta) {
    const std::string r = Only(tag);
    Items items;
    ASSERT_TRUE(ParseItems(r, {"Time: ", "Delta: "}, &items)) << r;
    EXPECT_EQ(items.rest, std::string(tag) + " " + marker_);
    *time = items.values[0];
    *delta = items.values[1];
  };
  long t1, d1, t2, d2, t3, d3;
  read("first", &t1, &d1);
  read("second", &t2, &d2);
  read("third", &t3, &d3);
  // _DebugPrint between them did not restart Delta: it spans both pauses.
  EXPECT_GE(d2, 500000);
  EXPECT_GE(t2 - t1, 500);
  // The second message did restart it.
  EXPECT_LT(d3, 500000);
  EXPECT_GE(t3, t2);
}

// Checks inside a child process: reports the failed condition and fails the
// child.
#define CHILD_CHECK(cond)                                                                 \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                           \
    }                                                                                     \
  } while (0)

TEST_F(DebugOutput, OffCreatesNothingAndTheFirstMessageCreatesEverything) {
  const std::string marker = marker_;
  const pid_t child = Spawn([&marker] {
    internal::ForgetForTesting();
    _DebugPrintOff();
    CHILD_CHECK(_DebugPrint("off %s", marker.c_str()) == 0);
    CHILD_CHECK(_DebugPrintEx("f", 1, "off %s", marker.c_str()) == 0);
    CHILD_CHECK(g_pDebugTrace.load() == nullptr);
    CHILD_CHECK(g_pDeltaWatch.load() == nullptr && g_pTimeWatch.load() == nullptr);
    // The process id is cached all the same.
    CHILD_CHECK(g_lDebugPid.load() == ::getpid());
    _DebugPrintOn();
    // _DebugPrint creates the writer, never the stopwatches.
    CHILD_CHECK(_DebugPrint("plain %s", marker.c_str()) == 0);
    CHILD_CHECK(internal::WritersCreated() == 1 && g_pDebugTrace.load() != nullptr);
    CHILD_CHECK(g_pDeltaWatch.load() == nullptr && g_pTimeWatch.load() == nullptr);
    _SetDebugOptions(DBGOPT_TIME);
    CHILD_CHECK(_DebugPrintEx("f", 1, "first %s", marker.c_str()) == 0);
    CHILD_CHECK(internal::StopwatchesCreated() == 1 && internal::WritersCreated() == 1);
    CHILD_CHECK(g_pDeltaWatch.load() != nullptr && g_pTimeWatch.load() != nullptr);
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);
  Collect();
  for (const auto& r : records_) EXPECT_EQ(r.find("off"), std::string::npos) << r;
  EXPECT_EQ(Only("plain"), "plain " + marker_);
  // Time and Delta of the first message both count from the creation of the
  // stopwatches, just before.
  const std::string first = Only("first");
  Items items;
  ASSERT_TRUE(ParseItems(first, {"Time: ", "Delta: "}, &items)) << first;
  EXPECT_EQ(items.rest, "first " + marker_);
  EXPECT_GE(items.values[0], 0);
  EXPECT_GE(items.values[1], 0);
  EXPECT_LE(items.values[0] * 1000, items.values[1] + 50000) << first;
}

TEST_F(DebugOutput, ManyThreadsPrintTheirFirstMessagesAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kMessages = 20;
  const std::string payload(150, 'p');
  const std::string marker = marker_;
  // The child prints while this process drains, so that the channel never
  // has to hold everything at once.
  const pid_t child = Spawn([&] {
    internal::ForgetForTesting();
    _SetDebugOptions(DBGOPT_ALL);
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int m = 0; m < kMessages; ++m)
          if (_DebugPrintEx("C:\\t\\first.src", t, "%s t%02d m%02d %s", marker.c_str(), t, m,
                            payload.c_str()) != 0)
            failures.fetch_add(1);
      });
    for (auto& th : threads) th.join();
    CHILD_CHECK(failures.load() == 0);
    CHILD_CHECK(internal::WritersCreated() == 1);
    CHILD_CHECK(internal::StopwatchesCreated() == 1);
    return 0;
  });
  std::atomic<bool> done{false};
  std::thread drainer([&] {
    while (!done.load()) {
      Collect();
      std::this_thread::sleep_for(2ms);
    }
  });
  const int status = WaitChild(child);
  done.store(true);
  drainer.join();
  ASSERT_EQ(status, 0);
  Collect();

  std::set<std::pair<int, int>> seen;
  std::map<int, long> tid_of_thread;
  std::set<long> tids;
  for (const auto& r : records_) {
    SCOPED_TRACE(r);
    // Every item, and the text to its last byte: the message arrived whole.
    Items items;
    ASSERT_TRUE(
        ParseItems(r, {"Time: ", "Delta: ", "Pid: ", "Tid: ", "File: first.src Line: "}, &items));
    const int t = static_cast<int>(items.values[4]);
    int m = -1;
    ASSERT_EQ(std::sscanf(items.rest.c_str() + marker_.size(), " t%*d m%d", &m), 1);
    char expected[64];
    std::snprintf(expected, sizeof expected, " t%02d m%02d ", t, m);
    EXPECT_EQ(items.rest, marker_ + expected + payload);
    EXPECT_GE(items.values[0], 0);
    EXPECT_EQ(items.values[2], child);
    EXPECT_TRUE(seen.emplace(t, m).second) << "twice";
    const long tid = items.values[3];
    auto [it, fresh] = tid_of_thread.emplace(t, tid);
    EXPECT_EQ(it->second, tid) << "a thread's id changed";
    if (fresh) tids.insert(tid);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kMessages));
  EXPECT_EQ(tids.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(DebugOutput, AForkedChildPrintsItsOwnIds) {
  _SetDebugOptions(DBGOPT_PID | DBGOPT_TID);
  // The parent's ids are cached before the fork.
  ASSERT_EQ(_DebugPrintEx("f", 1, "parent %s", marker_.c_str()), 0);
  const std::string marker = marker_;
  const pid_t child = Spawn([&marker] {
    CHILD_CHECK(g_lDebugPid.load() == 0);
    CHILD_CHECK(_DebugPrintEx("f", 1, "child main %s", marker.c_str()) == 0);
    long rc = -1;
    std::thread([&] { rc = _DebugPrintEx("f", 1, "child thread %s", marker.c_str()); }).join();
    CHILD_CHECK(rc == 0);
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);
  Collect();
  const std::string parent_ids =
      "Pid: " + std::to_string(::getpid()) + " Tid: " + std::to_string(GetTid()) + " ";
  const std::string child_ids = "Pid: " + std::to_string(child) + " Tid: ";
  EXPECT_EQ(Only("parent"), parent_ids + "parent " + marker_);
  EXPECT_EQ(Only("child main"), child_ids + std::to_string(child) + " child main " + marker_);
  const std::string thread_record = Only("child thread");
  Items items;
  ASSERT_TRUE(ParseItems(thread_record, {"Pid: ", "Tid: "}, &items)) << thread_record;
  EXPECT_EQ(items.rest, "child thread " + marker_);
  EXPECT_EQ(items.values[0], child);
  EXPECT_NE(items.values[1], child);
  EXPECT_NE(items.values[1], GetTid());
}

// A process stopped while it owns the channel mutex (Ctrl-Z on a program
// that prints in a loop): a message fails with E_FAIL instead of waiting for
// it, and once the owner has let go the next message arrives.
TEST_F(DebugOutput, AStoppedOwnerOfTheMutexFailsMessagesInsteadOfHangingThem) {
  Watchdog dog(60s);
  ASSERT_EQ(_DebugPrint("first %s", marker_.c_str()), 0);  // the writer exists
  Gate locked;
  const pid_t owner = SpawnStoppedOwner(std::string(kDebugChannel) + "_SharedMutex", locked);
  ASSERT_TRUE(locked.Wait(20000));
  ASSERT_TRUE(WaitStopped(owner));
  const double t0 = NowMs();
  const long stalled = _DebugPrint("stalled %s", marker_.c_str());
  const double took = NowMs() - t0;
  ::kill(owner, SIGCONT);
  EXPECT_EQ(WaitChild(owner), 0);
  EXPECT_EQ(stalled, E_FAIL);
  EXPECT_LT(took, 5000);
  ASSERT_EQ(_DebugPrint("after %s", marker_.c_str()), 0);
  std::vector<std::string> texts;
  for (const auto& r : Records()) texts.push_back(r.substr(0, r.find(' ')));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "after"}));
}

}  // namespace
}  // namespace ravelin::debug
