// Combined writes across processes: writer processes into one listener in
// another process, every record delivered once, in each writer's order, none
// torn; and the same with a process killed (SIGKILL) at each step of the
// combining protocol, as writer, holder or resolver, the step forced in
// every run.  Linked against the library with the protocol's test hooks
// (channel/combine.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/channel_region.h"
#include "channel/combine.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "region/combine_area.h"
#include "reliability/harness.h"
#include "reliability/records.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace ravelin::reliability {
namespace {

using namespace ravelin::test;
using channel::CombineStep;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxWriters = 8;

struct Run {
  std::atomic<int> go{0};
  std::atomic<int> listener_ready{0};
  std::atomic<int> writers_done{0};
  std::atomic<int> checked{0};                       // the parent has looked at the region
  std::atomic<std::uint32_t> expected[kMaxWriters];  // records each writer wrote
  std::atomic<std::uint32_t> failures{0};            // writes that did not return 0
  std::atomic<std::int64_t> longest_write_ns{0};
  // The listener's report.
  std::atomic<int> reported{0};
  std::atomic<std::uint32_t> received[kMaxWriters];
  std::atomic<int> wrapped{0};
  char error[256];
};

// Writes the first `count` of `all` in order, as writer `id` of `run`: counts
// each write that does not store the whole record, the longest write, and
// how many it made.  RunT: Run or GatedRun, which both keep these counts.
template <typename RunT>
void WriteCounted(CTraceObject& t, std::vector<std::string>& all, std::uint32_t count,
                  std::uint32_t id, RunT* run) {
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    std::string& r = all[seq];
    long written = 0;
    int wrapped = 0;
    const auto t0 = Clock::now();
    const long rc = t.Write(r.data(), static_cast<long>(r.size()), &written, &wrapped);
    const std::int64_t ns = std::chrono::nanoseconds(Clock::now() - t0).count();
    std::int64_t longest = run->longest_write_ns.load();
    while (ns > longest && !run->longest_write_ns.compare_exchange_weak(longest, ns)) {
    }
    if (rc != 0 || written != static_cast<long>(r.size())) run->failures.fetch_add(1);
    run->expected[id].store(seq + 1);
  }
}

// Body lengths: mostly slot-sized, some above a slot (they take the mutex).
std::uint32_t BodyLength(std::uint32_t writer, std::uint32_t seq) {
  const std::uint32_t x = writer * 131u + seq * 29u;
  return x % 17 == 0 ? 1000 + x % 300 : x % 900;
}

pid_t StartListener(const std::string& name, std::uint32_t writers, Run* run) {
  return Spawn([=] {
    Ledger ledger(writers);
    g_sink.ledger = &ledger;
    int wrapped_seen = 0;
    {
      CTraceObject listener(name.c_str(), 1, 0, ReceiveIntoLedger);
      if (listener.m_pSharedMemory == nullptr) return 3;
      run->listener_ready = 1;
      if (!WaitUntil([&] { return run->writers_done.load() != 0; }, 120s)) return 4;
      // Everything the writers wrote, or time out (and report what came).
      WaitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(g_sink.mu);
            for (std::uint32_t w = 0; w < writers; ++w)
              if (ledger.next(w) < run->expected[w].load()) return false;
            return true;
          },
          20s);
      if (!WaitUntil([&] { return run->checked.load() != 0; }, 60s)) return 5;
      long n = 0;
      int wrapped = 0;
      std::vector<unsigned char> rest(RAVELIN_CHANNEL_CAPACITY);
      (void)listener.Read(rest.data(), static_cast<long>(rest.size()), &n, &wrapped);
      wrapped_seen = wrapped;
    }
    std::lock_guard<std::mutex> lock(g_sink.mu);
    for (std::uint32_t w = 0; w < writers; ++w) run->received[w] = ledger.next(w);
    run->wrapped = wrapped_seen;
    std::snprintf(run->error, sizeof run->error, "%s", g_sink.error.c_str());
    run->reported = 1;
    return 0;
  });
}

// A writer process: `records` records, as fast as it can.
pid_t StartWriter(const std::string& name, std::uint32_t id, std::uint32_t records, Run* run) {
  return Spawn([=] {
    // Made before the start, so that the writers write back to back.
    std::vector<std::string> all;
    all.reserve(records);
    for (std::uint32_t seq = 0; seq < records; ++seq)
      all.push_back(MakeRecord(id, seq, BodyLength(id, seq)));
    if (!WaitUntil([&] { return run->go.load() != 0; }, 60s)) return 3;
    CTraceObject t(name.c_str());
    WriteCounted(t, all, records, id, run);
    return 0;
  });
}

