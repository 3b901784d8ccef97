// Fault injection across real processes: writers killed inside the channel
// mutex, a writer stopped while it owns it, listeners killed idle, inside
// their callback and at random points, and the files that crashed processes
// leave behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "reliability/harness.h"
#include "reliability/records.h"
#include "support/case_at.h"
#include "support/channel_io.h"
#include "support/collectors.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace ravelin::reliability {
namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

std::uint32_t Seed() {
  std::uint32_t s = std::random_device{}();
  std::printf("seed %u\n", s);
  return s;
}

// What the listener's callback received, in order.
Collector g_collected;
long Collect(char* p, long n) {
  g_collected.Add(p, n);
  return 0;
}

// Whether a write that overwrites held bytes goes through at once, as it
// must when no live listener can drain: fills the channel, then overflows it.
double OverflowingWriteMs(CTraceObject& t) {
  std::string fill(kCapacity, 'f');
  long n;
  int w;
  t.Clear();
  t.Write(fill.data(), kCapacity, &n, &w);
  double t0 = NowMs();
  t.Write(fill.data(), 100, &n, &w);
  double took = NowMs() - t0;
  t.Clear();
  return took;
}

// ---------------------------------------------------------------------------
// Writers killed while writing.

// A drained block after a writer was killed: intact records, except that a
// wrapped drain may begin with up to three strings that are the remains of
// records whose heads were overwritten, or the killed writer's record spliced
// onto them.  Three, not two: a copy killed midway need not have stored a
// clean prefix (memcpy stores the first bytes of a large copy last), so old
// bytes, a NUL among them, can stand before the killed record's fragment.
// The newest record must be `last`, whole.
std::string CheckDrainAfterKill(const unsigned char* p, long n, bool wrapped,
                                const std::string& last) {
  auto strings = SplitBlock(p, n);
  if (strings.empty() || strings.back() != std::string_view(last.data(), last.size() - 1))
    return "the newest record is not the last one drained";
  for (std::size_t i = 0; i + 1 < strings.size(); ++i) {
    Parsed r;
    if (ParseRecord(strings[i], &r)) continue;
    if (wrapped && i < 3) continue;
    return "string " + std::to_string(i) + " of " + std::to_string(strings.size()) +
           (wrapped ? " (wrapped)" : " (not wrapped)") + " is torn: " + Ledger::Head(strings[i]);
  }
  return {};
}

