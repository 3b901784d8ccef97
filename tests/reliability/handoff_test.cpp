// The writers' hand-off to the listener, across real processes: one Write
// pauses at most 250 ms in all, a stopped listener costs writers one pause
// and not one per write, a slow but live listener keeps the hand-off, and a
// listener that keeps up loses nothing to writers that outrun the ring; a
// record that can never fit, and a listener that never makes room, cost no
// spinning, and the re-take of the mutex after a pause is bounded too.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "reliability/harness.h"
#include "reliability/records.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace ravelin::reliability {
namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;
constexpr int kMaxWriters = 8;

// What each writer process saw of its own writes.
struct WriterStats {
  std::atomic<std::int64_t> worst_ns[kMaxWriters];
  std::atomic<std::uint32_t> slow[kMaxWriters];     // writes of 100 ms or more
  std::atomic<std::uint32_t> wrapped[kMaxWriters];  // writes that reported wrapped
  std::atomic<std::int64_t> total_ns[kMaxWriters];
  std::atomic<int> go;
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Forks `writers` processes that wait for stats->go, then write `count`
// records of `body` bytes each and book every write's duration.
std::vector<pid_t> StartWriters(const std::string& name, int writers, std::uint32_t count,
                                std::uint32_t body, WriterStats* stats) {
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w)
    pids.push_back(Spawn([=] {
      if (!WaitUntil([&] { return stats->go.load() != 0; }, 60s)) return 3;
      CTraceObject t(name.c_str());
      if (t.m_pSharedMemory == nullptr) return 1;
      const std::int64_t start = NowNs();
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string rec = MakeRecord(static_cast<std::uint32_t>(w), i, body);
        long written = 0;
        int wrapped = 0;
        const std::int64_t t0 = NowNs();
        long rc = t.Write(rec.data(), static_cast<long>(rec.size()), &written, &wrapped);
        const std::int64_t took = NowNs() - t0;
        if (rc != 0 || written != static_cast<long>(rec.size())) return 2;
        if (took > stats->worst_ns[w].load()) stats->worst_ns[w] = took;
        if (took >= 100'000'000) stats->slow[w].fetch_add(1);
        if (wrapped) stats->wrapped[w].fetch_add(1);
      }
      stats->total_ns[w] = NowNs() - start;
      return 0;
    }));
  return pids;
}

std::uint32_t UnresponsiveMark(const CTraceObject& t) {
  const auto* raw =
      reinterpret_cast<const unsigned char*>(t.m_pSharedMemory->m_pSharedMemoryHeader);
  return pf::LoadRelaxed(reinterpret_cast<const std::uint32_t*>(raw + region::kUnresponsiveOffset));
}

// A raw listener whose callback takes 100 to g_slow_max_ms per drain: a
// viewer that is slow but alive.  It books every record it receives.
std::atomic<std::uint64_t> g_slow_received{0};
std::atomic<int> g_slow_max_ms{200};
long SlowCallback(char* p, long n) {
  static std::mt19937 rng(std::random_device{}());
  for (std::string_view s : SplitBlock(reinterpret_cast<unsigned char*>(p), n)) {
    Parsed r;
    if (ParseRecord(s, &r)) g_slow_received.fetch_add(1);
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(100 + rng() % static_cast<unsigned>(g_slow_max_ms - 99)));
  return 0;
}

