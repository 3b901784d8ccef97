// The listener (channel/listener.cpp and the units behind it): the first
// listener's drain, delivery from many writer processes, the stops and the
// replacement of a listener, one live listener per channel, forks, copies,
// and a listener killed in another process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/channel_names.h"
#include "platform/named_event.h"
#include "platform/object_lock.h"
#include "platform/object_store.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "reliability/harness.h"
#include "support/case_at.h"
#include "support/channel_io.h"
#include "support/collectors.h"
#include "support/gate.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

// What the listener's callbacks received, in order.
Collector g_received;

long Record(char* p, long n) {
  g_received.Add(p, n);
  return g_received.result;
}

TEST(Listener, TheFirstListenerOfAProcessDrainsAtOnceLaterOnesWait) {
  Watchdog dog(60s);
  const std::string a = UniqueName("initial-a"), b = UniqueName("initial-b");
  CTraceObject wa(a.c_str()), wb(b.c_str());
  ASSERT_EQ(WriteString(wa, "held-a"), 0);
  ASSERT_EQ(WriteString(wb, "held-b"), 0);
  // A fresh process: its first listener delivers what is held, unasked.
  EXPECT_EQ(RunChild([&] {
              CTraceObject la(a.c_str(), 1, 0, &Record);
              if (!g_received.WaitFor(1)) return 1;
              if (g_received.Snapshot() != std::vector<std::string>{"held-a"}) return 2;
              CTraceObject lb(b.c_str(), 1, 0, &Record);
              std::this_thread::sleep_for(200ms);
              if (g_received.Snapshot().size() != 1) return 3;  // waits for a writer
              CTraceObject w(b.c_str());
              if (WriteString(w, "new-b") != 0) return 4;
              if (!g_received.WaitFor(3)) return 5;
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
        lost += wrapped;
      }
      return lost == 0 ? 0 : 2;
    }));
  CTraceObject listener(name.c_str(), 1, 0, &Record);
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  go->store(1);
  bool any_wrapped = false;
  for (pid_t pid : pids) {
    int rc = WaitChild(pid, 100s);
    EXPECT_TRUE(rc == 0 || rc == 2) << rc;
    any_wrapped = any_wrapped || rc == 2;
  }
  if (!any_wrapped) {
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
      EXPECT_GE(i, next[w]) << "writer " << w << " delivered twice or out of order";
      next[w] = i + 1;
    } else {
      ASSERT_EQ(i, next[w]++) << "writer " << w;
    }
  }
  if (!any_wrapped) {
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kRecords);
  }
}

std::atomic<bool> g_block_callback{false};
std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_callback_done{false};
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
    CaseAt at;
    bool destroy;  // Destroy first, instead of the destructor
    double min_ms, max_ms;
  };
  const Case cases[] = {{CASE_AT, false, 900, 20000}, {CASE_AT, true, 0, 500}};
  for (const auto& c : cases) {
    CASE_TRACE(c);
    const std::string name = UniqueName("slow");
    g_received.Reset();
    g_block_callback = true;
    g_in_callback = false;
    g_callback_done = false;
    auto* listener = new CTraceObject(name.c_str(), 1, 0, &Blocking);
    ASSERT_NE(listener->m_pSharedMemory, nullptr);
    // Held by the notification thread alone, for its whole life.
    pf::NamedEvent* terminate = nullptr;
    ASSERT_EQ(pf::NamedEvent::Open(listener->m_strTerminateEventName, &terminate),
              pf::Error::kNone);
    CTraceObject w(name.c_str());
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
    EXPECT_FALSE(g_callback_done.load()) << "the stop waited for the callback";
    g_block_callback = false;
    ASSERT_TRUE(WaitUntil([] { return g_callback_done.load(); }));
    ASSERT_TRUE(WaitUntil([&] { return terminate->holders() == 0; }))
        << "the old thread did not end";
    EXPECT_EQ(g_received.Snapshot(), std::vector<std::string>{"first"})
        << "the callback was called after the stop";
    // A new listener starts.
    ASSERT_TRUE(WaitUntil([&] {
      CTraceObject again(name.c_str(), 1, 0, &Record);
      return again.m_pSharedMemory != nullptr;
    }));
    delete listener;
  }
}