TEST(WriterKilled, HundredsOfKillsInsideWritesLeaveAConsistentRingAndStallNobody) {
  const int kills = static_cast<int>(300 * Scale());
  Watchdog dog(std::chrono::seconds(120 + kills / 2));
  const std::string name = UniqueName("killwriter");
  CTraceObject keeper(name.c_str());  // keeps the region alive across the kills
  ASSERT_NE(keeper.m_pSharedMemory, nullptr);
  pf::NamedMutex* mutex = nullptr;
  ASSERT_EQ(pf::NamedMutex::Open(keeper.m_strMutexName, &mutex), pf::Error::kNone);

  // Large records keep the writer inside the mutex most of the time, and
  // take the fit path, the overflow path and the split copy in turn.
  const std::string records[] = {MakeRecord(1, 0, 131000), MakeRecord(1, 1, 70001),
                                 MakeRecord(1, 2, 20000), MakeRecord(1, 3, 99)};
  struct Progress {
    std::atomic<std::uint32_t> writes{0};
    std::atomic<std::uint32_t> token{0};
  };
  Shared<Progress> progress;
  ASSERT_TRUE(progress);
  std::mt19937 rng(Seed());
  std::vector<unsigned char> buf(kCapacity);
  int inside = 0, repaired = 0;
  double slowest = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE(k);
    progress->writes = 0;
    progress->token = 0;
    const std::uint32_t start_after = 1 + rng() % 4;
    pid_t pid = Spawn([&] {
      CTraceObject t(name.c_str());
      if (t.m_pSharedMemory == nullptr) return 1;
      progress->token = pf::ProcessToken();
      for (std::uint32_t i = 0;; ++i) {
        if (WriteBytes(t, records[i % 4]) != 0) return 2;
        progress->writes.fetch_add(1);
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return progress->writes.load() >= start_after; }, 20s));
    const auto spin = std::chrono::microseconds(rng() % 300);
    for (auto until = std::chrono::steady_clock::now() + spin;
         std::chrono::steady_clock::now() < until;) {
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(WaitChild(pid), 128 + SIGKILL);
    std::uint32_t word = pf::LoadAcquire(mutex->word());
    if ((word & ~pf::NamedMutex::kWaitersBit) == progress->token.load()) ++inside;

    // A new writer and a reader complete within a second, and the ring is
    // consistent after the write.
    const std::string mine =
        MakeRecord(2, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(50 + rng() % 2000));
    double t0 = NowMs();
    ASSERT_EQ(WriteBytes(keeper, mine), 0);
    double wrote = NowMs() - t0;
    RingFields f = ReadFields(*keeper.m_pSharedMemory);
    ASSERT_EQ(RingInvariantBroken(f), "");
    if (f.loss != 0) ++repaired;
    long n = 0;
    int wrapped = 0;
    ASSERT_EQ(keeper.Read(buf.data(), kCapacity, &n, &wrapped), 0);
    double both = NowMs() - t0;
    slowest = std::max(slowest, both);
    EXPECT_LT(wrote, 1000);
    EXPECT_LT(both, 1000);
    EXPECT_EQ(n, f.size);
    EXPECT_EQ(wrapped, f.wrap != 0 || f.loss != 0);
    ASSERT_EQ(CheckDrainAfterKill(buf.data(), n, wrapped != 0, mine), "");
    EXPECT_EQ(RingInvariantBroken(ReadFields(*keeper.m_pSharedMemory)), "");
  }
  std::printf("%d kills, %d inside the mutex, %d repairs, slowest recovery %.1f ms\n", kills,
              inside, repaired, slowest);
  RecordProperty("kills_inside_mutex", inside);
  EXPECT_GT(inside, 0) << "no kill landed inside the mutex: the test proves nothing";
}

// ---------------------------------------------------------------------------
// A writer stopped while it owns the channel mutex.

