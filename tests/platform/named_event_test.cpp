// The named event across real processes: a pending signal, its life with
// the holders, one waiter per signal, waiting on two.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;

// Opens events under fresh names in the test process, wraps them in an EventHold and judges them
// by what Wait returns. Forked children open the same name for themselves and answer through their
// exit codes, which the parent checks with WaitChild. A hold has to exist before the signal it is
// meant to keep, so the tests use a gate or shared counters to order the two sides.
TEST(NamedEvent, SignalStaysPendingForOneWaitAndIsNotCounted) {
  const std::string name = UniqueName("event");
  NamedEvent* e = Event(name);
  ASSERT_NE(e, nullptr);
  EventHold hold(*e);
  e->Signal();
  e->Signal();
  EXPECT_TRUE(e->Wait(0));
  EXPECT_FALSE(e->Wait(0)) << "two signals are one";
  double t0 = NowMs();
  // No signal is left, so the wait must last its full time; 90 instead of 100 leaves 10 ms for
  // timer inaccuracy.
  EXPECT_FALSE(e->Wait(100));
  EXPECT_GE(NowMs() - t0, 90);
}

TEST(NamedEvent, ASignalLivesOnlyWhileSomePartyHoldsTheEvent) {
  Watchdog dog(60s);
  const std::string name = UniqueName("lifetime-event");
  NamedEvent* e = Event(name);
  ASSERT_NE(e, nullptr);
  // Nobody holds it: the signaller's signal ends with its operation.
  e->Signal();
  {
    EventHold hold(*e);
    EXPECT_FALSE(e->Wait(0));
  }
  // Signalled while held, then the last holder lets go: gone too.
  {
    EventHold hold(*e);
    e->Signal();
  }
  {
    EventHold hold(*e);
    EXPECT_FALSE(e->Wait(0));
  }
  // Held by another process: another process's signal stays pending for it.
  Gate holding;
  pid_t pid = Spawn([&] {
    NamedEvent* ce = nullptr;
    if (NamedEvent::Open(name, &ce) != Error::kNone) return 1;
    EventHold hold(*ce);
    // The gate opens after the hold is taken. A signal sent before that would find no holder, and
    // the child would exit with 2.
    holding.Open();
    return ce->Wait(20000) ? 0 : 2;
  });
  ASSERT_TRUE(holding.Wait());
  e->Signal();
  EXPECT_EQ(WaitChild(pid), 0);
}

TEST(NamedEvent, OneSignalReleasesOneWaiterOfManyProcesses) {
  Watchdog dog(60s);
  const std::string name = UniqueName("onewaiter");
  const std::string region = UniqueName("onewaiter-r");
  NamedEvent* e = Event(name);
  Object* o = Region(region);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(o, nullptr);
  auto* released = reinterpret_cast<std::uint32_t*>(o->payload());
  // Word 0 of the region counts released waiters, word 1 those about to wait.
  auto* ready = released + 1;
  constexpr int kWaiters = 3;
  pid_t pids[kWaiters];
  for (auto& pid : pids)
    pid = Spawn([&] {
      NamedEvent* ce = nullptr;
      Object* r = Region(region);
      if (NamedEvent::Open(name, &ce) != Error::kNone || r == nullptr) return 1;
      auto* rel = reinterpret_cast<std::uint32_t*>(r->payload());
      EventHold hold(*ce);
      FetchAddSeqCst(rel + 1, 1u);
      if (ce->Wait(20000)) FetchAddSeqCst(rel, 1u);
      return 0;
    });
  ASSERT_TRUE(WaitUntil([&] { return LoadSeqCst(ready) == kWaiters; }));
  ASSERT_TRUE(WaitUntil([&] { return e->has_waiters(); }));
  std::this_thread::sleep_for(50ms);
  EventHold hold(*e);
  e->Signal();
  ASSERT_TRUE(WaitUntil([&] { return LoadSeqCst(released) == 1; }));
  // Time for a second waiter, woken by mistake, to show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LoadSeqCst(released), 1u);
  // Each release is awaited before the next signal, because two pending signals would merge into
  // one.
  for (int i = 1; i < kWaiters; ++i) {
    e->Signal();
    ASSERT_TRUE(WaitUntil([&] { return LoadSeqCst(released) == i + 1u; }));
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid), 0);
}

}  // namespace
}  // namespace ravelin::platform