// What the replacement of a listener received.
Collector g_next;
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
  enum class Stop { kDestructor, kDestroyBusy, kDestroyIdle };
  struct Case {
    CaseAt at;
    Stop stop;
    bool in_child;
  };
  const Case cases[] = {
      {CASE_AT, Stop::kDestructor, false},  {CASE_AT, Stop::kDestructor, true},
      {CASE_AT, Stop::kDestroyBusy, false}, {CASE_AT, Stop::kDestroyBusy, true},
      {CASE_AT, Stop::kDestroyIdle, false}, {CASE_AT, Stop::kDestroyIdle, true},
  };
  const std::vector<std::string> expected{"pending", "after"};
  for (const auto& c : cases) {
    CASE_TRACE(c);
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
        started.Open();
        if (!g_next.WaitFor(2)) return 4;
        std::this_thread::sleep_for(100ms);
        return g_next.Snapshot() == expected ? 0 : 5;
      });
    }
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
      ASSERT_EQ(WriteString(w, "pending"), 0);
    }

    std::unique_ptr<CTraceObject> next;
    if (c.in_child) {
      ASSERT_TRUE(go.Open());
      ASSERT_TRUE(started.Wait(20000)) << "the other process's listener was refused or slow";
    } else {
      t0 = NowMs();
      next = std::make_unique<CTraceObject>(name.c_str(), 1, 0, &RecordNext);
      EXPECT_LT(NowMs() - t0, 1000);
      ASSERT_NE(next->m_pSharedMemory, nullptr) << "the replacement was refused";
    }
    EXPECT_LT(stop_ms, c.stop == Stop::kDestructor ? 3000 : 500);
    EXPECT_EQ(w.m_pSharedMemory->IsReaderActive(), 1);

    // The old callback ends; its thread must leave the new listener alone.
    g_block_callback = false;
    if (c.stop != Stop::kDestroyIdle) {
      ASSERT_TRUE(WaitUntil([] { return g_callback_done.load(); }));
    }
    std::this_thread::sleep_for(200ms);  // the old thread's way out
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
  ASSERT_EQ(WriteString(w, "pending"), 0);        // activation pending while busy
  std::thread stopper([&] { delete listener; });  // termination signalled too
  std::this_thread::sleep_for(200ms);
  g_block_callback = false;
  stopper.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_received.Snapshot(), std::vector<std::string>{"first"});
  EXPECT_EQ(DrainStrings(w), std::vector<std::string>{"pending"});
}

long ReadInside(char* p, long n);
std::string g_inside_channel;
long g_inside_rc = 1;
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
  EXPECT_LE(g_received.calls.load(), calls + 1) << "a destroyed listener kept delivering";
  stop = true;
  writer.join();
}

TEST(Listener, AForkedChildNeitherStopsNorPinsItsParentsListener) {
  Watchdog dog(60s);
  const std::string name = UniqueName("forked");
  g_received.Reset();
  auto* listener = new CTraceObject(name.c_str(), 1, 0, &Record);
  Gate deleted;
  pid_t pid = Spawn([&] {
    delete listener;  // the child's copy of the parent's object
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
  CTraceObject w(name.c_str());
  for (int generation = 0; generation < 20; ++generation) {
    SCOPED_TRACE(generation);
    g_received.Reset();
    CTraceObject listener(name.c_str(), 1, 0, &Record);
    ASSERT_NE(listener.m_pSharedMemory, nullptr);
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
    CaseAt at;
    unsigned raw;
    std::vector<std::string> calls;
  };
  const Case cases[] = {{CASE_AT, 0, {"ab", "cd"}}, {CASE_AT, 0x100, {std::string("ab\0cd", 5)}}};
  for (const auto& c : cases) {
    CASE_TRACE(c);
    const std::string name = UniqueName("refused");
    Gate ready;
    g_received.Reset();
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
      char block[] = {'a', 'b', '\0', 'c', 'd'};
      EXPECT_EQ(second.Notify(block, 5), 0);
      EXPECT_EQ(g_received.Snapshot(), c.calls);
    }
    CTraceObject w(name.c_str());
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
    CTraceObject first(a.c_str(), 1, 0, &Record);  // the parent's initial drain
    ASSERT_TRUE(g_received.WaitFor(1));
  }
  g_received.Reset();
  CTraceObject wb(b.c_str()), wc(c.c_str());
  ASSERT_EQ(WriteString(wb, "held-b"), 0);
  ASSERT_EQ(WriteString(wc, "held-c"), 0);
  EXPECT_EQ(RunChild([&] {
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
    EXPECT_NE(copy.m_bNotify, 0);
  }
  ASSERT_EQ(WriteString(w, "still"), 0);
  ASSERT_TRUE(g_received.WaitFor(1)) << "destroying a copy stopped the source's thread";
  double t0 = NowMs();
  { CTraceObject copy(listener); }
  EXPECT_LT(NowMs() - t0, 900) << "a copy's destruction waited for a finish";
}

TEST(Listener, AListenerWhoseSetUpFailedTakesTheFinishWaitOnDestruction) {
  const std::string name = UniqueName("failed");
  CTraceObject first(name.c_str(), 1, 0, &Record);
  double t0 = NowMs();
  { CTraceObject refused(name.c_str(), 1, 0, &Record); }
  double took = NowMs() - t0;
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
  EXPECT_EQ(w.m_pSharedMemory->IsReaderActive(), 1) << "the dead listener left its flag";
  std::vector<char> big(kCapacity, 'k');
  long n;
  int wrapped;
  ASSERT_EQ(w.Write(big.data(), kCapacity, &n, &wrapped), 0);
  double t0 = NowMs();
  ASSERT_EQ(w.Write(big.data(), 100, &n, &wrapped), 0);
  EXPECT_LT(NowMs() - t0, 240) << "paused for a dead listener";
  EXPECT_EQ(wrapped, 1);
  g_received.Reset();
  CTraceObject listener(name.c_str(), 1, 0, &Record);
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  ASSERT_EQ(WriteString(w, "x"), 0);
  EXPECT_TRUE(g_received.WaitFor(1)) << "the new listener received nothing";
}

}  // namespace