TEST(WriterStopped, ReadersAndWritersGiveUpAndNothingIsLostAfterContinue) {
  Watchdog dog(180s);
  const std::string name = UniqueName("stopwriter");
  g_collected.Take();
  CTraceObject reader(name.c_str());
  pf::NamedMutex* mutex = nullptr;
  ASSERT_EQ(pf::NamedMutex::Open(reader.m_strMutexName, &mutex), pf::Error::kNone);

  // The writers are forked before the listener starts its thread (a child
  // forked from a process with threads may inherit a lock of a sanitizer's
  // runtime held) and start on their `go`.
  struct Control {
    std::atomic<int> go[2] = {0, 0};
    std::atomic<std::uint32_t> token{0};
    std::atomic<int> stop{0};
    std::atomic<std::uint32_t> written[2] = {0, 0};
    std::atomic<std::uint32_t> wrapped[2] = {0, 0};
    std::atomic<std::uint32_t> failed[2] = {0, 0};  // writes refused with E_FAIL
  };
  Shared<Control> ctl;
  ASSERT_TRUE(ctl);
  auto writer = [&](std::uint32_t id, std::uint32_t count, std::uint32_t len) {
    return Spawn([&, id, count, len] {
      if (!WaitUntil([&] { return ctl->go[id].load() != 0; }, 60s)) return 3;
      CTraceObject t(name.c_str());
      if (t.m_pSharedMemory == nullptr) return 1;
      if (id == 0) ctl->token = pf::ProcessToken();
      for (std::uint32_t i = 0; i < count && (id != 0 || ctl->stop.load() == 0); ++i) {
        int w = 0;
        const long rc = WriteBytes(t, MakeRecord(id, i, len), &w);
        if (rc == E_FAIL && id == 1) {
          // The mutex's owner is stopped: try the same record again.
          ctl->failed[id].fetch_add(1);
          std::this_thread::sleep_for(1ms);
          --i;
          continue;
        }
        if (rc != 0) return 2;
        ctl->written[id].fetch_add(1);
        ctl->wrapped[id].fetch_add(static_cast<std::uint32_t>(w));
        // Paced, so that the listener keeps up however busy the machine.
        if (id == 0) std::this_thread::sleep_for(300us);
      }
      return 0;
    });
  };
  // Large records keep the writer inside the mutex for a good part of its time.
  pid_t a = writer(0, 0xFFFFFFFFu, 60000);
  constexpr std::uint32_t kLate = 100;
  pid_t b = writer(1, kLate, 300);
  CTraceObject listener(name.c_str(), 1, 0, &Collect);
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  ctl->go[0] = 1;
  ASSERT_TRUE(WaitUntil([&] { return ctl->written[0].load() > 2; }));

  // Stop it until it is caught owning the mutex.
  std::mt19937 rng(Seed());
  bool caught = false;
  for (int attempt = 0; attempt < 20000 && !caught; ++attempt) {
    ASSERT_TRUE(StopChild(a));
    std::uint32_t word = pf::LoadAcquire(mutex->word());
    caught = (word & ~pf::NamedMutex::kWaitersBit) == ctl->token.load();
    if (!caught) {
      ::kill(a, SIGCONT);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
  }
  ASSERT_TRUE(caught) << "the writer was never stopped inside the mutex";
  const std::uint32_t before = ctl->written[0].load();

  // Readers give up after 250 ms and take nothing.
  for (int i = 0; i < 2; ++i) {
    std::vector<unsigned char> buf(kCapacity);
    long n = 9;
    int w = 9;
    double t0 = NowMs();
    EXPECT_EQ(reader.Read(buf.data(), kCapacity, &n, &w), E_FAIL);
    double took = NowMs() - t0;
    EXPECT_GE(took, 240);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(n + w, 0);
    EXPECT_EQ(reader.Clear(), E_FAIL);
  }
  // Writers give up too, and store nothing.
  ctl->go[1] = 1;
  EXPECT_TRUE(WaitUntil([&] { return ctl->failed[1].load() >= 2; }, 20s))
      << "a writer waited for a stopped owner";
  EXPECT_EQ(ctl->written[1].load(), 0u) << "a writer went past a stopped owner";
  EXPECT_EQ(ctl->written[0].load(), before);

  ctl->stop = 1;  // the stopped writer finishes the write it is in, then ends
  ::kill(a, SIGCONT);
  EXPECT_EQ(WaitChild(b, 60s), 0);
  EXPECT_EQ(ctl->written[1].load(), kLate);
  EXPECT_EQ(WaitChild(a, 60s), 0);
  EXPECT_EQ(ctl->written[0].load(), before + 1) << "the interrupted write was not completed";

  // Nothing lost: every record of both writers arrives once, in order.
  const std::uint32_t total = ctl->written[0].load() + kLate;
  EXPECT_EQ(ctl->wrapped[0].load() + ctl->wrapped[1].load(), 0u);
  ASSERT_TRUE(g_collected.WaitFor(total, 60s));
  std::this_thread::sleep_for(100ms);
  Ledger ledger(2);
  for (const auto& s : g_collected.Take()) ASSERT_EQ(ledger.Take(s), "");
  EXPECT_EQ(ledger.next(0), ctl->written[0].load());
  EXPECT_EQ(ledger.next(1), kLate);
}

// A process stopped while it owns the channel mutex, as by Ctrl-Z: a Write
// gives up after its 250 ms with E_FAIL and stores nothing, and the later
// writes of the process (through any object on the channel) fail at once
// while that owner still holds the mutex; Read keeps its own 250 ms.  Once
// the owner runs again, a new hold of its is waited for as any other, and
// after its release writes succeed again.  Killed instead, the owner is
// taken over by the next write, as any dead owner.
TEST(WriterStopped, WritesGiveUpOnAStoppedOwnerOnceAndThenAtOnceUntilItLetsGo) {
  Watchdog dog(120s);
  // A write refused as a write that did not get the mutex: E_FAIL, outputs
  // 0.  `ms` gets how long it took.
  auto refused = [](CTraceObject& o, double* ms) {
    char rec[] = "stalled";
    long n = 9;
    int w = 9;
    const double t0 = NowMs();
    const long rc = o.Write(rec, sizeof rec, &n, &w);
    *ms = NowMs() - t0;
    return rc == E_FAIL && n == 0 && w == 0;
  };
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "continued");
    const std::string name = UniqueName("stalled");
    CTraceObject t(name.c_str());
    ASSERT_NE(t.m_pSharedMemory, nullptr);
    pf::NamedMutex* mutex = Mutex(t.m_strMutexName);
    ASSERT_NE(mutex, nullptr);
    Gate locked, relocked, release;
    pid_t owner = Spawn([&] {
      pf::NamedMutex* m = nullptr;
      if (pf::NamedMutex::Open(name + "_SharedMutex", &m) != pf::Error::kNone) return 1;
      if (!LockWithoutBound(m)) return 5;
      if (!locked.Open()) return 2;
      ::raise(SIGSTOP);
      // Continued: let go, and hold it again until told.
      m->Unlock();
      if (!LockWithoutBound(m)) return 6;
      if (!relocked.Open()) return 3;
      const bool told = release.Wait();
      m->Unlock();
      return told ? 0 : 4;
    });
    ChildReaper reaper(owner);
    ASSERT_TRUE(locked.Wait(20000));
    ASSERT_TRUE(WaitStopped(owner));

    double ms = 0;
    EXPECT_TRUE(refused(t, &ms));
    EXPECT_GE(ms, 240);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(mutex->stalled_word(), pf::LoadAcquire(mutex->word()))
        << "the process does not remember the owner it gave up on";

    // Later writes fail at once, through this object, a copy and another
    // object on the channel: twenty of them take far less than one wait each.
    CTraceObject copy(t);
    CTraceObject other(name.c_str());
    double total = 0;
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(refused(i % 3 == 0 ? t : i % 3 == 1 ? copy : other, &ms));
      total += ms;
    }
    EXPECT_LT(total, 20 * 250 / 2) << "later writes waited for the stopped owner again";
    // Read still waits its 250 ms.
    std::vector<unsigned char> buf(kCapacity);
    long n = 0;
    int w = 0;
    double t0 = NowMs();
    EXPECT_EQ(t.Read(buf.data(), kCapacity, &n, &w), E_FAIL);
    EXPECT_GE(NowMs() - t0, 240);

    if (killed) {
      ::kill(owner, SIGKILL);
      EXPECT_EQ(WaitChild(owner), 128 + SIGKILL);
    } else {
      // Continued, the owner lets go and holds the mutex anew: that hold is
      // waited for again, and given up on after the budget.
      ASSERT_EQ(::kill(owner, SIGCONT), 0);
      ASSERT_TRUE(relocked.Wait(20000));
      EXPECT_TRUE(refused(other, &ms));
      EXPECT_GE(ms, 240) << "a new hold of a resumed owner was taken for the stopped one";
      ASSERT_TRUE(release.Open());
      EXPECT_EQ(WaitChild(owner), 0);
    }
    reaper.Dismiss();

    // Writes succeed again, and only theirs are stored.
    ASSERT_EQ(WriteString(copy, "after"), 0);
    ASSERT_EQ(WriteString(t, "again"), 0);
    EXPECT_EQ(mutex->stalled_word(), 0u);
    EXPECT_EQ(DrainStrings(other), (std::vector<std::string>{"after", "again"}));
  }
}