// 50,000-byte records beside a listener that needs 100 to 240 ms per drain.
// Four writers: the ring is refilled by the others between a drain and a
// writer's turn, so a writer may see several drains, and every Write still
// returns within one 250 ms deadline (asserted with a margin for a busy
// machine; a hand-off that restarts its pause after each drain takes 300
// to 2000 ms here).  One writer beside a listener that needs at most 150 ms:
// every drain comes within its pause, so the hand-off holds, nothing wraps
// and nothing is lost.
TEST(HandOff, OneWriteStaysWithinOneDeadlineBesideASlowListener) {
  struct Case {
    int writers;
    std::uint32_t records;
    int callback_max_ms;
    bool lossless;
  };
  for (const Case c : {Case{4, 20, 240, false}, Case{1, 12, 150, true}}) {
    g_slow_max_ms = c.callback_max_ms;
    SCOPED_TRACE(testing::Message() << c.writers << " writers");
    Watchdog dog(120s);
    const std::string name = UniqueName("handoff-slow");
    Shared<WriterStats> stats;
    ASSERT_TRUE(stats);
    auto pids = StartWriters(name, c.writers, c.records, 50000, &*stats);
    g_slow_received = 0;
    {
      CTraceObject listener(name.c_str(), 1, 1, &SlowCallback);
      ASSERT_NE(listener.m_pSharedMemory, nullptr);
      stats->go = 1;
      for (pid_t p : pids) EXPECT_EQ(WaitChild(p, 90s), 0);
      const std::uint64_t total = std::uint64_t{c.records} * static_cast<std::uint64_t>(c.writers);
      std::uint32_t wrapped = 0;
      std::int64_t worst = 0;
      for (int w = 0; w < c.writers; ++w) {
        wrapped += stats->wrapped[w];
        worst = std::max<std::int64_t>(worst, stats->worst_ns[w]);
      }
      if (c.lossless) WaitUntil([&] { return g_slow_received.load() >= total; }, 20s);
      std::printf(
          "%d writers: worst Write %.1f ms, %u writes reported wrapped, %llu of %llu received\n",
          c.writers, static_cast<double>(worst) / 1e6, wrapped,
          static_cast<unsigned long long>(g_slow_received.load()),
          static_cast<unsigned long long>(total));
      EXPECT_LT(worst, 500'000'000) << "a single Write paused beyond its deadline";
      EXPECT_GT(worst, 50'000'000) << "no write handed off: the test shows nothing";
      EXPECT_EQ(UnresponsiveMark(listener), 0u) << "a live listener was marked unresponsive";
      if (c.lossless) {
        EXPECT_EQ(wrapped, 0u) << "a live listener lost the hand-off";
        EXPECT_EQ(g_slow_received.load(), total);
      }
    }
  }
}

// A listener process stopped as by Ctrl-Z.  Two writers overflow the ring:
// each pays at most one pause, every overflowing write reports wrapped, and
// the channel carries the unresponsive mark.  Once the listener continues,
// its drain clears the mark and writers get the hand-off back at once:
// nothing wraps while it keeps up.
TEST(HandOff, AStoppedListenerCostsWritersOnePauseAndAContinuedOneGetsTheHandOffBack) {
  Watchdog dog(120s);
  const std::string name = UniqueName("handoff-stopped");
  Shared<std::atomic<int>> quit;
  ASSERT_TRUE(quit);
  Gate started;
  pid_t listener = Spawn([&] {
    static std::atomic<int> received{0};
    CTraceObject l(
        name.c_str(), 1, 0, +[](char*, long) -> long {
          received.fetch_add(1);
          return 0;
        });
    if (l.m_pSharedMemory == nullptr) return 1;
    // One drain before the stop: after it the thread has opened everything
    // it uses and sits in its wait, so the stop never catches it inside an
    // open (which would hold up every process of the user).
    CTraceObject w(name.c_str());
    char first[] = "first";
    long written;
    int wrapped;
    if (w.Write(first, sizeof first, &written, &wrapped) != 0) return 2;
    if (!WaitUntil([] { return received.load() > 0; }, 20s)) return 3;
    started.Open();
    WaitUntil([&] { return quit->load() != 0; }, 100s);
    return 0;
  });
  // Whatever the test's outcome, the listener does not stay stopped.
  ChildReaper reaper(listener);
  ASSERT_TRUE(started.Wait(20000));
  ASSERT_TRUE(StopChild(listener));

  constexpr int kWriters = 2;
  constexpr std::uint32_t kRecords = 30;
  Shared<WriterStats> stats;
  ASSERT_TRUE(stats);
  auto pids = StartWriters(name, kWriters, kRecords, 50000, &*stats);
  stats->go = 1;
  for (pid_t p : pids) EXPECT_EQ(WaitChild(p, 60s), 0);
  std::uint32_t wrapped = 0;
  for (int w = 0; w < kWriters; ++w) {
    std::printf(
        "writer %d: %u records in %.0f ms, worst Write %.1f ms, %u writes of 100 ms or more\n", w,
        kRecords, static_cast<double>(stats->total_ns[w]) / 1e6,
        static_cast<double>(stats->worst_ns[w]) / 1e6, stats->slow[w].load());
    EXPECT_LE(stats->slow[w], 1u) << "writer " << w << " paused more than once";
    EXPECT_LT(stats->worst_ns[w], 750'000'000);
    EXPECT_LT(stats->total_ns[w], 3'000'000'000) << "writer " << w << " throttled";
    wrapped += stats->wrapped[w];
  }
  // Two records fit; every write after the first overflow reports it.
  EXPECT_GE(wrapped, kWriters * kRecords - 2);
  CTraceObject writer(name.c_str());
  ASSERT_NE(writer.m_pSharedMemory, nullptr);
  EXPECT_NE(UnresponsiveMark(writer), 0u);

  ASSERT_EQ(::kill(listener, SIGCONT), 0);
  EXPECT_TRUE(WaitUntil([&] { return UnresponsiveMark(writer) == 0; }, 20s))
      << "the continued listener's drain did not clear the mark";
  int wrapped_after = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    std::string rec = MakeRecord(7, i, 50000);
    long written = 0;
    int w = 0;
    ASSERT_EQ(writer.Write(rec.data(), static_cast<long>(rec.size()), &written, &w), 0);
    wrapped_after += w;
  }
  EXPECT_EQ(wrapped_after, 0) << "the continued listener did not get the hand-off back";
  quit->store(1);
  EXPECT_EQ(WaitChild(listener, 30s), 0);
  reaper.Dismiss();
}

