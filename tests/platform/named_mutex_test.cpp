// The named mutex across real processes: bounded waits, owners that die
// holding it, the waiters bit, mutual exclusion.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;
using LockResult = NamedMutex::LockResult;

// Forks a process that takes the mutex `name`, opens `locked`, and holds
// the mutex until `release` opens.
pid_t SpawnOwnerUntil(const std::string& name, Gate& locked, Gate& release) {
  return Spawn([&] {
    NamedMutex* cm = nullptr;
    if (NamedMutex::Open(name, &cm) != Error::kNone) return 1;
    if (cm->Lock(NamedMutex::kInfinite) != LockResult::kAcquired) return 2;
    locked.Open();
    release.Wait();
    cm->Unlock();
    return 0;
  });
}

TEST(NamedMutex, BoundedLockRunsOutWhileAnotherProcessOwnsIt) {
  Watchdog dog(60s);
  const std::string name = UniqueName("mutex");
  NamedMutex* m = Mutex(name);
  ASSERT_NE(m, nullptr);
  Gate locked, release;
  pid_t pid = SpawnOwnerUntil(name, locked, release);
  ASSERT_TRUE(locked.Wait());
  double t0 = NowMs();
  EXPECT_EQ(m->Lock(250), LockResult::kTimedOut);
  double waited = NowMs() - t0;
  EXPECT_GE(waited, 240);
  EXPECT_LT(waited, 5000);
  release.Open();
  EXPECT_EQ(m->Lock(NamedMutex::kInfinite), LockResult::kAcquired);
  m->Unlock();
  EXPECT_EQ(WaitChild(pid), 0);
}

