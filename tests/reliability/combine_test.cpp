// Combined writes across processes: writer processes into one listener in
// another process, every record delivered once, in each writer's order, none
// torn; and the same with a process killed (SIGKILL) at each step of the
// combining protocol, as writer, holder or resolver.  Linked against the
// library with the protocol's test hooks (channel/combine.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/combine.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "region/combine_area.h"
#include "reliability/harness.h"
#include "reliability/records.h"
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
  std::atomic<int> checked{0};  // the parent has looked at the region
  std::atomic<std::uint32_t> expected[kMaxWriters];  // records each writer wrote
  std::atomic<std::uint32_t> failures{0};            // writes that did not return 0
  std::atomic<std::int64_t> longest_write_ns{0};
  // The listener's report.
  std::atomic<int> reported{0};
  std::atomic<std::uint32_t> received[kMaxWriters];
  std::atomic<int> wrapped{0};
  char error[256];
};

// Body lengths: mostly slot-sized, some above a slot (they take the mutex).
std::uint32_t BodyLength(std::uint32_t writer, std::uint32_t seq) {
  const std::uint32_t x = writer * 131u + seq * 29u;
  return x % 17 == 0 ? 1000 + x % 300 : x % 900;
}

// The step a killed process dies at, and on which of its passes.
CombineStep g_kill_step = CombineStep::kCount;
int g_kill_countdown = 0;
void KillAtStep(CombineStep step) {
  if (step == g_kill_step && --g_kill_countdown == 0) ::kill(::getpid(), SIGKILL);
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

// A writer process: `records` records, or until it is killed at `step`.
pid_t StartWriter(const std::string& name, std::uint32_t id, std::uint32_t records, Run* run,
                  CombineStep step, int countdown) {
  return Spawn([=] {
    // Made before the start, so that the writers write back to back.
    std::vector<std::string> all;
    all.reserve(records);
    for (std::uint32_t seq = 0; seq < records; ++seq)
      all.push_back(MakeRecord(id, seq, BodyLength(id, seq)));
    if (!WaitUntil([&] { return run->go.load() != 0; }, 60s)) return 3;
    g_kill_step = step;
    g_kill_countdown = countdown;
    channel::g_combine_step_hook = step == CombineStep::kCount ? nullptr : KillAtStep;
    CTraceObject t(name.c_str());
    for (std::uint32_t seq = 0; seq < records; ++seq) {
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
    return 0;
  });
}

struct Victim {
  CombineStep step;
  int countdown;
};

struct Outcome {
  bool killed[kMaxWriters] = {};
  std::uint64_t batches = 0;  // combined batches the channel committed
};

// One run: `writers` writer processes (the first ones the victims), into a
// listener process.  Checks what every run must show and reports which
// victims were killed.
Outcome RunOnce(std::uint32_t writers, std::uint32_t records, const std::vector<Victim>& victims) {
  Outcome out;
  Shared<Run> run;
  EXPECT_TRUE(run);
  if (!run) return out;
  const std::string name = UniqueName("combine");
  std::vector<pid_t> pids;
  for (std::uint32_t w = 0; w < writers; ++w) {
    const Victim v = w < victims.size() ? victims[w] : Victim{CombineStep::kCount, 0};
    pids.push_back(StartWriter(name, w, records, &*run, v.step, v.countdown));
  }
  const pid_t listener = StartListener(name, writers, &*run);
  EXPECT_TRUE(WaitUntil([&] { return run->listener_ready.load() != 0; }, 60s));
  run->go = 1;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (std::uint32_t w = 0; w < writers; ++w) {
    const int status = WaitChildUntil(pids[w], deadline);
    out.killed[w] = status == 128 + SIGKILL;
    if (w >= victims.size() || !out.killed[w]) {
      EXPECT_EQ(status, 0) << "writer " << w;
    }
  }
  run->writers_done = 1;
  {
    // The channel as the next process finds it: the ring keeps its
    // invariants, and once the listener's last drain has resolved whatever
    // a killed holder left, no batch is half done.
    CTraceObject t(name.c_str());
    EXPECT_NE(t.m_pSharedMemory, nullptr);
    if (t.m_pSharedMemory != nullptr) {
      EXPECT_EQ(RingInvariantBroken(ReadFields(*t.m_pSharedMemory)), "");
      const region::CombineArea* a = t.m_pSharedMemory->Combining();
      run->checked = 1;
      // Once the listener is through, no batch is left half done.
      WaitUntil([&] { return run->reported.load() != 0; }, 60s);
      const std::uint64_t c = platform::LoadRelaxed(&a->header.committed);
      out.batches = c;
      EXPECT_EQ(platform::LoadRelaxed(&a->header.marked), c);
      EXPECT_EQ(platform::LoadRelaxed(&a->header.announced), c);
      for (unsigned i = 0; i < region::kSlots; ++i)
        EXPECT_NE(region::StateOf(platform::LoadRelaxed(&a->slots[i].state)),
                  region::SlotState::kTaken)
            << "slot " << i;
    }
    run->checked = 1;
  }
  EXPECT_EQ(WaitChild(listener, 120s), 0);
  EXPECT_EQ(run->reported.load(), 1);
  EXPECT_STREQ(run->error, "") << "a torn, doubled or reordered record";
  EXPECT_EQ(run->failures.load(), 0u) << "writes of live writers failed";
  EXPECT_LT(run->longest_write_ns.load(), std::int64_t{5} * 1000 * 1000 * 1000)
      << "a write waited far beyond its bounds";
  for (std::uint32_t w = 0; w < writers; ++w) {
    // A victim's writes that returned are in; its last one may be lost.
    const std::uint32_t got = run->received[w].load(), wrote = run->expected[w].load();
    if (out.killed[w])
      EXPECT_TRUE(got == wrote || got == wrote + 1) << "victim " << w << ": " << got << " of "
                                                    << wrote << " returned writes delivered";
    else
      EXPECT_EQ(got, wrote) << "writer " << w;
  }
  EXPECT_EQ(run->wrapped.load(), 0) << "the listener kept up: nothing may be lost";
  return out;
}

TEST(CombinedWrites, EveryRecordOfEightWriterProcessesArrivesOnceInOrder) {
  Watchdog dog(300s);
  const std::uint32_t records = static_cast<std::uint32_t>(3000 * Scale());
  const Outcome o = RunOnce(8, records, {});
  EXPECT_GT(o.batches, 0u) << "no writer's record went through a slot";
}

// Each case kills a process at one step, many times, at a different pass
// each time; the last one kills a holder mid-batch and then the process
// that finishes its batch, mid-resolution.
struct KillCase {
  const char* name;
  CombineStep first;
  CombineStep second;  // kCount: one victim
};

class KilledAtStep : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledAtStep, LosesAtMostItsOwnRecord) {
  Watchdog dog(300s);
  const KillCase& c = GetParam();
  const int runs = static_cast<int>(40 * Scale());
  std::mt19937 rng(20261226u + static_cast<unsigned>(c.first));
  int kills = 0;
  for (int r = 0; r < runs && !HasFailure(); ++r) {
    std::vector<Victim> victims{{c.first, 1 + static_cast<int>(rng() % 4)}};
    if (c.second != CombineStep::kCount) victims.push_back({c.second, 1});
    const Outcome o = RunOnce(8, 1500, victims);
    kills += o.killed[0] ? 1 : 0;
  }
  // Runs in which the victim never got to the step prove nothing: the
  // holder's steps come only when others publish during its hold, which
  // one run in ten or so meets.  RAVELIN_RELIABILITY_SCALE raises the runs.
  EXPECT_GE(kills, 1) << "the kill step was never reached in " << runs << " runs";
  std::printf("%s: killed in %d of %d runs\n", c.name, kills, runs);
}

INSTANTIATE_TEST_SUITE_P(
    CombinedWrites, KilledAtStep,
    ::testing::Values(KillCase{"WriterClaimed", CombineStep::kClaimed, CombineStep::kCount},
                      KillCase{"WriterPublished", CombineStep::kPublished, CombineStep::kCount},
                      KillCase{"WriterServed", CombineStep::kServed, CombineStep::kCount},
                      KillCase{"WriterWithdrawn", CombineStep::kWithdrawn, CombineStep::kCount},
                      KillCase{"HolderOwnWritten", CombineStep::kOwnWritten, CombineStep::kCount},
                      KillCase{"HolderAnnounced", CombineStep::kAnnounced, CombineStep::kCount},
                      KillCase{"HolderTaken", CombineStep::kTaken, CombineStep::kCount},
                      KillCase{"HolderCopied", CombineStep::kCopied, CombineStep::kCount},
                      KillCase{"HolderCommitted", CombineStep::kCommitted, CombineStep::kCount},
                      KillCase{"HolderMarked", CombineStep::kMarked, CombineStep::kCount},
                      KillCase{"ResolverRestored", CombineStep::kCopied, CombineStep::kRestored}),
    [](const ::testing::TestParamInfo<KillCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ravelin::reliability