// One run: `writers` writer processes into a listener process.  Returns the
// combined batches the channel committed.
std::uint64_t RunOnce(std::uint32_t writers, std::uint32_t records) {
  Shared<Run> run;
  EXPECT_TRUE(run);
  if (!run) return 0;
  const std::string name = UniqueName("combine");
  std::vector<pid_t> pids;
  for (std::uint32_t w = 0; w < writers; ++w) pids.push_back(StartWriter(name, w, records, &*run));
  const pid_t listener = StartListener(name, writers, &*run);
  EXPECT_TRUE(WaitUntil([&] { return run->listener_ready.load() != 0; }, 60s));
  run->go = 1;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (std::uint32_t w = 0; w < writers; ++w)
    EXPECT_EQ(WaitChildUntil(pids[w], deadline), 0) << "writer " << w;
  run->writers_done = 1;
  std::uint64_t batches = 0;
  {
    CTraceObject t(name.c_str());
    EXPECT_NE(t.m_pSharedMemory, nullptr);
    if (t.m_pSharedMemory != nullptr) {
      EXPECT_EQ(RingInvariantBroken(ReadFields(*t.m_pSharedMemory)), "");
      batches = platform::LoadRelaxed(&t.m_pSharedMemory->Combining()->header.committed);
    }
    run->checked = 1;
  }
  EXPECT_EQ(WaitChild(listener, 120s), 0);
  EXPECT_EQ(run->reported.load(), 1);
  EXPECT_STREQ(run->error, "") << "a torn, doubled or reordered record";
  EXPECT_EQ(run->failures.load(), 0u) << "writes failed";
  EXPECT_LT(run->longest_write_ns.load(), std::int64_t{5} * 1000 * 1000 * 1000)
      << "a write waited far beyond its bounds";
  for (std::uint32_t w = 0; w < writers; ++w)
    EXPECT_EQ(run->received[w].load(), run->expected[w].load()) << "writer " << w;
  EXPECT_EQ(run->wrapped.load(), 0) << "the listener kept up: nothing may be lost";
  return batches;
}

TEST(CombinedWrites, EveryRecordOfEightWriterProcessesArrivesOnceInOrder) {
  Watchdog dog(300s);
  const std::uint32_t records = static_cast<std::uint32_t>(3000 * Scale());
  EXPECT_GT(RunOnce(8, records), 0u) << "no writer's record went through a slot";
}

// Processes killed at each step of the protocol, the step forced in every
// run.  The test holds the channel mutex while eight writer processes make
// their first Write: each finds it held, claims a slot and publishes.  Once
// the test sees every slot READY (or the victim dead before it published),
// it lets go; the first writer to get the mutex withdraws its slot, writes
// its own record and serves the other seven in one batch, and each of them
// finds its slot DONE.  So every step of the writer, the holder and (after
// a holder died mid-batch) the resolver comes in the first round of every
// run, and the first process to reach the case's step dies there.  The
// writers then write their other records, combined or not as it comes.
// Nothing drains until they have all ended: the test drains the ring then,
// so the only resolvers of a dead holder's batch are writers.
constexpr std::uint32_t kGatedWriters = 8;
constexpr std::uint32_t kGatedRecords = 24;  // per writer, all in the ring at once
static_assert(kGatedWriters <= region::kSlots, "every writer publishes under the test's hold");

struct GatedRun {
  std::atomic<int> go{0};
  // The case's steps, and whether a process died at each: only the first
  // process to reach a step (on its countdown-th arrival) dies there.
  CombineStep step[2] = {CombineStep::kCount, CombineStep::kCount};
  int countdown = 1;  // arrivals at step[0]; step[1] on the first
  std::atomic<int> killed[2] = {0, 0};
  std::atomic<std::uint32_t> expected[kGatedWriters];  // writes that returned
  std::atomic<std::uint32_t> failures{0};
  std::atomic<std::int64_t> longest_write_ns{0};
};

GatedRun* g_gated = nullptr;
int g_arrivals = 0;  // this process's arrivals at step[0]

void KillFirstAtStep(CombineStep step) {
  GatedRun& run = *g_gated;
  const bool at_first = step == run.step[0] && ++g_arrivals == run.countdown;
  for (int k = 0; k < 2; ++k) {
    if (step != run.step[k] || (k == 0 && !at_first)) continue;
    if (run.killed[k].exchange(1) == 0) ::kill(::getpid(), SIGKILL);
  }
}

// The first record goes through a slot; a few of the others are longer than
// a slot and take the mutex.
std::uint32_t GatedLength(std::uint32_t writer, std::uint32_t seq) {
  return seq == 0 ? 100 + writer * 90 : BodyLength(writer, seq) % 700;
}