TEST(NamedMutex, AnOwnerKilledWhileHoldingItBlocksNobody) {
  Watchdog dog(60s);
  // The bounded wait is far longer than the kill takes, even on a loaded
  // machine, so it ends through the owner's death as the unbounded one does.
  for (std::int64_t timeout : {std::int64_t{20000}, NamedMutex::kInfinite}) {
    SCOPED_TRACE(timeout);
    const std::string name = UniqueName("abandoned");
    NamedMutex* m = Mutex(name);
    ASSERT_NE(m, nullptr);
    Gate locked;
    pid_t pid = Spawn([&] {
      NamedMutex* cm = nullptr;
      if (NamedMutex::Open(name, &cm) != Error::kNone) return 1;
      if (!LockWithoutBound(cm)) return 2;
      locked.Open();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(locked.Wait());
    // The owner dies while the lock below sleeps on the mutex.
    bool slept = false;
    std::thread killer([pid, m, &slept] {
      slept = WaitUntil([m] { return (LoadSeqCst(m->count_word()) & 0xFFFFu) != 0; });
      ::kill(pid, SIGKILL);
    });
    EXPECT_EQ(m->Lock(timeout), LockResult::kOwnerDied);
    killer.join();
    EXPECT_TRUE(slept) << "the lock never slept while the owner lived";
    m->Unlock();
    EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);
    EXPECT_EQ(m->Lock(0), LockResult::kAcquired);
    m->Unlock();
  }
}

// A waiter that slept and then took the mutex owns it without the waiters
// bit when nobody else sleeps: its unlock makes no wake-up call.  With a
// second sleeper the bit stays, so that sleeper is woken.
TEST(NamedMutex, TheWaitersBitIsSetOnlyWhileSomebodySleeps) {
  Watchdog dog(60s);
  for (int sleepers : {1, 2}) {
    SCOPED_TRACE(sleepers);
    const std::string name = UniqueName("wakebit");
    NamedMutex* m = Mutex(name);
    ASSERT_NE(m, nullptr);
    Gate locked, release;
    pid_t pid = SpawnOwnerUntil(name, locked, release);
    ASSERT_TRUE(locked.Wait());
    std::atomic<int> owned{0};
    std::atomic<std::uint32_t> bit_seen{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < sleepers; ++i)
      ts.emplace_back([&] {
        EXPECT_TRUE(LockWithoutBound(m));
        bit_seen |= LoadSeqCst(m->word()) & NamedMutex::kWaitersBit;
        if (owned.fetch_add(1) == 0) std::this_thread::sleep_for(50ms);  // the other sleeps on
        m->Unlock();
      });
    // Both asleep: the waiters bit is set and the sleepers counted.
    EXPECT_TRUE(WaitUntil([&] {
      return (LoadSeqCst(m->count_word()) & 0xFFFFu) == static_cast<std::uint32_t>(sleepers);
    }));
    EXPECT_NE(LoadSeqCst(m->word()) & NamedMutex::kWaitersBit, 0u);
    release.Open();
    for (auto& t : ts) t.join();
    EXPECT_EQ(owned.load(), sleepers);
    // The first owner saw the bit only when the other still slept; the last
    // one never sees it.
    if (sleepers == 1) {
      EXPECT_EQ(bit_seen.load(), 0u) << "nobody sleeps, yet the unlock would wake";
    } else {
      EXPECT_NE(bit_seen.load(), 0u) << "a sleeper would be left unwoken";
    }
    EXPECT_EQ(LoadSeqCst(m->word()), 0u);
    EXPECT_EQ(WaitChild(pid), 0);
  }
}

// Mutual exclusion among threads of several processes, also with more
// threads than cores and owners that sleep inside (so that waiters fall
// asleep too).  Afterwards nobody sleeps or spins: the waiters bit is clear,
// so an unlock makes no wake-up call.
TEST(NamedMutex, SerialisesThreadsOfManyProcesses) {
  struct Case {
    int procs, threads, iters;
    int sleep_every;  // 0: never sleep while owning
  };
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const Case c : {Case{4, 2, 20000, 0}, Case{4, (2 * cores + 3) / 4, 4000, 64}}) {
    SCOPED_TRACE(testing::Message() << c.procs << " x " << c.threads << " threads");
    Watchdog dog(120s);
    const std::string name = UniqueName("count");
    const std::string region = UniqueName("countregion");
    Object* o = Region(region);
    ASSERT_NE(o, nullptr);
    NamedMutex* mine = Mutex(name);
    ASSERT_NE(mine, nullptr);
    auto* counter = reinterpret_cast<std::uint32_t*>(o->payload());
    std::vector<pid_t> pids;
    for (int p = 0; p < c.procs; ++p) {
      pids.push_back(Spawn([&] {
        NamedMutex* m = nullptr;
        Object* r = Region(region);
        if (NamedMutex::Open(name, &m) != Error::kNone || r == nullptr) return 1;
        auto* cnt = reinterpret_cast<std::uint32_t*>(r->payload());
        std::atomic<bool> unlocked{false};
        std::vector<std::thread> ts;
        for (int t = 0; t < c.threads; ++t)
          ts.emplace_back([&] {
            for (int i = 0; i < c.iters; ++i) {
              if (!LockWithoutBound(m)) {
                unlocked = true;
                return;
              }
              // A non-atomic increment: any overlap of two owners loses counts.
              std::uint32_t v = *static_cast<volatile std::uint32_t*>(cnt);
              if (c.sleep_every != 0 && i % c.sleep_every == 0) std::this_thread::sleep_for(50us);
              *static_cast<volatile std::uint32_t*>(cnt) = v + 1;
              m->Unlock();
            }
          });
        for (auto& t : ts) t.join();
        return unlocked ? 2 : 0;
      }));
    }
    for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid, 100s), 0);
    EXPECT_EQ(*counter, static_cast<std::uint32_t>(c.procs * c.threads * c.iters));
    EXPECT_EQ(LoadSeqCst(mine->word()), 0u);
    EXPECT_EQ(LoadSeqCst(mine->count_word()), 0u);
    EXPECT_EQ(mine->Lock(0), LockResult::kAcquired);
    EXPECT_EQ(LoadSeqCst(mine->word()) & NamedMutex::kWaitersBit, 0u)
        << "an uncontended owner would make a wake-up call";
    mine->Unlock();
  }
}
}  // namespace
}  // namespace ravelin::platform