// A callback that stays busy while g_hold_callback is set, and says when it
// started.
std::atomic<bool> g_hold_callback{false};
std::atomic<bool> g_in_held_callback{false};
long HoldCallback(char*, long) {
  g_in_held_callback = true;
  while (g_hold_callback.load()) std::this_thread::sleep_for(1ms);
  return 0;
}

// A listener stopped while a stopped process owns the mutex, idle, busy in
// its callback or with its thread waiting for the mutex in a drain: the
// destructor keeps its 1000 ms bound (much less where no callback runs),
// Destroy returns at once, and a new listener starts in bounded time while
// the owner is still stopped, keeps its flag, and receives once the owner
// goes on.
TEST(WriterStopped, AListenerStopsInBoundedTimeAndIsReplacedWhileAStoppedProcessOwnsTheMutex) {
  Watchdog dog(120s);
  enum class Busy { kIdle, kCallback, kDrain };
  struct Case {
    CaseAt at;
    Busy busy;
    bool destroy;  // Destroy first, instead of the destructor
    double bound_ms;
  };
  const Case cases[] = {
      {CASE_AT, Busy::kIdle, false, 500},    {CASE_AT, Busy::kCallback, false, 1200},
      {CASE_AT, Busy::kDrain, false, 750},   {CASE_AT, Busy::kIdle, true, 500},
      {CASE_AT, Busy::kCallback, true, 500}, {CASE_AT, Busy::kDrain, true, 500},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    const std::string name = UniqueName("stopdestroy");
    g_hold_callback = true;
    g_in_held_callback = false;
    g_collected.Take();
    // The owner is forked before the listener starts its thread, and locks
    // on `go`.
    Gate locked, go;
    pid_t owner = Spawn([&] {
      pf::NamedMutex* m = nullptr;
      if (pf::NamedMutex::Open(name + "_SharedMutex", &m) != pf::Error::kNone) return 1;
      if (!go.Wait(60000)) return 2;
      if (!LockWithoutBound(m)) return 3;
      locked.Open();
      ::raise(SIGSTOP);
      m->Unlock();
      return 0;
    });
    auto* listener = new CTraceObject(name.c_str(), 1, 0, &HoldCallback);
    ASSERT_NE(listener->m_pSharedMemory, nullptr);
    CTraceObject w(name.c_str());
    if (c.busy == Busy::kCallback) {
      ASSERT_EQ(WriteBytes(w, std::string("busy", 5)), 0);
      ASSERT_TRUE(WaitUntil([] { return g_in_held_callback.load(); }));
    }
    ASSERT_TRUE(go.Open());
    ASSERT_TRUE(locked.Wait(20000));
    ASSERT_TRUE(WaitStopped(owner));
    if (c.busy == Busy::kDrain) {
      // A write would wait for the owner: wake the listener directly.
      pf::NamedEvent* read = nullptr;
      ASSERT_EQ(pf::NamedEvent::Open(name + "_ReadActivationEvent", &read), pf::Error::kNone);
      read->Signal();
      // Until the listener's drain sleeps on the mutex the owner holds.
      pf::NamedMutex* mutex = Mutex(name + "_SharedMutex");
      ASSERT_NE(mutex, nullptr);
      ASSERT_TRUE(WaitUntil([&] { return (pf::LoadSeqCst(mutex->count_word()) & 0xFFFFu) != 0; }))
          << "the listener did not wait for the mutex";
    }
    double t0 = NowMs();
    if (c.destroy) {
      listener->Destroy();
    } else {
      delete listener;
      listener = nullptr;
    }
    const double took = NowMs() - t0;
    t0 = NowMs();
    CTraceObject next(name.c_str(), 1, 0, &Collect);
    const double start_ms = NowMs() - t0;
    const bool accepted = next.m_pSharedMemory != nullptr;
    ::kill(owner, SIGCONT);
    g_hold_callback = false;
    EXPECT_EQ(WaitChild(owner), 0);
    std::printf("line %d: stop %.1f ms, next start %.1f ms\n", c.at.line, took, start_ms);
    EXPECT_LT(took, c.bound_ms) << "the stop waited for the stopped owner";
    EXPECT_LT(start_ms, 750) << "the next listener's start waited for the stopped owner";
    ASSERT_TRUE(accepted) << "the next listener was refused";
    std::this_thread::sleep_for(200ms);  // the old thread's way out
    EXPECT_EQ(w.m_pSharedMemory->IsReaderActive(), 1) << "the next listener's flag was cleared";
    ASSERT_EQ(WriteBytes(w, std::string("after", 6)), 0);
    EXPECT_TRUE(g_collected.WaitForItem("after", 20s)) << "the next listener received nothing";
    delete listener;
  }
}

