// Trace objects: construction and names, Write/Read/Clear across processes,
// and the listener's thread, delivery, start and stop.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/channel_names.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_lock.h"
#include "platform/object_store.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "reliability/harness.h"
#include "support/channel_io.h"
#include "support/collectors.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

// Runs trace objects against real shared memory, named events and forked processes. A write puts
// bytes into the channel's ring and signals the read activation event; a listener's thread wakes,
// drains the ring and passes the block on to the callback, split at NULs unless raw is set. Tests
// watch this by draining the ring themselves or through callbacks that append to a global
// collector. After a fork the child has its own copy of that collector, so children judge their
// own deliveries and report by exit code, 0 for success. Gates and flags fix the order between
// processes and threads.
static_assert(E_FAIL < 0 && E_OUTOFMEMORY < 0 && E_SHAREDMEMORY < 0,
              "failures must test negative whatever the width of long");
// Casting to 32 bits drops the sign extension a 64-bit long would add, so the same constants hold
// for both widths.
static_assert(static_cast<std::uint32_t>(E_SHAREDMEMORY) == 0x80045F69u);
static_assert(static_cast<std::uint32_t>(E_FAIL) == 0x80004005u);
static_assert(static_cast<std::uint32_t>(E_OUTOFMEMORY) == 0x8007000Eu);

// What the listener's callbacks received, in order.
Collector g_received;

// The returned value becomes Notify's result, and a nonzero one ends the split of the current
// block, so tests set g_received.result to steer it.
long Record(char* p, long n) {
  g_received.Add(p, n);
  return g_received.result;
}

// ---------------------------------------------------------------------------
// Construction, names, copies.

TEST(TraceObject, DerivesTheKernelObjectNamesFromTheChannelName) {
  const std::string name = UniqueName("names");
  CTraceObject t(name.c_str());
  long size = 0;
  ASSERT_EQ(t.Size(&size), 0);
  EXPECT_EQ(size, kCapacity);
  EXPECT_EQ(t.m_lBufferSize, kCapacity);
  EXPECT_EQ(t.m_strName, name);
  // The suffixes are a contract between processes: the busy-mutex test below opens the mutex by
  // spelling out the suffix itself, without asking a trace object.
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
    const char* file;
    int line;
    int listener;
    unsigned raw;
    bool is_listener;
  };
  // Rows on both sides of the byte boundary: 255 still counts as a listener, 256 does not, and 257
  // does again through its low byte.
  const Case cases[] = {
      {__FILE__, __LINE__, 0, 0, false},   {__FILE__, __LINE__, 256, 0, false},
      {__FILE__, __LINE__, 1, 0, true},    {__FILE__, __LINE__, 255, 0, true},
      {__FILE__, __LINE__, 257, 256, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    g_received.Reset();
    const std::string name = UniqueName("flags");
    CTraceObject t(name.c_str(), c.listener, c.raw, &Record);
    EXPECT_EQ(t.m_bNotify != 0, c.is_listener);
    EXPECT_EQ(t.m_bRawNotify, c.raw);
    EXPECT_EQ(t.m_pfnNotify != nullptr, c.is_listener) << "a writer ignores its callback";
    // The flag lies in the shared region and is already set when the constructor returns, before
    // there is anything to read.
    EXPECT_EQ(t.m_pSharedMemory->IsReaderActive(), c.is_listener ? 1 : 0);
    CTraceObject w(name.c_str());
    ASSERT_EQ(WriteString(w, "ab"), 0);
    ASSERT_EQ(WriteString(w, "cd"), 0);
    if (c.is_listener) {
      // Raw delivery hands over the block with its NULs; split gives strings.
      auto want = c.raw ? std::vector<std::string>{std::string("ab\0cd\0", 6)}
                        : std::vector<std::string>{"ab", "cd"};
      // How the two writes fall into drains depends on timing, so the test compares the joined
      // bytes and not the number of calls.
      ASSERT_TRUE(WaitUntil([&] {
        auto got = g_received.Snapshot();
        std::string all, exp;
        for (auto& s : got) all += s;
        for (auto& s : want) exp += s;
        return all == exp;
      })) << "listener delivered nothing";
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(g_received.calls.load(), 0);
      // The writer drains its own strings, which shows that no thread had taken them in the
      // meantime.
      EXPECT_EQ(DrainStrings(w), (std::vector<std::string>{"ab", "cd"}));
    }
  }
}