// A listener that keeps up (a fast callback) and writers whose records
// overflow the ring many times over: every overflow is a hand-off, and none
// may run out, so no write reports wrapped and every record arrives once, in
// order, whole.  A drain request that merged with a pending read signal used
// to go unseen here: the writer slept its whole pause and overwrote.
TEST(HandOff, AListenerThatKeepsUpLosesNothingToWritersThatOverflowTheRing) {
  struct Case {
    int writers;
    std::uint32_t records, body;
  };
  for (const Case c : {Case{1, 100000, 1000}, Case{8, 50000, 30}}) {
    const int writers = c.writers;
    const std::uint32_t kRecords = c.records;
    SCOPED_TRACE(testing::Message() << writers << " writers");
    Watchdog dog(180s);
    const std::string name = UniqueName("handoff-keepup");
    Shared<WriterStats> stats;
    ASSERT_TRUE(stats);
    auto pids = StartWriters(name, writers, kRecords, c.body, &*stats);
    Ledger ledger(static_cast<std::uint32_t>(writers));
    {
      std::lock_guard<std::mutex> lock(g_sink.mu);
      g_sink.ledger = &ledger;
      g_sink.error.clear();
    }
    {
      CTraceObject listener(name.c_str(), 1, 0, &ReceiveIntoLedger);
      ASSERT_NE(listener.m_pSharedMemory, nullptr);
      stats->go = 1;
      for (pid_t p : pids) EXPECT_EQ(WaitChild(p, 150s), 0);
      const std::uint64_t total = std::uint64_t{kRecords} * static_cast<std::uint64_t>(writers);
      EXPECT_TRUE(WaitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(g_sink.mu);
            return ledger.total() >= total || !g_sink.error.empty();
          },
          30s));
      std::uint32_t wrapped = 0;
      std::int64_t worst = 0;
      for (int w = 0; w < writers; ++w) {
        wrapped += stats->wrapped[w];
        worst = std::max<std::int64_t>(worst, stats->worst_ns[w]);
      }
      std::lock_guard<std::mutex> lock(g_sink.mu);
      std::printf("%d writers x %u records: worst Write %.2f ms, %u wrapped, %llu received\n",
                  writers, kRecords, static_cast<double>(worst) / 1e6, wrapped,
                  static_cast<unsigned long long>(ledger.total()));
      EXPECT_EQ(g_sink.error, "");
      EXPECT_EQ(wrapped, 0u) << "a hand-off ran out beside a listener that keeps up";
      EXPECT_EQ(ledger.total(), total);
    }
    std::lock_guard<std::mutex> lock(g_sink.mu);
    g_sink.ledger = nullptr;
  }
}