// A listener started while a stopped process owns the mutex: its
// constructor returns in bounded time, and once the owner continues the
// listener receives, with its reader flag in place.
TEST(WriterStopped, AListenerStartsInBoundedTimeWhileAStoppedProcessOwnsTheMutex) {
  Watchdog dog(60s);
  const std::string name = UniqueName("stopstart");
  CTraceObject w(name.c_str());
  Gate locked;
  pid_t owner = SpawnStoppedOwner(name + "_SharedMutex", locked);
  ASSERT_TRUE(locked.Wait(20000));
  ASSERT_TRUE(WaitStopped(owner));
  g_collected.Take();
  std::atomic<bool> started{false};
  std::unique_ptr<CTraceObject> listener;
  std::thread starter([&] {
    listener = std::make_unique<CTraceObject>(name.c_str(), 1, 0, &Collect);
    started = true;
  });
  bool bounded = WaitUntil([&] { return started.load(); }, 5s);
  ::kill(owner, SIGCONT);
  starter.join();
  EXPECT_EQ(WaitChild(owner), 0);
  EXPECT_TRUE(bounded) << "the listener's constructor waited for the stopped owner";
  ASSERT_NE(listener->m_pSharedMemory, nullptr);
  EXPECT_EQ(listener->m_pSharedMemory->IsReaderActive(), 1);
  ASSERT_EQ(WriteBytes(w, std::string("after", 6)), 0);
  EXPECT_TRUE(g_collected.WaitForItem("after", 20s));
}