TEST(TraceObject, ObjectsWithoutRegionAnswerEveryOperationWithFailure) {
  const std::string event_name = UniqueName("taken");
  pf::NamedEvent* ev = nullptr;
  ASSERT_EQ(pf::NamedEvent::Open(event_name, &ev), pf::Error::kNone);
  const std::string too_long(RAVELIN_MAX_PLAIN_NAME + 1, 'x');
  // The constructor reports none of these failures directly; the object is simply left with a null
  // region, which the checks below look for.
  const char* names[] = {nullptr, "", too_long.c_str(), event_name.c_str()};
  for (const char* name : names) {
    SCOPED_TRACE(name ? std::string(name).substr(0, 40) : "(null)");
    CTraceObject t(name);
    EXPECT_EQ(t.m_pSharedMemory, nullptr);
    EXPECT_TRUE(t.m_strMutexName.empty());
    long size = 7, n = 7;
    int wrapped = 7;
    EXPECT_EQ(t.Size(&size), E_FAIL);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(t.Write(const_cast<char*>("x"), 1, &n, &wrapped), E_FAIL);
    EXPECT_EQ(n + wrapped, 0);
    // Set again because the failed Write has just zeroed both outputs, and Read must be shown to
    // do so by itself.
    n = wrapped = 7;
    unsigned char buf[8];
    EXPECT_EQ(t.Read(buf, 8, &n, &wrapped), E_FAIL);
    EXPECT_EQ(n + wrapped, 0);
    EXPECT_EQ(t.Clear(), E_FAIL);
    EXPECT_LT(t.Clear(), 0);
  }
  // The longest name that is promised to work does.
  std::string longest = UniqueName("l");
  // Pads to exactly the limit. The subtraction is unsigned, so the unique name must not be longer
  // than RAVELIN_MAX_PLAIN_NAME.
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
    // The second call meets an object that has already let go of its region and must do no harm.
    t.Destroy();
    long size = 1;
    EXPECT_EQ(t.Size(&size), E_FAIL);
    EXPECT_EQ(t.m_strMutexName, name + "_SharedMutex") << "Destroy leaves the names";
  }
  // Both orders matter: whichever object goes first must not take the shared region away from the
  // other two.
  for (bool source_first : {true, false}) {
    auto* source = new CTraceObject(name.c_str());
    auto* copy = new CTraceObject(*source);
    CTraceObject assigned("");
    assigned = *source;
    EXPECT_EQ(copy->m_pSharedMemory, source->m_pSharedMemory);
    ASSERT_EQ(WriteString(*source, "one"), 0);
    if (source_first) {
      delete source;
    } else {
      delete copy;
    }
    CTraceObject* left = source_first ? copy : source;
    ASSERT_EQ(WriteString(*left, "two"), 0);
    // Finding "one" as well shows that deleting the first object neither emptied nor replaced the
    // region.
    EXPECT_EQ(DrainStrings(assigned), (std::vector<std::string>{"one", "two"}));
    delete left;
    ASSERT_EQ(WriteString(assigned, "three"), 0);
    EXPECT_EQ(DrainStrings(assigned), (std::vector<std::string>{"three"}));
  }
}

// ---------------------------------------------------------------------------
// Write, Read, Clear.