// A record that no drain can make room for (longer than the capacity, or of
// a negative length) beside a live listener: refused with E_SHAREDMEMORY
// without a hand-off.  Its signal wakes the listener once, as every refused
// record's does (with a signal left pending before, twice); a hand-off had
// the listener drain the empty ring over and over for 250 ms.
TEST(HandOff, ARecordThatCanNeverFitIsRefusedWithoutAPause) {
  Watchdog dog(60s);
  const std::string name = UniqueName("handoff-oversized");
  CTraceObject listener(
      name.c_str(), 1, 0, +[](char*, long) -> long { return 0; });
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  CTraceObject writer(name.c_str());
  const CSharedMemory& shm = *writer.m_pSharedMemory;
  std::vector<char> big(RAVELIN_CHANNEL_CAPACITY + 1, 'o');
  for (long length : {RAVELIN_CHANNEL_CAPACITY + 1, -1L}) {
    SCOPED_TRACE(length);
    const std::uint32_t before = shm.DrainCountHint();
    long written = 9;
    int wrapped = 9;
    EXPECT_EQ(writer.Write(big.data(), length, &written, &wrapped), E_SHAREDMEMORY);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(wrapped, 0);
    EXPECT_TRUE(WaitUntil([&] { return shm.DrainCountHint() != before; }))
        << "the refused record did not wake the listener";
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(shm.DrainCountHint() - before, 3u)
        << "the writer handed off a record that cannot fit";
  }
}

// A listener that answers every wake-up with a drain that makes no room (a
// party of the user that moves the drain count and signals the wait-state
// event, as a drain does, or a damaged header): each pause of the hand-off
// ends at once, and the writer must still sleep between pauses instead of
// asking for drains back to back for its whole 250 ms.  Here the channel's
// real listener is busy in its callback, and a thread of the test answers
// in its place; its answers count the writer's pauses.
std::atomic<bool> g_hold_drain{false};
std::atomic<bool> g_holding_drain{false};
long HoldDrain(char*, long) {
  g_holding_drain = true;
  while (g_hold_drain.load()) std::this_thread::sleep_for(1ms);
  return 0;
}
// A listener that keeps its first drained block in HoldDrain until the
// scope ends, and a writer on its channel.
struct HeldListener {
  explicit HeldListener(const std::string& name)
      : listener(name.c_str(), 1, 1, &HoldDrain), writer(name.c_str()) {
    g_hold_drain = true;
  }
  // HoldDrain returns before the listener is destroyed.
  ~HeldListener() { g_hold_drain = false; }

  // Writes a first record, which the listener takes into HoldDrain, then
  // fills the ring to the last byte behind it: the next write pauses for a
  // drain that does not come.
  void FillBehindTheHeldDrain() {
    ASSERT_NE(listener.m_pSharedMemory, nullptr);
    long written = 0;
    int wrapped = 0;
    char first[] = "block";
    ASSERT_EQ(writer.Write(first, sizeof first, &written, &wrapped), 0);
    ASSERT_TRUE(WaitUntil([] { return g_holding_drain.load(); }));
    std::vector<char> fill(RAVELIN_CHANNEL_CAPACITY, 'f');
    ASSERT_EQ(writer.Write(fill.data(), RAVELIN_CHANNEL_CAPACITY, &written, &wrapped), 0);
    ASSERT_EQ(wrapped, 0);
  }

  CTraceObject listener;
  CTraceObject writer;
};