pid_t StartGatedWriter(const std::string& name, std::uint32_t id, GatedRun* run) {
  return Spawn([=] {
    std::vector<std::string> all;
    for (std::uint32_t seq = 0; seq < kGatedRecords; ++seq)
      all.push_back(MakeRecord(id, seq, GatedLength(id, seq)));
    g_gated = run;
    channel::g_combine_step_hook = KillFirstAtStep;
    CTraceObject t(name.c_str());
    if (t.m_pSharedMemory == nullptr) return 3;
    // Spinning, not polling: every writer must publish within the test's
    // hold, which is shorter than a Write's lock budget.
    const auto give_up = Clock::now() + 60s;
    while (run->go.load() == 0) {
      if (Clock::now() > give_up) return 4;
      std::this_thread::yield();
    }
    WriteCounted(t, all, kGatedRecords, id, run);
    return 0;
  });
}

unsigned SlotsIn(const region::CombineArea* a, region::SlotState s) {
  unsigned n = 0;
  for (unsigned i = 0; i < region::kSlots; ++i)
    n += region::StateOf(platform::LoadAcquire(&a->slots[i].state)) == s ? 1 : 0;
  return n;
}

// One gated run on channel `name`, which `t` keeps open from run to run:
// the slots that the last run's victims left are reclaimed in this one.
// Returns the number of writers that died.
int RunGated(const std::string& name, CTraceObject& t, CombineStep first, int countdown,
             CombineStep second) {
  Shared<GatedRun> run;
  EXPECT_TRUE(run);
  if (!run) return 0;
  run->step[0] = first;
  run->step[1] = second;
  run->countdown = countdown;
  const region::CombineArea* a = t.m_pSharedMemory->Combining();
  // The channel's own mutex: an instance opened by name lives as long as the
  // process.
  channel::ChannelSync* sync = channel::SyncOf(t);
  EXPECT_NE(sync, nullptr);
  if (sync == nullptr) return 0;
  platform::NamedMutex* mutex = sync->mutex;

  std::vector<pid_t> pids;
  for (std::uint32_t w = 0; w < kGatedWriters; ++w)
    pids.push_back(StartGatedWriter(name, w, &*run));
  EXPECT_TRUE(LockWithoutBound(mutex));
  run->go = 1;
  // Every writer published, or died before it could.  The hold stays well
  // inside the writers' lock budget, so that none of them gives up.
  const bool dies_unpublished = first == CombineStep::kClaimed;
  const auto hold_until = Clock::now() + 150ms;
  unsigned ready = 0;
  while ((ready = SlotsIn(a, region::SlotState::kReady)) +
                 (dies_unpublished && run->killed[0].load() != 0 ? 1 : 0) <
             kGatedWriters &&
         Clock::now() < hold_until) {
  }
  mutex->Unlock();
  EXPECT_GE(ready, kGatedWriters - (dies_unpublished ? 1 : 0))
      << "the writers did not all publish within the test's hold";

  const auto deadline = Clock::now() + 60s;
  int deaths = 0;
  bool dead[kGatedWriters] = {};
  for (std::uint32_t w = 0; w < kGatedWriters; ++w) {
    const int status = WaitChildUntil(pids[w], deadline);
    dead[w] = status == 128 + SIGKILL;
    deaths += dead[w] ? 1 : 0;
    if (!dead[w]) {
      EXPECT_EQ(status, 0) << "writer " << w;
    }
  }
  const int expected_deaths = second == CombineStep::kCount ? 1 : 2;
  EXPECT_EQ(deaths, expected_deaths) << "the step was not reached, or more processes died";
  EXPECT_EQ(run->failures.load(), 0u) << "writes of live writers failed";
  EXPECT_LT(run->longest_write_ns.load(), std::int64_t{5} * 1000 * 1000 * 1000)
      << "a write waited far beyond its bounds";

  // The ring as the next process finds it: its invariants hold, a dump
  // shows what a drain then returns, and the drain (which resolves whatever
  // a dead holder left) returns every returned write once, in order, none
  // torn, and no loss, since everything fits.
  EXPECT_EQ(RingInvariantBroken(ReadFields(*t.m_pSharedMemory)), "");
  char* dump = nullptr;
  std::size_t dump_size = 0;
  if (FILE* f = ::open_memstream(&dump, &dump_size)) {
    t.Dump(f, "gated");
    std::fclose(f);
  }
  std::vector<unsigned char> ring(RAVELIN_CHANNEL_CAPACITY);
  long n = 0;
  int wrapped = 0;
  EXPECT_EQ(t.Read(ring.data(), static_cast<long>(ring.size()), &n, &wrapped), 0);
  EXPECT_EQ(wrapped, 0) << "a loss was reported, or one went unreported below";
  const std::string size_line = "m_lSize " + std::to_string(n) + " ";
  EXPECT_NE(std::string(dump != nullptr ? dump : "").find(size_line), std::string::npos)
      << "the dump before the drain shows another size than the drain returned";
  std::free(dump);
  Ledger ledger(kGatedWriters);
  std::string fault;
  for (std::string_view s : SplitBlock(ring.data(), n))
    if (std::string e = ledger.Take(s); !e.empty() && fault.empty()) fault = e;
  EXPECT_EQ(fault, "") << "a torn, doubled or reordered record";
  for (std::uint32_t w = 0; w < kGatedWriters; ++w) {
    // A killed writer's returned writes are in; the one it was in may be.
    const std::uint32_t got = ledger.next(w), wrote = run->expected[w].load();
    if (dead[w]) {
      EXPECT_TRUE(got == wrote || got == wrote + 1)
          << "victim " << w << ": " << got << " of " << wrote << " returned writes delivered";
    } else {
      EXPECT_EQ(got, wrote) << "writer " << w;
    }
  }
  // No batch left half done, no slot left to a holder or waiting, and what
  // a dead writer left is its own (freed by the next claim that needs it).
  EXPECT_EQ(platform::LoadRelaxed(&a->header.marked), platform::LoadRelaxed(&a->header.committed));
  EXPECT_EQ(platform::LoadRelaxed(&a->header.announced),
            platform::LoadRelaxed(&a->header.committed));
  for (unsigned i = 0; i < region::kSlots; ++i) {
    const std::uint64_t w = platform::LoadRelaxed(&a->slots[i].state);
    const region::SlotState s = region::StateOf(w);
    EXPECT_TRUE(w == 0 || ((s == region::SlotState::kFilling || s == region::SlotState::kDone) &&
                           !platform::TokenAlive(region::TokenOf(w))))
        << "slot " << i << " left in state " << static_cast<int>(s);
  }
  return deaths;
}