TEST(Channel, WriteReadAndClear) {
  const std::string name = UniqueName("rw");
  CTraceObject t(name.c_str());
  long n = 0;
  int wrapped = 1;
  char rec[] = "hello";
  // Length 6 counts the terminating NUL, which is what lets the drain cut the bytes back into
  // "hello".
  ASSERT_EQ(t.Write(rec, 6, &n, &wrapped), 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(wrapped, 0);
  unsigned char small[5];
  // Five bytes cannot take the six that are held. The read is refused as a whole and removes
  // nothing, as the drain below shows.
  EXPECT_EQ(t.Read(small, 5, &n, &wrapped), E_SHAREDMEMORY);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(t.Read(small, -1, &n, &wrapped), E_SHAREDMEMORY);
  EXPECT_EQ(DrainStrings(t), (std::vector<std::string>{"hello"}));
  // The ring is already empty here; clearing it again still succeeds.
  EXPECT_EQ(t.Clear(), 0);

  // A negative length touches nothing.
  EXPECT_EQ(t.Write(rec, -1, &n, &wrapped), E_SHAREDMEMORY);
  // One byte more than the ring can hold is refused, not cut short, and reports 0 bytes written.
  EXPECT_EQ(t.Write(rec, kCapacity + 1, &n, &wrapped), E_SHAREDMEMORY);
  EXPECT_EQ(n, 0);

  // Overflow is reported on the write and on the drain, and Clear resets it.
  std::vector<char> big(kCapacity, 'b');
  // Exactly the capacity still fits without loss; the six bytes that follow are the first that
  // must overwrite something.
  ASSERT_EQ(t.Write(big.data(), kCapacity, &n, &wrapped), 0);
  EXPECT_EQ(wrapped, 0);
  ASSERT_EQ(t.Write(rec, 6, &n, &wrapped), 0);
  EXPECT_EQ(wrapped, 1);
  // Clear drops the remembered overflow along with the bytes, so the drain after the next write
  // reports 0.
  EXPECT_EQ(t.Clear(), 0);
  ASSERT_EQ(WriteString(t, "after"), 0);
  EXPECT_EQ(DrainStrings(t, &wrapped), (std::vector<std::string>{"after"}));
  EXPECT_EQ(wrapped, 0);
}

TEST(Channel, WritesSignalReadActivationEvenWhenRefused) {
  const std::string name = UniqueName("signal");
  CTraceObject t(name.c_str());
  pf::NamedEvent* read = nullptr;
  ASSERT_EQ(pf::NamedEvent::Open(t.m_strReadEventName, &read), pf::Error::kNone);
  pf::EventHold hold(*read);  // as a listener's thread holds it
  long n;
  int w;
  char rec[] = "x";
  // One length that is accepted and two that are refused, below and above the valid range.
  for (long length : {1L, -1L, kCapacity + 1}) {
    SCOPED_TRACE(length);
    t.Write(rec, length, &n, &w);
    // A wait of 0 only polls, and a successful one uses up the signal. So each round proves a
    // signal of its own, and the last check can find the event unset.
    EXPECT_TRUE(read->Wait(0));
  }
  // Read and Clear signal nothing.
  unsigned char buf[16];
  t.Read(buf, sizeof buf, &n, &w);
  t.Clear();
  EXPECT_FALSE(read->Wait(0));
}

TEST(Channel, ReadGivesUpAfter250msWhileAnotherProcessHoldsTheMutex) {
  Watchdog dog(60s);
  const std::string name = UniqueName("busy");
  CTraceObject t(name.c_str());
  ASSERT_EQ(WriteString(t, "kept"), 0);
  // The two gates order the processes: locked tells that the child owns the mutex, release that
  // the parent's read has ended.
  Gate locked, release;
  pid_t pid = Spawn([&] {
    pf::NamedMutex* m = nullptr;
    if (pf::NamedMutex::Open(name + "_SharedMutex", &m) != pf::Error::kNone) return 1;
    if (!LockWithoutBound(m)) return 4;
    if (!locked.Open()) return 2;
    // The child unlocks even if the gate times out, and reports that by exit code 3.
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
  // The limit is 250 ms; 240 leaves room for timer rounding.
  EXPECT_GE(NowMs() - t0, 240);
  EXPECT_EQ(n + w, 0);
  // Nothing was removed.
  ASSERT_TRUE(release.Open());
  EXPECT_EQ(WaitChild(pid), 0);
  // The child has exited by now, so the mutex is free. Draining both strings shows that the failed
  // read took nothing away.
  EXPECT_EQ(WriteString(t, "later"), 0);
  EXPECT_EQ(DrainStrings(t), (std::vector<std::string>{"kept", "later"}));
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
      // Each writer opens the channel by name after the fork and does not use the reader object it
      // inherited.
      CTraceObject t(name.c_str());
      for (int i = 0; i < kRecords; ++i) {
        // The tail can be computed again from the head, so the reader notices mixed records:
        // writer 2's record 53 is "w2:53:" followed by 20 + 3 = 23 letters 'c'.
        std::string rec = "w" + std::to_string(w) + ":" + std::to_string(i) + ":" +
                          std::string(static_cast<std::size_t>(20 + i % 50), 'a' + w);
        int wrapped = 0;
        if (WriteString(t, rec, &wrapped) != 0) return 1;
        // With a total below the capacity nothing may be overwritten, so a reported wrap is a
        // failure of its own.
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
      // Comparing with the next expected number catches a lost, a doubled and a swapped record
      // alike.
      ASSERT_EQ(i, next[w]) << "writer " << w << " out of order";
      std::string tail = s.substr(s.rfind(':') + 1);
      ASSERT_EQ(tail, std::string(static_cast<std::size_t>(20 + i % 50), 'a' + w)) << "torn";
      ++next[w];
      ++total;
    }
  };
  int wrapped = 0;
  // The loop ends on the count alone; should a record go missing, it is the watchdog that bounds
  // it.
  while (total < kWriters * kRecords) {
    auto got = DrainStrings(reader, &wrapped);
    ASSERT_EQ(wrapped, 0);
    consume(got);
    // A failed ASSERT inside consume leaves only the lambda, so the loop has to ask for it here.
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
  // The ring is full, so these 10 bytes must overwrite. This is where a writer would pause to let
  // a listener drain; with the flag set but no listener alive it must go on at once.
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
    // The child attaches to the same region by name, so what it does to the header below is
    // visible to the parent.
    CTraceObject c(name.c_str());
    pf::NamedMutex* m = nullptr;
    if (pf::NamedMutex::Open(c.m_strMutexName, &m) != pf::Error::kNone) return 1;
    if (!LockWithoutBound(m)) return 3;
    // "before" and its NUL fill bytes 0 to 6 of the fresh ring, so the next write would start at
    // offset 7.
    std::memcpy(c.m_pSharedMemory->m_puUserData + 7, "half", 4);
    // The end now stands 4 bytes ahead of what the size accounts for. This mismatch is the state
    // the next owner has to detect.
    c.m_pSharedMemory->m_pSharedMemoryHeader->m_lEnd += 4;  // m_lSize not yet
    ::raise(SIGKILL);
    return 2;
  });
  // A death by signal is reported as 128 plus the signal number, here 137, which also tells it
  // from the child's own exit codes.
  EXPECT_EQ(status, 128 + SIGKILL);
  ASSERT_EQ(WriteString(t, "after"), 0) << "the next writer took over the dead owner's mutex";
  int wrapped = 0;
  auto got = DrainStrings(t, &wrapped);
  EXPECT_EQ(wrapped, 1) << "the repair is reported as a loss";
  // The repair gives up what the ring held, so "before" is gone as well as the half-written bytes.
  EXPECT_EQ(got, std::vector<std::string>{"after"});
  ASSERT_EQ(WriteString(t, "normal"), 0);
  EXPECT_EQ(DrainStrings(t, &wrapped), std::vector<std::string>{"normal"});
  // The loss is reported once; the next drain is back to 0.
  EXPECT_EQ(wrapped, 0);
}

// ---------------------------------------------------------------------------
// Delivery.

struct SplitCase {
  const char* file;
  int line;
  std::string block;
  long length;  // -1: the block's size
  unsigned raw;
  long callback_result;
  std::vector<std::string> delivered;
  long result;
};

TEST(Notify, SplitsAtNulBytesOrDeliversWholeBlocks) {
  using S = std::string;
  // In the row "\0\0ab\0\0\0c" leading and repeated NULs produce no empty strings, and "c" is
  // delivered although no NUL follows it. If the callback answers 5, the split stops after "ab"
  // and Notify returns 5. A length of 2 cuts "abc" to "ab", and a length of 0 or less makes no
  // call.
  const SplitCase cases[] = {
      {__FILE__, __LINE__, S("abc\0de\0", 7), -1, 0, 0, {"abc", "de"}, 0},
      {__FILE__, __LINE__, S("\0\0ab\0\0\0c", 8), -1, 0, 5, {"ab"}, 5},
      {__FILE__, __LINE__, S("\0\0ab\0\0\0c", 8), -1, 0, 0, {"ab", "c"}, 0},
      {__FILE__, __LINE__, S("\0\0\0", 3), -1, 0, 0, {}, 0},
      {__FILE__, __LINE__, S("abc\0de\0", 7), -1, 0, 7, {"abc"}, 7},
      {__FILE__, __LINE__, S("abc\0de\0", 7), 0, 0, 0, {}, 0},
      {__FILE__, __LINE__, S("abc\0de\0", 7), -5, 0, 0, {}, 0},
      {__FILE__, __LINE__, S("abc\0de\0", 7), 2, 0, 3, {"ab"}, 3},
      {__FILE__, __LINE__, S("a\0b", 3), -1, 1, 9, {S("a\0b", 3)}, 9},
      {__FILE__, __LINE__, S("\xff\x01", 2), -1, 0, 0, {"\xff\x01"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    g_received.Reset();
    g_received.result = c.callback_result;
    CTraceObject t(UniqueName("notify").c_str());
    // Setting the callback and the raw flag by hand on a plain writer lets the test call Notify
    // directly, with no listener thread involved.
    t.m_pfnNotify = &Record;
    t.m_bRawNotify = c.raw;
    // Bytes beyond the length are poison: reading them would show.
    std::string block = c.block + std::string(16, 'X');
    // As -1 means the block's own size here, the negative length is tested with -5.
    long length = c.length == -1 ? static_cast<long>(c.block.size()) : c.length;
    EXPECT_EQ(t.Notify(block.data(), length), c.result);
    EXPECT_EQ(g_received.Snapshot(), c.delivered);
  }
  CTraceObject writer(UniqueName("nocb").c_str());
  char block[] = "abc";
  EXPECT_EQ(writer.Notify(block, 3), 0) << "no callback, no call";
}

// ---------------------------------------------------------------------------
// The listener.

TEST(Listener, TheFirstListenerOfAProcessDrainsAtOnceLaterOnesWait) {
  Watchdog dog(60s);
  const std::string a = UniqueName("initial-a"), b = UniqueName("initial-b");
  // Both writers live in the parent for the whole test, so the held strings survive until the
  // child attaches.
  CTraceObject wa(a.c_str()), wb(b.c_str());
  ASSERT_EQ(WriteString(wa, "held-a"), 0);
  ASSERT_EQ(WriteString(wb, "held-b"), 0);
  // A fresh process: its first listener delivers what is held, unasked.
  EXPECT_EQ(RunChild([&] {
              CTraceObject la(a.c_str(), 1, 0, &Record);
              if (!g_received.WaitFor(1)) return 1;
              if (g_received.Snapshot() != std::vector<std::string>{"held-a"}) return 2;
              CTraceObject lb(b.c_str(), 1, 0, &Record);
              // The second listener of the process must stay quiet until a writer signals it; a
              // fixed wait is the only way to see that nothing comes.
              std::this_thread::sleep_for(200ms);
              if (g_received.Snapshot().size() != 1) return 3;  // waits for a writer
              CTraceObject w(b.c_str());
              if (WriteString(w, "new-b") != 0) return 4;
              if (!g_received.WaitFor(3)) return 5;
              // One write wakes the second listener, which then drains what was there before as
              // well, so "held-b" comes ahead of "new-b".
              auto got = g_received.Snapshot();
              return got == std::vector<std::string>{"held-a", "held-b", "new-b"} ? 0 : 6;
            }),
            0);
}

// The hand-off lets the listener keep up with writers that outrun it; only
// a listener starved of the CPU for a whole pause loses records, and then
// the writers were told.  So: every string once and in each writer's order,
// all of them unless a write reported wrapped.
TEST(Listener, ReceivesEveryStringOfManyWriterProcessesOnceAndInOrder) {
  Watchdog dog(120s);
  const std::string name = UniqueName("fanin");
  g_received.Reset();
  constexpr int kWriters = 4, kRecords = 5000;
  // The writers are forked before the listener starts its thread (a child
  // forked while a thread allocates may inherit a sanitizer's allocator
  // lock held), and start on `go`.
  ravelin::reliability::Shared<std::atomic<int>> go;
  // The start flag has to lie in memory shared across the fork; in an ordinary variable the
  // children would not see the parent's store.
  ASSERT_TRUE(go);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w)
    pids.push_back(Spawn([&, w] {
      if (!WaitUntil([&] { return go->load() != 0; }, 60s)) return 3;
      CTraceObject t(name.c_str());
      int lost = 0;
      for (int i = 0; i < kRecords; ++i) {
        int wrapped = 0;
        if (WriteString(t, "w" + std::to_string(w) + ":" + std::to_string(i) + std::string(80, '.'),
                        &wrapped) != 0)
          return 1;
        // Loss is counted and not treated as an error: exit code 2 tells the parent that some
        // write wrapped, while 1 means a failed write and 3 that the start never came.
        lost += wrapped;
      }
      return lost == 0 ? 0 : 2;
    }));
  CTraceObject listener(name.c_str(), 1, 0, &Record);
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  // Released only now, so the writers begin with a listener already in place.
  go->store(1);
  bool any_wrapped = false;
  for (pid_t pid : pids) {
    int rc = WaitChild(pid, 100s);
    EXPECT_TRUE(rc == 0 || rc == 2) << rc;
    any_wrapped = any_wrapped || rc == 2;
  }
  if (!any_wrapped) {
    // Without loss exactly 4 * 5000 = 20000 strings must come; with loss the number is unknown,
    // hence the plain wait in the other branch.
    ASSERT_TRUE(g_received.WaitFor(kWriters * kRecords, 60s));
  } else {
    std::this_thread::sleep_for(500ms);  // let the last drain arrive
  }
  std::vector<int> next(kWriters, 0);
  for (const auto& s : g_received.Snapshot()) {
    int w = -1, i = -1;
    if (std::sscanf(s.c_str(), "w%d:%d", &w, &i) != 2 || w < 0 || w >= kWriters) {
      // Only the tail of a string whose head was overwritten may not parse.
      EXPECT_TRUE(any_wrapped) << s;
      continue;
    }
    if (any_wrapped) {
      // Gaps are allowed after a loss, steps back are not: if record 7 follows record 4, next
      // becomes 8, and another 7 would fail.
      EXPECT_GE(i, next[w]) << "writer " << w << " delivered twice or out of order";
      next[w] = i + 1;
    } else {
      // Without loss the numbers must run without a gap. The macro evaluates its arguments once,
      // so the increment in it counts once.
      ASSERT_EQ(i, next[w]++) << "writer " << w;
    }
  }
  if (!any_wrapped) {
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kRecords);
  }
}

// These three flags link the test with the listener's thread: the test holds the callback with the
// first, and the callback reports entering and leaving with the other two.
std::atomic<bool> g_block_callback{false};
std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_callback_done{false};
// Stores its string before raising g_in_callback, so a test that sees the flag also finds the
// string. It answers 0, which would let the split go on; strings missing after a stop are
// therefore due to the stop.
long Blocking(char* p, long n) {
  g_received.Add(p, n);
  g_in_callback = true;
  while (g_block_callback.load()) std::this_thread::sleep_for(1ms);
  g_callback_done = true;
  return 0;
}

// A listener stopped while its callback runs longer than the stop waits,
// on the first of three strings of one drained block: the destructor
// returns after its 1000 ms (Destroy at once) without waiting for the
// callback, which finishes on state kept alive for it, and the thread then
// ends without another call: the rest of the block is dropped.  A callback
// whose state dies with the object would otherwise run on freed memory.
TEST(Listener, AStopLeavesASlowCallbackToFinishAndMakesNoFurtherCall) {
  Watchdog dog(60s);
  struct Case {
    const char* file;
    int line;
    bool destroy;  // Destroy first, instead of the destructor
    double min_ms, max_ms;
  };
  // The destructor's wait of 1000 ms is checked with slack from 900 ms up, while the upper limit
  // of 20 s only catches a hang. Destroy must return within 500 ms.
  const Case cases[] = {{AT, false, 900, 20000}, {AT, true, 0, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    const std::string name = UniqueName("slow");
    g_received.Reset();
    // The flags are set before the listener exists, because its thread may call back as soon as it
    // starts.
    g_block_callback = true;
    g_in_callback = false;
    g_callback_done = false;
    auto* listener = new CTraceObject(name.c_str(), 1, 0, &Blocking);
    ASSERT_NE(listener->m_pSharedMemory, nullptr);
    // Held by the notification thread alone, for its whole life.
    pf::NamedEvent* terminate = nullptr;
    ASSERT_EQ(pf::NamedEvent::Open(listener->m_strTerminateEventName, &terminate), pf::Error::kNone);
    CTraceObject w(name.c_str());
    // The 19 bytes are 18 of text and separators plus the literal's own NUL. A single write puts
    // all three strings into one block, so two of them are still in the thread's hands when it is
    // stopped.
    ASSERT_EQ(WriteBytes(w, std::string("first\0second\0third", 19)), 0);
    ASSERT_TRUE(WaitUntil([] { return g_in_callback.load(); }));
    double t0 = NowMs();
    if (c.destroy) {
      listener->Destroy();
    } else {
      delete listener;
      listener = nullptr;
    }
    const double took = NowMs() - t0;
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
    // The callback is still held at this point, so the stop can only have returned without it.
    EXPECT_FALSE(g_callback_done.load()) << "the stop waited for the callback";
    g_block_callback = false;
    ASSERT_TRUE(WaitUntil([] { return g_callback_done.load(); }));
    // Once nobody holds the event, the thread has ended and no late call can slip past the check
    // below.
    ASSERT_TRUE(WaitUntil([&] { return terminate->holders() == 0; })) << "the old thread did not end";
    EXPECT_EQ(g_received.Snapshot(), std::vector<std::string>{"first"})
        << "the callback was called after the stop";
    // A new listener starts.
    ASSERT_TRUE(WaitUntil([&] {
      // Each try builds a listener and drops it again at the end of the lambda; a refused one
      // shows by its null region.
      CTraceObject again(name.c_str(), 1, 0, &Record);
      return again.m_pSharedMemory != nullptr;
    }));
    // After the destructor case the pointer is null and this does nothing; after Destroy it frees
    // the object itself.
    delete listener;
  }
}

// What the replacement of a listener received.
Collector g_next;
// Uses a collector of its own, so that strings taken by the old listener and by its replacement
// can be told apart.
long RecordNext(char* p, long n) {
  g_next.Add(p, n);
  return 0;
}

// A listener stopped while its thread is busy in a callback (or idle), by
// its destructor or by Destroy: the channel takes a new listener at once, in
// this process or in another.  When the old callback ends at last, the old
// thread drains nothing (an activation was pending), leaves the new
// listener's flag and lock alone, and the new listener receives everything.
TEST(Listener, AReplacementIsAcceptedAtOnceAndTheOldThreadNeverDisturbsIt) {
  Watchdog dog(120s);
  // The ways to stop: the destructor and Destroy while a callback is held, and Destroy with no
  // callback running.
  enum class Stop { kDestructor, kDestroyBusy, kDestroyIdle };
  struct Case {
    const char* file;
    int line;
    Stop stop;
    bool in_child;
  };
  const Case cases[] = {
      {__FILE__, __LINE__, Stop::kDestructor, false},  {__FILE__, __LINE__, Stop::kDestructor, true},
      {__FILE__, __LINE__, Stop::kDestroyBusy, false}, {__FILE__, __LINE__, Stop::kDestroyBusy, true},
      {__FILE__, __LINE__, Stop::kDestroyIdle, false}, {__FILE__, __LINE__, Stop::kDestroyIdle, true},
  };
  const std::vector<std::string> expected{"pending", "after"};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    const std::string name = UniqueName("replace");
    Gate go, started;
    g_received.Reset();
    g_next.Reset();
    // The other process is forked before any thread of this case starts.
    pid_t child = -1;
    if (c.in_child) {
      child = Spawn([&] {
        if (!go.Wait(60000)) return 1;
        double t0 = NowMs();
        CTraceObject next(name.c_str(), 1, 0, &RecordNext);
        double took = NowMs() - t0;
        if (next.m_pSharedMemory == nullptr) return 2;
        if (took > 1000) return 3;
        // Opened only after the replacement has been built and accepted, so the parent checks the
        // flag and writes "after" with that listener in place.
        started.Open();
        if (!g_next.WaitFor(2)) return 4;
        std::this_thread::sleep_for(100ms);
        return g_next.Snapshot() == expected ? 0 : 5;
      });
    }
    // In the idle case nothing calls back before the stop, so there is nothing to hold.
    g_block_callback = c.stop != Stop::kDestroyIdle;
    g_in_callback = false;
    g_callback_done = false;
    auto* old = new CTraceObject(name.c_str(), 1, 0, &Blocking);
    ASSERT_NE(old->m_pSharedMemory, nullptr);
    CTraceObject w(name.c_str());
    if (c.stop != Stop::kDestroyIdle) {
      ASSERT_EQ(WriteString(w, "busy"), 0);
      ASSERT_TRUE(WaitUntil([] { return g_in_callback.load(); }));
      ASSERT_EQ(WriteString(w, "pending"), 0);  // an activation waits for the old thread
    }
    double t0 = NowMs();
    if (c.stop == Stop::kDestructor) {
      delete old;
      old = nullptr;
    } else {
      old->Destroy();
    }
    const double stop_ms = NowMs() - t0;
    if (c.stop == Stop::kDestroyIdle) {
      // In the idle case the string is written after the stop, since a live listener would have
      // taken it. In every case "pending" thus waits in the ring for the replacement.
      ASSERT_EQ(WriteString(w, "pending"), 0);
    }

    std::unique_ptr<CTraceObject> next;
    if (c.in_child) {
      ASSERT_TRUE(go.Open());
      ASSERT_TRUE(started.Wait(20000)) << "the other process's listener was refused or slow";
    } else {
      t0 = NowMs();
      // A later listener of the same process need not drain on its own; at the latest the write of
      // "after" wakes it, and it then takes "pending" first.
      next = std::make_unique<CTraceObject>(name.c_str(), 1, 0, &RecordNext);
      EXPECT_LT(NowMs() - t0, 1000);
      ASSERT_NE(next->m_pSharedMemory, nullptr) << "the replacement was refused";
    }
    // The destructor may use up its 1000 ms wait, so its limit is wide; Destroy does not wait for
    // the callback.
    EXPECT_LT(stop_ms, c.stop == Stop::kDestructor ? 3000 : 500);
    EXPECT_EQ(w.m_pSharedMemory->IsReaderActive(), 1);

    // The old callback ends; its thread must leave the new listener alone.
    g_block_callback = false;
    if (c.stop != Stop::kDestroyIdle) {
      ASSERT_TRUE(WaitUntil([] { return g_callback_done.load(); }));
    }
    std::this_thread::sleep_for(200ms);  // the old thread's way out
    // Flag and lock belong to the channel, not to one listener. A thread that cleared them on its
    // way out would make writers take the new listener for dead.
    EXPECT_EQ(w.m_pSharedMemory->IsReaderActive(), 1) << "the old thread cleared the new flag";
    EXPECT_TRUE(pf::ObjectLockAlive(w.m_pSharedMemory->m_aHandle, ravelin::channel::kListenerLock))
        << "the new listener lost its lock";
    ASSERT_EQ(WriteString(w, "after"), 0);
    if (c.in_child) {
      EXPECT_EQ(WaitChild(child), 0);
    } else {
      ASSERT_TRUE(g_next.WaitFor(2));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(g_next.Snapshot(), expected);
    }
    const auto old_got = g_received.Snapshot();
    // "busy" was being delivered when the stop came. If "pending" turned up here too, the old
    // thread would have drained once more.
    EXPECT_EQ(old_got, c.stop == Stop::kDestroyIdle ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"busy"})
        << "the old thread drained after it was told to stop";
    next.reset();
    delete old;
  }
}