TEST(HandOff, RepeatedPausesSleepWhateverTheListenerDoes) {
  Watchdog dog(60s);
  // The listener is alive and busy, the ring full.
  HeldListener held(UniqueName("handoff-noroom"));
  ASSERT_NO_FATAL_FAILURE(held.FillBehindTheHeldDrain());
  CTraceObject& writer = held.writer;
  long written = 0;
  int wrapped = 0;
  char block[] = "block";

  pf::NamedEvent* read = Event(writer.m_strReadEventName);
  pf::NamedEvent* wait_state = Event(writer.m_strWaitStateEventName);
  ASSERT_TRUE(read != nullptr && wait_state != nullptr);
  auto* count = reinterpret_cast<std::uint32_t*>(
      reinterpret_cast<unsigned char*>(writer.m_pSharedMemory->m_pSharedMemoryHeader) +
      region::kDrainCountOffset);
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::thread answerer([&] {
    pf::EventHold hold(*read);
    while (!stop.load()) {
      if (!read->Wait(10)) continue;
      pf::FetchAddRelease(count, 1u);
      answers.fetch_add(1);
      wait_state->Signal();
    }
  });
  // The fill's own signal is answered first.
  ASSERT_TRUE(WaitUntil([&] { return answers.load() > 0; }));
  const int answers_before = answers.load();

  auto cpu_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  const double cpu0 = cpu_ms();
  const double t0 = NowMs();
  const long rc = writer.Write(block, sizeof block, &written, &wrapped);
  const double cpu = cpu_ms() - cpu0;
  const double took = NowMs() - t0;
  std::this_thread::sleep_for(50ms);  // the write's own signal
  stop = true;
  answerer.join();
  const int pauses = answers.load() - answers_before;
  std::printf("the write took %.1f ms, %.1f ms of it on the CPU, and asked for %d drains\n", took,
              cpu, pauses);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wrapped, 1);
  EXPECT_GT(took, 200) << "the hand-off ended early: the test shows nothing";
  EXPECT_LT(pauses, 500) << "the hand-off asked for drains back to back";
  EXPECT_LT(cpu, 50) << "the hand-off spun between its pauses";
}

// A mutex taken by somebody else while a writer pauses for the listener:
// the writer's re-take waits only what is left of its 250 ms for the mutex,
// then the write fails with E_FAIL and stores nothing.  Here the listener is
// busy in its callback, so the pause runs out, and a thread of the test
// takes the mutex as soon as the writer has let go of it for the pause.
TEST(HandOff, TheReTakeAfterAPauseWaitsForTheMutexWithinTheWritesBudget) {
  Watchdog dog(60s);
  HeldListener held(UniqueName("handoff-retake"));
  ASSERT_NO_FATAL_FAILURE(held.FillBehindTheHeldDrain());
  CTraceObject& writer = held.writer;
  long written = 0;
  int wrapped = 0;
  char block[] = "block";

  pf::NamedEvent* wait_state = Event(writer.m_strWaitStateEventName);
  pf::NamedMutex* mutex = Mutex(writer.m_strMutexName);
  ASSERT_TRUE(wait_state != nullptr && mutex != nullptr);
  long rc = 0;
  written = 9;
  wrapped = 9;
  std::atomic<bool> done{false};
  std::thread write([&] {
    rc = writer.Write(block, sizeof block, &written, &wrapped);
    done = true;
  });
  // The writer holds the wait-state event while it pauses, without the mutex.
  const bool paused = WaitUntil([&] { return wait_state->holders() != 0; });
  const bool locked = paused && LockWithoutBound(mutex);
  EXPECT_EQ(locked, paused);
  const bool bounded = WaitUntil([&] { return done.load(); });
  if (locked) mutex->Unlock();
  write.join();
  ASSERT_TRUE(paused) << "the writer did not pause";
  EXPECT_TRUE(bounded) << "the re-take waited for the mutex without bound";
  EXPECT_EQ(rc, E_FAIL);
  EXPECT_EQ(written + wrapped, 0);
  // Nothing was stored: the ring holds the fill alone (the listener, busy
  // in its callback, drains nothing).
  std::vector<unsigned char> buf(RAVELIN_CHANNEL_CAPACITY);
  long n = 0;
  ASSERT_EQ(writer.Read(buf.data(), RAVELIN_CHANNEL_CAPACITY, &n, &wrapped), 0);
  EXPECT_EQ(n, RAVELIN_CHANNEL_CAPACITY);
  EXPECT_EQ(wrapped, 0);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 'f'), RAVELIN_CHANNEL_CAPACITY);
}

}  // namespace
}  // namespace ravelin::reliability