struct KillCase {
  const char* name;
  CombineStep first;
  int max_countdown;   // the arrival at `first` that dies: 1 to this, in turn
  CombineStep second;  // kCount: one victim
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledAtStep : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledAtStep, LosesAtMostItsOwnRecord) {
  Watchdog dog(600s);
  const KillCase& c = GetParam();
  const int runs = static_cast<int>(60 * Scale());
  // One channel for all runs: a process maps each channel it opened until
  // it ends, and a fork costs more for every mapping.
  const std::string name = UniqueName("killed");
  CTraceObject t(name.c_str());
  ASSERT_NE(t.m_pSharedMemory, nullptr);
  int kills = 0;
  for (int r = 0; r < runs && !HasFailure(); ++r)
    kills += RunGated(name, t, c.first, 1 + r % c.max_countdown, c.second);
  std::printf("%s: %d processes killed in %d runs\n", c.name, kills, runs);
}

// The holder's first batch takes the seven other writers' slots, so it
// copies seven records: the holder dies at each of them in turn.
constexpr int kFirstBatch = static_cast<int>(kGatedWriters) - 1;

INSTANTIATE_TEST_SUITE_P(
    CombinedWrites, KilledAtStep,
    ::testing::Values(
        KillCase{"WriterClaimed", CombineStep::kClaimed, 1, CombineStep::kCount},
        KillCase{"WriterPublished", CombineStep::kPublished, 1, CombineStep::kCount},
        KillCase{"WriterServed", CombineStep::kServed, 1, CombineStep::kCount},
        KillCase{"WriterWithdrawn", CombineStep::kWithdrawn, 1, CombineStep::kCount},
        KillCase{"HolderOwnWritten", CombineStep::kOwnWritten, 1, CombineStep::kCount},
        KillCase{"HolderAnnounced", CombineStep::kAnnounced, 1, CombineStep::kCount},
        KillCase{"HolderTaken", CombineStep::kTaken, 1, CombineStep::kCount},
        KillCase{"HolderCopied", CombineStep::kCopied, kFirstBatch, CombineStep::kCount},
        KillCase{"HolderCommitted", CombineStep::kCommitted, 1, CombineStep::kCount},
        KillCase{"HolderMarked", CombineStep::kMarked, 1, CombineStep::kCount},
        KillCase{"ResolverRestored", CombineStep::kCopied, kFirstBatch, CombineStep::kRestored}),
    [](const ::testing::TestParamInfo<KillCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ravelin::reliability