TEST(Listener, TerminationWinsOverAPendingActivationAndLeavesTheBytes) {
  Watchdog dog(60s);
  const std::string name = UniqueName("both");
  g_received.Reset();
  g_block_callback = true;
  g_in_callback = false;
  auto* listener = new CTraceObject(name.c_str(), 1, 0, &Blocking);
  CTraceObject w(name.c_str());
  ASSERT_EQ(WriteString(w, "first"), 0);
  ASSERT_TRUE(WaitUntil([] { return g_in_callback.load(); }));
  ASSERT_EQ(WriteString(w, "pending"), 0);  // activation pending while busy
  // The destructor blocks while the callback is held, so it runs on a thread of its own and leaves
  // this one free to release the callback.
  std::thread stopper([&] { delete listener; });  // termination signalled too
  // Gives the destructor time to signal termination, yet stays well inside its 1000 ms wait, so
  // that both signals are pending when the callback returns.
  std::this_thread::sleep_for(200ms);
  g_block_callback = false;
  stopper.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_received.Snapshot(), std::vector<std::string>{"first"});
  // The string still in the ring shows that the thread obeyed the termination before the
  // activation.
  EXPECT_EQ(DrainStrings(w), std::vector<std::string>{"pending"});
}

long ReadInside(char* p, long n);
// The callback gets only bytes and a length, so the channel's name and the result of the read
// travel through globals.
std::string g_inside_channel;
// Starts at 1 so that a 0 can only come from the Read in the callback.
long g_inside_rc = 1;
// Reads the channel from inside its own callback, which needs the mutex. The result is stored
// before the string is collected, so a test that has waited for the string may look at
// g_inside_rc.
long ReadInside(char* p, long n) {
  CTraceObject t(g_inside_channel.c_str());
  unsigned char buf[16];
  long got;
  int w;
  g_inside_rc = t.Read(buf, sizeof buf, &got, &w);
  g_received.Add(p, n);
  return 0;
}