// ---------------------------------------------------------------------------
// Listeners killed.

std::atomic<bool> g_block_on_marker{false};
int g_inside_fd = -1;
long BlockOnMarker(char* p, long n) {
  if (std::string_view(p, static_cast<std::size_t>(n)) == "block") {
    char c = 'x';
    if (::write(g_inside_fd, &c, 1) != 1) std::abort();
    for (;;) ::pause();
  }
  return 0;
}

TEST(ListenerKilled, IdleOrInsideItsCallbackItStallsNoWriterAndANewListenerReceives) {
  Watchdog dog(120s);
  struct Case {
    CaseAt at;
    bool in_callback;
  };
  const Case cases[] = {{CASE_AT, false}, {CASE_AT, true}};
  for (const auto& c : cases) {
    CASE_TRACE(c);
    const std::string name = UniqueName("killlistener");
    CTraceObject writer(name.c_str());
    Gate ready, inside;
    g_inside_fd = inside.write_fd();
    pid_t pid = Spawn([&] {
      CTraceObject l(name.c_str(), 1, 0, &BlockOnMarker);
      if (l.m_pSharedMemory == nullptr) return 1;
      ready.Open();
      for (;;) ::pause();
    });
    ASSERT_TRUE(ready.Wait(20000));
    if (c.in_callback) {
      ASSERT_EQ(WriteBytes(writer, std::string("block", 6)), 0);
      ASSERT_TRUE(inside.Wait(20000));
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(WaitChild(pid), 128 + SIGKILL);
    EXPECT_EQ(writer.m_pSharedMemory->IsReaderActive(), 1) << "the dead listener left its flag";
    EXPECT_LT(OverflowingWriteMs(writer), 240) << "a write paused for a dead listener";
    // And in a writer process that never saw the listener.
    EXPECT_EQ(RunChild([&] {
                CTraceObject t(name.c_str());
                return OverflowingWriteMs(t) < 240 ? 0 : 1;
              }),
              0);
    g_collected.Take();
    CTraceObject listener(name.c_str(), 1, 0, &Collect);
    ASSERT_NE(listener.m_pSharedMemory, nullptr) << "a new listener was refused";
    ASSERT_EQ(WriteBytes(writer, std::string("after", 6)), 0);
    EXPECT_TRUE(g_collected.WaitForItem("after", 20s)) << "the new listener received nothing";
  }
}

// Listener processes killed at random points under load: inside a drain
// (owning the mutex), inside the callback, or waiting.  After every kill the
// writers go on at once, and the next listener starts and receives.
TEST(ListenerKilled, AtRandomPointsUnderLoad) {
  const int rounds = static_cast<int>(30 * Scale());
  Watchdog dog(std::chrono::seconds(120 + 3 * rounds));
  const std::string name = UniqueName("killlistener-load");
  CTraceObject writer(name.c_str());
  struct Seen {
    std::atomic<std::uint32_t> marker{0xFFFFFFFFu};
    std::atomic<std::uint32_t> records{0};
  };
  Shared<Seen> seen;
  ASSERT_TRUE(seen);
  std::mt19937 rng(Seed());
  double slowest_start = 0;
  for (int k = 0; k < rounds; ++k) {
    SCOPED_TRACE(k);
    Gate ready;
    pid_t pid = Spawn([&] {
      static Shared<Seen>* s = &seen;
      CTraceObject l(name.c_str(), 1, 0, [](char* p, long n) -> long {
        std::string_view v(p, static_cast<std::size_t>(n));
        if (v.rfind("marker ", 0) == 0)
          (*s)->marker = static_cast<std::uint32_t>(std::stoul(std::string(v.substr(7))));
        (*s)->records.fetch_add(1);
        // Dawdle now and then, so that kills land inside the callback too.
        if ((*s)->records.load() % 7 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        return 0;
      });
      if (l.m_pSharedMemory == nullptr) return 1;
      ready.Open();
      for (;;) ::pause();
    });
    double t0 = NowMs();
    ASSERT_TRUE(ready.Wait(20000)) << "the next listener did not start";
    slowest_start = std::max(slowest_start, NowMs() - t0);
    ASSERT_EQ(WriteBytes(writer, "marker " + std::to_string(k) + std::string(1, '\0')), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return seen->marker.load() == static_cast<std::uint32_t>(k); }, 20s))
        << "the new listener received nothing";
    // Load, then a kill at a random moment.
    std::atomic<bool> stop{false};
    std::thread load([&] {
      std::string rec = MakeRecord(0, 0, 3000);
      while (!stop.load()) WriteBytes(writer, rec);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    stop = true;
    load.join();
    ASSERT_EQ(WaitChild(pid), 128 + SIGKILL);
    double t1 = NowMs();
    ASSERT_EQ(WriteBytes(writer, MakeRecord(0, 1, 10)), 0);
    EXPECT_LT(NowMs() - t1, 1000) << "a write stalled after the listener died";
    EXPECT_LT(OverflowingWriteMs(writer), 240) << "a write paused for a dead listener";
  }
  std::printf("%d listener kills, %u records delivered, slowest listener start %.1f ms\n", rounds,
              seen->records.load(), slowest_start);
  EXPECT_LT(slowest_start, 1000);
}

// ---------------------------------------------------------------------------
// Files left by killed processes.

TEST(Leftovers, ObjectsOfKilledProcessesAreReclaimedAndNothingRemainsAfterNormalEnds) {
  Watchdog dog(120s);
  enum class Next { kWriterAndListener, kWriterOnly, kListenerOnly };
  struct Case {
    CaseAt at;
    Next next;
  };
  const Case cases[] = {{CASE_AT, Next::kWriterAndListener},
                        {CASE_AT, Next::kWriterOnly},
                        {CASE_AT, Next::kListenerOnly}};
  for (const auto& c : cases) {
    CASE_TRACE(c);
    // This process never opens the channel: only its children hold it.
    const std::string name = UniqueName("leftover");
    Gate ready;
    pid_t pid = Spawn([&] {
      CTraceObject l(name.c_str(), 1, 0, &Collect);
      CTraceObject w(name.c_str());
      if (l.m_pSharedMemory == nullptr) return 1;
      // Every object of the channel: a hand-off opens the wait-state event.
      std::string big(kCapacity - 10, 'x');
      big.back() = '\0';
      for (int i = 0; i < 3; ++i)
        if (WriteBytes(w, big) != 0) return 2;
      ready.Open();
      for (;;) ::pause();
    });
    ASSERT_TRUE(ready.Wait(20000));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(WaitChild(pid), 128 + SIGKILL);
    auto left = FilesOf(name);
    EXPECT_EQ(left.size(), 7u) << "a killed process cannot clean up; expected all its objects";

    // The next opener finds fresh objects: no bytes, no pending signal, no
    // reader flag, and a listener starts.
    EXPECT_EQ(RunChild([&] {
                std::unique_ptr<CTraceObject> w, l;
                if (c.next != Next::kListenerOnly) {
                  w = std::make_unique<CTraceObject>(name.c_str());
                  RingFields f = ReadFields(*w->m_pSharedMemory);
                  if (f.size != 0 || f.wrap != 0) return 1;
                  if (w->m_pSharedMemory->IsReaderActive()) return 2;
                  if (WriteBytes(*w, std::string("fresh", 6)) != 0) return 3;
                }
                if (c.next != Next::kWriterOnly) {
                  l = std::make_unique<CTraceObject>(name.c_str(), 1, 0, &Collect);
                  if (l->m_pSharedMemory == nullptr) return 4;
                  if (c.next == Next::kListenerOnly) {
                    RingFields f = ReadFields(*l->m_pSharedMemory);
                    if (f.size != 0 || f.wrap != 0) return 5;
                  }
                  CTraceObject w2(name.c_str());
                  if (WriteBytes(w2, std::string("fresh", 6)) != 0) return 6;
                  if (!g_collected.WaitForItem("fresh", 20s)) return 7;
                }
                return 0;
              }),
              0);
    auto remaining = FilesOf(name);
    std::string list;
    for (const auto& f : remaining) list += " " + f;
    EXPECT_TRUE(remaining.empty()) << "left behind after every process ended normally:" << list;
  }
}

TEST(Leftovers, NothingRemainsAfterManyProcessesEndNormally) {
  Watchdog dog(120s);
  const std::string name = UniqueName("normal-end");
  // Writers and a listener in different processes, ending in every order.
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    Gate listening, go;
    pid_t listener = Spawn([&] {
      CTraceObject l(name.c_str(), 1, 0, &Collect);
      if (l.m_pSharedMemory == nullptr) return 1;
      listening.Open();
      if (order == 0) return g_collected.WaitFor(3 * 20, 20s) ? 0 : 2;
      return go.Wait(20000) ? 0 : 3;
    });
    ASSERT_TRUE(listening.Wait(20000));
    std::vector<pid_t> writers;
    for (std::uint32_t w = 0; w < 3; ++w)
      writers.push_back(Spawn([&, w] {
        CTraceObject t(name.c_str());
        for (std::uint32_t i = 0; i < 20; ++i)
          if (WriteBytes(t, MakeRecord(w, i, 100)) != 0) return 1;
        return 0;
      }));
    for (pid_t p : writers) EXPECT_EQ(WaitChild(p), 0);
    go.Open();
    EXPECT_EQ(WaitChild(listener), 0);
    auto remaining = FilesOf(name);
    EXPECT_TRUE(remaining.empty()) << remaining.size() << " files left, e.g. " << remaining[0];
  }
}

}  // namespace
}  // namespace ravelin::reliability
