// Write of a trace object (channel/write.cpp) across processes: the signal
// of every write, many writers at once, a stale reader flag, and a writer
// killed inside the mutex.  The hand-off to a listener is
// tests/reliability/handoff_test.cpp's.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "support/channel_io.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

TEST(Channel, WritesSignalReadActivationEvenWhenRefused) {
  const std::string name = UniqueName("signal");
  CTraceObject t(name.c_str());
  pf::NamedEvent* read = nullptr;
  ASSERT_EQ(pf::NamedEvent::Open(t.m_strReadEventName, &read), pf::Error::kNone);
  pf::EventHold hold(*read);  // as a listener's thread holds it
  long n;
  int w;
  char rec[] = "x";
  for (long length : {1L, -1L, kCapacity + 1}) {
    SCOPED_TRACE(length);
    t.Write(rec, length, &n, &w);
    EXPECT_TRUE(read->Wait(0));
  }
  // Read and Clear signal nothing.
  unsigned char buf[16];
  t.Read(buf, sizeof buf, &n, &w);
  t.Clear();
  EXPECT_FALSE(read->Wait(0));
}

// Several writer processes at once: every record arrives once, whole, in
// each writer's order.
TEST(Channel, RecordsOfManyWriterProcessesArriveWholeAndInOrder) {
  Watchdog dog(120s);
  const std::string name = UniqueName("many");
  CTraceObject reader(name.c_str());
  // Less than the capacity in all, so that nothing may be lost however the
  // reader's drains fall.
  constexpr int kWriters = 4, kRecords = 300;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w)
    pids.push_back(Spawn([&, w] {
      CTraceObject t(name.c_str());
      for (int i = 0; i < kRecords; ++i) {
        std::string rec =
            "w" + std::to_string(w) + ":" + std::to_string(i) + ":" +
            std::string(static_cast<std::size_t>(20 + i % 50), static_cast<char>('a' + w));
        int wrapped = 0;
        if (WriteString(t, rec, &wrapped) != 0) return 1;
        if (wrapped) return 2;
      }
      return 0;
    }));
  std::vector<int> next(kWriters, 0);
  int total = 0;
  auto consume = [&](const std::vector<std::string>& strings) {
    for (const auto& s : strings) {
      int w = -1, i = -1;
      ASSERT_EQ(std::sscanf(s.c_str(), "w%d:%d:", &w, &i), 2) << s;
      ASSERT_GE(w, 0);
      ASSERT_LT(w, kWriters);
      ASSERT_EQ(i, next[w]) << "writer " << w << " out of order";
      std::string tail = s.substr(s.rfind(':') + 1);
      ASSERT_EQ(tail,
                std::string(static_cast<std::size_t>(20 + i % 50), static_cast<char>('a' + w)))
          << "torn";
      ++next[w];
      ++total;
    }
  };
  int wrapped = 0;
  while (total < kWriters * kRecords) {
    auto got = DrainStrings(reader, &wrapped);
    ASSERT_EQ(wrapped, 0);
    consume(got);
    if (HasFatalFailure()) break;
    if (got.empty()) std::this_thread::sleep_for(1ms);
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(total, kWriters * kRecords);
}

TEST(Channel, AStaleReaderFlagDoesNotStallWriters) {
  Watchdog dog(60s);
  const std::string name = UniqueName("stale");
  CTraceObject t(name.c_str());
  t.m_pSharedMemory->SetReaderActive();  // as a listener that died left it
  std::vector<char> big(kCapacity, 'z');
  long n;
  int w;
  ASSERT_EQ(t.Write(big.data(), kCapacity, &n, &w), 0);
  double t0 = NowMs();
  ASSERT_EQ(t.Write(big.data(), 10, &n, &w), 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(t.m_pSharedMemory->IsReaderActive(), 0) << "the stale flag is cleared";
  EXPECT_LT(NowMs() - t0, 240) << "a write paused for a listener that does not exist";
}

TEST(Channel, AWriterKilledInsideTheMutexLeavesARingTheNextOwnerRepairs) {
  Watchdog dog(60s);
  const std::string name = UniqueName("torn");
  CTraceObject t(name.c_str());
  ASSERT_EQ(WriteString(t, "before"), 0);
  // The child dies holding the mutex, between two header stores of a write.
  int status = RunChild([&] {
    CTraceObject c(name.c_str());
    pf::NamedMutex* m = nullptr;
    if (pf::NamedMutex::Open(c.m_strMutexName, &m) != pf::Error::kNone) return 1;
    if (!LockWithoutBound(m)) return 3;
    std::memcpy(c.m_pSharedMemory->m_puUserData + 7, "half", 4);
    c.m_pSharedMemory->m_pSharedMemoryHeader->m_lEnd += 4;  // m_lSize not yet
    ::raise(SIGKILL);
    return 2;
  });
  EXPECT_EQ(status, 128 + SIGKILL);
  ASSERT_EQ(WriteString(t, "after"), 0) << "the next writer took over the dead owner's mutex";
  int wrapped = 0;
  auto got = DrainStrings(t, &wrapped);
  EXPECT_EQ(wrapped, 1) << "the repair is reported as a loss";
  EXPECT_EQ(got, std::vector<std::string>{"after"});
  ASSERT_EQ(WriteString(t, "normal"), 0);
  EXPECT_EQ(DrainStrings(t, &wrapped), std::vector<std::string>{"normal"});
  EXPECT_EQ(wrapped, 0);
}

}  // namespace
