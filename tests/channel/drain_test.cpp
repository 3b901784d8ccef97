// Read and Clear of a trace object (channel/drain.cpp): all or nothing, the
// reported loss, and the bounded wait for a mutex that another process
// holds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_mutex.h"
#include "ravelin/ravelin.h"
#include "support/channel_io.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

TEST(Channel, WriteReadAndClear) {
  const std::string name = UniqueName("rw");
  CTraceObject t(name.c_str());
  long n = 0;
  int wrapped = 1;
  char rec[] = "hello";
  ASSERT_EQ(t.Write(rec, 6, &n, &wrapped), 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(wrapped, 0);
  unsigned char small[5];
  EXPECT_EQ(t.Read(small, 5, &n, &wrapped), E_SHAREDMEMORY);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(t.Read(small, -1, &n, &wrapped), E_SHAREDMEMORY);
  EXPECT_EQ(DrainStrings(t), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(t.Clear(), 0);

  // A negative length touches nothing.
  EXPECT_EQ(t.Write(rec, -1, &n, &wrapped), E_SHAREDMEMORY);
  EXPECT_EQ(t.Write(rec, kCapacity + 1, &n, &wrapped), E_SHAREDMEMORY);
  EXPECT_EQ(n, 0);

  // Overflow is reported on the write and on the drain, and Clear resets it.
  std::vector<char> big(kCapacity, 'b');
  ASSERT_EQ(t.Write(big.data(), kCapacity, &n, &wrapped), 0);
  EXPECT_EQ(wrapped, 0);
  ASSERT_EQ(t.Write(rec, 6, &n, &wrapped), 0);
  EXPECT_EQ(wrapped, 1);
  EXPECT_EQ(t.Clear(), 0);
  ASSERT_EQ(WriteString(t, "after"), 0);
  EXPECT_EQ(DrainStrings(t, &wrapped), (std::vector<std::string>{"after"}));
  EXPECT_EQ(wrapped, 0);
}

TEST(Channel, ReadGivesUpAfter250msWhileAnotherProcessHoldsTheMutex) {
  Watchdog dog(60s);
  const std::string name = UniqueName("busy");
  CTraceObject t(name.c_str());
  ASSERT_EQ(WriteString(t, "kept"), 0);
  Gate locked, release;
  pid_t pid = Spawn([&] {
    pf::NamedMutex* m = nullptr;
    if (pf::NamedMutex::Open(name + "_SharedMutex", &m) != pf::Error::kNone) return 1;
    if (!LockWithoutBound(m)) return 4;
    if (!locked.Open()) return 2;
    const bool told = release.Wait();  // held however late the read comes
    m->Unlock();
    return told ? 0 : 3;
  });
  ASSERT_TRUE(locked.Wait());
  unsigned char buf[64];
  long n = 9;
  int w = 9;
  double t0 = NowMs();
  EXPECT_EQ(t.Read(buf, sizeof buf, &n, &w), E_FAIL);
  EXPECT_GE(NowMs() - t0, 240);
  EXPECT_EQ(n + w, 0);
  // Nothing was removed.
  ASSERT_TRUE(release.Open());
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(WriteString(t, "later"), 0);
  EXPECT_EQ(DrainStrings(t), (std::vector<std::string>{"kept", "later"}));
}

}  // namespace