TEST(Listener, CallbacksRunWithoutTheChannelMutex) {
  Watchdog dog(60s);
  // Set before the listener starts, as its thread uses the name in the callback.
  g_inside_channel = UniqueName("nomutex");
  g_received.Reset();
  CTraceObject listener(g_inside_channel.c_str(), 1, 0, &ReadInside);
  CTraceObject w(g_inside_channel.c_str());
  ASSERT_EQ(WriteString(w, "x"), 0);
  ASSERT_TRUE(g_received.WaitFor(1));
  EXPECT_EQ(g_inside_rc, 0) << "Read inside a callback could not take the mutex";
}

TEST(Listener, DestroyWhileDrainingStopsDeliveryButNotTheWriters) {
  Watchdog dog(60s);
  const std::string name = UniqueName("destroy-live");
  g_received.Reset();
  CTraceObject listener(name.c_str(), 1, 0, &Record);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer has its own object, so its writes go on undisturbed after the listener's object
    // is destroyed.
    CTraceObject w(name.c_str());
    while (!stop) WriteString(w, std::string(200, 'd'));
  });
  ASSERT_TRUE(g_received.WaitFor(10));
  listener.Destroy();  // while the thread drains
  long size = 1;
  EXPECT_EQ(listener.Size(&size), E_FAIL);
  std::this_thread::sleep_for(100ms);
  int calls = g_received.calls.load();
  std::this_thread::sleep_for(200ms);
  // One more call is tolerated, for a delivery that was under way when the count was taken.
  EXPECT_LE(g_received.calls.load(), calls + 1) << "a destroyed listener kept delivering";
  stop = true;
  // Joined before the test returns, because the thread uses the local name and stop flag.
  writer.join();
}

