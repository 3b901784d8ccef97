// Trace objects (channel/trace_object.cpp): the result codes, the names
// derived from the channel's name, the listener and raw flags, objects
// without region, Destroy and copies.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/object_store.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "support/case_at.h"
#include "support/channel_io.h"
#include "support/collectors.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

// Checks what a trace object promises at its edges: which names and flags it takes on, how it
// answers when it has no region, and how long a region lives when objects share it. The tests
// build CTraceObjects on fresh names and look at their public fields, or write through one object
// and drain through another. Listener callbacks run outside the test's own flow and append to a
// global collector, so the tests poll it or wait before judging what arrived.
static_assert(E_FAIL < 0 && E_OUTOFMEMORY < 0 && E_SHAREDMEMORY < 0,
              "failures must test negative whatever the width of long");
// The casts compare the low 32 bits, so the codes hold whether long has 32 or 64 bits; the sign is
// a separate check above.
static_assert(static_cast<std::uint32_t>(E_SHAREDMEMORY) == 0x80045F69u);
static_assert(static_cast<std::uint32_t>(E_FAIL) == 0x80004005u);
static_assert(static_cast<std::uint32_t>(E_OUTOFMEMORY) == 0x8007000Eu);

// What the listener's callbacks received, in order.
Collector g_received;

// Hands back the result stored in the collector, so a test can choose what the callback answers.
long Record(char* p, long n) {
  g_received.Add(p, n);
  return g_received.result;
}

TEST(TraceObject, DerivesTheKernelObjectNamesFromTheChannelName) {
  const std::string name = UniqueName("names");
  CTraceObject t(name.c_str());
  long size = 0;
  ASSERT_EQ(t.Size(&size), 0);
  EXPECT_EQ(size, kCapacity);
  EXPECT_EQ(t.m_lBufferSize, kCapacity);
  EXPECT_EQ(t.m_strName, name);
  EXPECT_EQ(t.m_strMutexName, name + "_SharedMutex");
  EXPECT_EQ(t.m_strLaunchEventName, name + "_ThreadLaunchEvent");
  EXPECT_EQ(t.m_strTerminateEventName, name + "_ThreadTerminationEvent");
  EXPECT_EQ(t.m_strReadEventName, name + "_ReadActivationEvent");
  EXPECT_EQ(t.m_strFinishEventName, name + "_FinishEvent");
  EXPECT_EQ(t.m_strWaitStateEventName, name + "_WaitStateEvent");
  ASSERT_NE(t.m_pSharedMemory, nullptr);
  EXPECT_EQ(t.m_pSharedMemory->m_szName, name);
}

TEST(TraceObject, ListenerAndRawFlagsTakeTheirDocumentedBits) {
  Watchdog dog(60s);
  struct Case {
    CaseAt at;
    int listener;
    unsigned raw;
    bool is_listener;
  };
  // Only the low byte of the listener argument decides: 256 has low byte 0 and makes a writer, 257
  // has low byte 1 and makes a listener. The raw argument is kept whole, so 256 stays 256.
  const Case cases[] = {
      {CASE_AT, 0, 0, false},  {CASE_AT, 256, 0, false},  {CASE_AT, 1, 0, true},
      {CASE_AT, 255, 0, true}, {CASE_AT, 257, 256, true},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    g_received.Reset();
    const std::string name = UniqueName("flags");
    CTraceObject t(name.c_str(), c.listener, c.raw, &Record);
    EXPECT_EQ(t.m_bNotify != 0, c.is_listener);
    EXPECT_EQ(t.m_bRawNotify, c.raw);
    EXPECT_EQ(t.m_pfnNotify != nullptr, c.is_listener) << "a writer ignores its callback";
    EXPECT_EQ(t.m_pSharedMemory->IsReaderActive(), c.is_listener ? 1 : 0);
    CTraceObject w(name.c_str());
    ASSERT_EQ(WriteString(w, "ab"), 0);
    ASSERT_EQ(WriteString(w, "cd"), 0);
    if (c.is_listener) {
      // Raw delivery hands over the block with its NULs; split gives strings.
      auto want = c.raw ? std::vector<std::string>{std::string("ab\0cd\0", 6)}
                        : std::vector<std::string>{"ab", "cd"};
      // Joins the pieces before comparing, because the two writes may be drained together or one
      // by one; in raw mode that gives one call or two.
      ASSERT_TRUE(WaitUntil([&] {
        auto got = g_received.Snapshot();
        std::string all, exp;
        for (auto& s : got) all += s;
        for (auto& s : want) exp += s;
        return all == exp;
      })) << "listener delivered nothing";
    } else {
      // Absence can only be seen by waiting. The drain after it then shows that both strings are
      // still in the ring.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(g_received.calls.load(), 0);
      EXPECT_EQ(DrainStrings(w), (std::vector<std::string>{"ab", "cd"}));
    }
  }
}