TEST(Listener, AForkedChildNeitherStopsNorPinsItsParentsListener) {
  Watchdog dog(60s);
  const std::string name = UniqueName("forked");
  g_received.Reset();
  auto* listener = new CTraceObject(name.c_str(), 1, 0, &Record);
  Gate deleted;
  pid_t pid = Spawn([&] {
    // Runs the destructor on memory copied by the fork. The thread exists only in the parent, so
    // this must not signal it through the shared events.
    delete listener;  // the child's copy of the parent's object
    // The child then stays alive in pause, so a lock kept through its inherited handles would
    // still be held when the parent tries a new listener.
    if (!deleted.Open()) return 1;
    ::pause();
    return 0;
  });
  ASSERT_TRUE(deleted.Wait());
  CTraceObject w(name.c_str());
  ASSERT_EQ(WriteString(w, "parent-still-listens"), 0);
  EXPECT_TRUE(g_received.WaitFor(1)) << "the child's destructor ended the parent's thread";
  delete listener;
  // While the child lives, a new listener is accepted: the child does not
  // keep the old one's lock.
  CTraceObject next(name.c_str(), 1, 0, &Record);
  EXPECT_NE(next.m_pSharedMemory, nullptr);
  ::kill(pid, SIGKILL);
  WaitChild(pid);
}

TEST(Listener, OneLiveListenerPerChannelAndRestartsReceive) {
  Watchdog dog(120s);
  const std::string name = UniqueName("restart");
  // Outlives the generations, so the listeners come and go on one and the same region.
  CTraceObject w(name.c_str());
  for (int generation = 0; generation < 20; ++generation) {
    SCOPED_TRACE(generation);
    g_received.Reset();
    CTraceObject listener(name.c_str(), 1, 0, &Record);
    ASSERT_NE(listener.m_pSharedMemory, nullptr);
    // Destroying a refused listener takes the wait of about 1000 ms, so the 20 generations need
    // some 20 s of the watchdog's 120.
    CTraceObject second(name.c_str(), 1, 0, &Record);
    EXPECT_EQ(second.m_pSharedMemory, nullptr) << "a second live listener was accepted";
    ASSERT_EQ(WriteString(w, "gen" + std::to_string(generation)), 0);
    ASSERT_TRUE(g_received.WaitFor(1));
    EXPECT_EQ(g_received.Snapshot().back(), "gen" + std::to_string(generation));
  }
}

// A second listener is refused its thread only: it keeps its callback and
// raw flag, so Notify on it delivers; destroying it leaves the live
// listener, in another process, alone.
TEST(Listener, ARefusedSecondListenerKeepsItsCallbackAndRawFlag) {
  Watchdog dog(60s);
  struct Case {
    const char* file;
    int line;
    unsigned raw;
    std::vector<std::string> calls;
  };
  // The same five bytes in both rows: split gives two strings, raw one block with the NUL inside.
  const Case cases[] = {{__FILE__, __LINE__, 0, {"ab", "cd"}},
                        {__FILE__, __LINE__, 0x100, {std::string("ab\0cd", 5)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    const std::string name = UniqueName("refused");
    Gate ready;
    g_received.Reset();
    // The live listener runs in a child, so its collector is separate and the parent's holds only
    // what Notify on the refused object delivers.
    pid_t first = Spawn([&] {
      CTraceObject l(name.c_str(), 1, 0, &Record);
      if (l.m_pSharedMemory == nullptr) return 1;
      ready.Open();
      if (!g_received.WaitFor(1)) return 2;
      return g_received.Snapshot() == std::vector<std::string>{"alive"} ? 0 : 3;
    });
    ASSERT_TRUE(ready.Wait(20000));
    {
      CTraceObject second(name.c_str(), 1, c.raw, &Record);
      EXPECT_EQ(second.m_pSharedMemory, nullptr) << "a second live listener was accepted";
      EXPECT_EQ(second.m_pfnNotify, &Record);
      EXPECT_EQ(second.m_bRawNotify, c.raw);
      // No NUL at the end: "cd" is delivered because the length ends there.
      char block[] = {'a', 'b', '\0', 'c', 'd'};
      EXPECT_EQ(second.Notify(block, 5), 0);
      EXPECT_EQ(g_received.Snapshot(), c.calls);
    }
    CTraceObject w(name.c_str());
    // Written after the refused object has been destroyed, so it shows that neither the refusal
    // nor the destruction hurt the child's listener.
    ASSERT_EQ(WriteString(w, "alive"), 0);
    EXPECT_EQ(WaitChild(first), 0) << "the live listener was disturbed";
  }
}

// A forked child is a process of its own: its first listener drains what
// the channel holds at once, although its parent's first listener has
// drained already; the parent's later listeners still wait for a writer.
TEST(Listener, AForkedChildsFirstListenerDrainsAtOnce) {
  Watchdog dog(60s);
  const std::string a = UniqueName("fork-initial-a"), b = UniqueName("fork-initial-b"),
                    c = UniqueName("fork-initial-c");
  g_received.Reset();
  {
    CTraceObject wa(a.c_str());
    ASSERT_EQ(WriteString(wa, "held-a"), 0);
    // This uses up the parent's initial drain, so the parent's listener on the third channel has
    // to wait for a writer.
    CTraceObject first(a.c_str(), 1, 0, &Record);  // the parent's initial drain
    ASSERT_TRUE(g_received.WaitFor(1));
  }
  g_received.Reset();
  CTraceObject wb(b.c_str()), wc(c.c_str());
  ASSERT_EQ(WriteString(wb, "held-b"), 0);
  ASSERT_EQ(WriteString(wc, "held-c"), 0);
  EXPECT_EQ(RunChild([&] {
              // The child inherits the parent's memory, including any note that the initial drain
              // is done, and must still count as a fresh process.
              CTraceObject l(b.c_str(), 1, 0, &Record);
              if (!g_received.WaitFor(1)) return 1;
              return g_received.Snapshot() == std::vector<std::string>{"held-b"} ? 0 : 2;
            }),
            0);
  CTraceObject l(c.c_str(), 1, 0, &Record);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(g_received.Snapshot().empty()) << "a later listener of the parent drained unasked";
  ASSERT_EQ(WriteString(wc, "new-c"), 0);
  ASSERT_TRUE(g_received.WaitFor(2));
  // The write of "new-c" wakes the listener, which takes the string already held before the new
  // one.
  EXPECT_EQ(g_received.Snapshot(), (std::vector<std::string>{"held-c", "new-c"}));
}

TEST(Listener, CopiesNeitherStopTheSourceNorWait) {
  Watchdog dog(60s);
  const std::string name = UniqueName("copylistener");
  g_received.Reset();
  CTraceObject listener(name.c_str(), 1, 0, &Record);
  CTraceObject w(name.c_str());
  {
    CTraceObject copy(listener);
    // The copy carries the listener flag, so its destructor cannot tell from that flag alone that
    // the thread is not its own.
    EXPECT_NE(copy.m_bNotify, 0);
  }
  ASSERT_EQ(WriteString(w, "still"), 0);
  ASSERT_TRUE(g_received.WaitFor(1)) << "destroying a copy stopped the source's thread";
  double t0 = NowMs();
  { CTraceObject copy(listener); }
  // Waiting for the finish would take about 1000 ms; staying under 900 rules it out.
  EXPECT_LT(NowMs() - t0, 900) << "a copy's destruction waited for a finish";
}

TEST(Listener, AListenerWhoseSetUpFailedTakesTheFinishWaitOnDestruction) {
  const std::string name = UniqueName("failed");
  CTraceObject first(name.c_str(), 1, 0, &Record);
  double t0 = NowMs();
  { CTraceObject refused(name.c_str(), 1, 0, &Record); }
  double took = NowMs() - t0;
  // No thread was started for the refused object, so nothing ends its wait early and it runs to
  // the full 1000 ms; 900 allows for slack.
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 20000);
  // And it did not end the live listener's thread.
  g_received.Reset();
  CTraceObject w(name.c_str());
  ASSERT_EQ(WriteString(w, "alive"), 0);
  EXPECT_TRUE(g_received.WaitFor(1));
}

TEST(Listener, AListenerKilledInAnotherProcessBlocksNeitherWritersNorANewListener) {
  Watchdog dog(60s);
  const std::string name = UniqueName("killed");
  CTraceObject w(name.c_str());  // keeps the region alive past the kill
  Gate listening;
  pid_t pid = Spawn([&] {
    CTraceObject l(name.c_str(), 1, 0, &Record);
    if (l.m_pSharedMemory == nullptr) return 1;
    if (!listening.Open()) return 2;
    ::pause();
    return 0;
  });
  ASSERT_TRUE(listening.Wait());
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);
  // SIGKILL lets no clean-up run, so the flag in shared memory stays at 1 although nobody is
  // listening.
  EXPECT_EQ(w.m_pSharedMemory->IsReaderActive(), 1) << "the dead listener left its flag";
  std::vector<char> big(kCapacity, 'k');
  long n;
  int wrapped;
  ASSERT_EQ(w.Write(big.data(), kCapacity, &n, &wrapped), 0);
  double t0 = NowMs();
  // This write overflows the full ring with the stale flag in view. The writer must notice that
  // the listener is dead, overwrite without a pause and report the loss.
  ASSERT_EQ(w.Write(big.data(), 100, &n, &wrapped), 0);
  EXPECT_LT(NowMs() - t0, 240) << "paused for a dead listener";
  EXPECT_EQ(wrapped, 1);
  g_received.Reset();
  CTraceObject listener(name.c_str(), 1, 0, &Record);
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  ASSERT_EQ(WriteString(w, "x"), 0);
  // Counts deliveries only: the ring still holds 'k' bytes without a NUL, so the text that arrives
  // need not be a plain "x".
  EXPECT_TRUE(g_received.WaitFor(1)) << "the new listener received nothing";
}

}  // namespace