TEST(TraceObject, ObjectsWithoutRegionAnswerEveryOperationWithFailure) {
  const std::string event_name = UniqueName("taken");
  pf::NamedEvent* ev = nullptr;
  ASSERT_EQ(pf::NamedEvent::Open(event_name, &ev), pf::Error::kNone);
  const std::string too_long(RAVELIN_MAX_PLAIN_NAME + 1, 'x');
  // Four ways to end up without a region: no name, an empty one, one character too many, and a
  // name an event already occupies.
  const char* names[] = {nullptr, "", too_long.c_str(), event_name.c_str()};
  for (const char* name : names) {
    SCOPED_TRACE(name ? std::string(name).substr(0, 40) : "(null)");
    CTraceObject t(name);
    EXPECT_EQ(t.m_pSharedMemory, nullptr);
    EXPECT_TRUE(t.m_strMutexName.empty());
    // Preset to 7 so that a zero afterwards proves that the failing call wrote it.
    long size = 7, n = 7;
    int wrapped = 7;
    EXPECT_EQ(t.Size(&size), E_FAIL);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(t.Write(const_cast<char*>("x"), 1, &n, &wrapped), E_FAIL);
    EXPECT_EQ(n + wrapped, 0);
    n = wrapped = 7;
    unsigned char buf[8];
    EXPECT_EQ(t.Read(buf, 8, &n, &wrapped), E_FAIL);
    EXPECT_EQ(n + wrapped, 0);
    EXPECT_EQ(t.Clear(), E_FAIL);
    EXPECT_LT(t.Clear(), 0);
  }
  // The longest name that is promised to work does.
  std::string longest = UniqueName("l");
  longest += std::string(RAVELIN_MAX_PLAIN_NAME - longest.size(), 'y');
  CTraceObject ok(longest.c_str());
  long size = 0;
  EXPECT_EQ(ok.Size(&size), 0);
}

TEST(TraceObject, DestroyTwiceAndCopiesDestroyedInEitherOrder) {
  const std::string name = UniqueName("copies");
  {
    CTraceObject t(name.c_str());
    t.Destroy();
    t.Destroy();
    long size = 1;
    EXPECT_EQ(t.Size(&size), E_FAIL);
    EXPECT_EQ(t.m_strMutexName, name + "_SharedMutex") << "Destroy leaves the names";
  }
  for (bool source_first : {true, false}) {
    auto* source = new CTraceObject(name.c_str());
    auto* copy = new CTraceObject(*source);
    CTraceObject assigned("");
    assigned = *source;
    // A copy points to the same region object instead of opening another.
    EXPECT_EQ(copy->m_pSharedMemory, source->m_pSharedMemory);
    ASSERT_EQ(WriteString(*source, "one"), 0);
    if (source_first) {
      delete source;
    } else {
      delete copy;
    }
    CTraceObject* left = source_first ? copy : source;
    ASSERT_EQ(WriteString(*left, "two"), 0);
    EXPECT_EQ(DrainStrings(assigned), (std::vector<std::string>{"one", "two"}));
    delete left;
    // Source and copy are both gone here, so the assigned object alone must keep the region
    // usable.
    ASSERT_EQ(WriteString(assigned, "three"), 0);
    EXPECT_EQ(DrainStrings(assigned), (std::vector<std::string>{"three"}));
  }
}

}  // namespace
