// Write of a trace object: the record stored under the channel mutex, and
// the hand-off before it, which pauses for a live listener's drain when the
// record would overwrite bytes it has not drained yet.  A writer that finds
// the mutex held by another writer hands its record to that holder instead
// (combine.h); a holder writes the records that wait for it after its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "channel/channel_names.h"
#include "channel/channel_region.h"
#include "channel/combine.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/deadline.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_lock.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"

using namespace ravelin::channel;
using ravelin::platform::NamedEvent;
using ravelin::platform::NamedMutex;

namespace {

// What one Write waits for the mutex in all (see NamedMutex::LockUnlessStalled).
constexpr std::int64_t kWriteLockTimeoutMs = 250;
// The longest hand-off of one Write, all its pauses together.
constexpr std::int64_t kHandOffPauseMs = 250;

// How long a writer about to sleep for a drain first watches the drain count:
// a listener that keeps up drains within a few microseconds, and a sleep
// plus a cross-core wake-up costs more than that.
constexpr std::int64_t kHandOffSpinNs = 30000;
// The nap before each pause of a hand-off after its first, doubling from the
// first value to the last: a listener that drains but never makes room (other
// writers refill the ring first, or a damaged header) must not keep the
// writer busy for its whole deadline.  About 130 pauses fill 250 ms.
constexpr std::int64_t kFirstRepauseNapNs = 50000;
constexpr std::int64_t kLastRepauseNapNs = 2000000;

// One pause of a hand-off, without the mutex: wakes the listener and waits
// until it drained (its drain count moved away from `count`), another writer
// marked it unresponsive, or `deadline` passed.  True when it drained.
bool PauseForDrain(CSharedMemory* shm, ChannelSync* sync, std::uint32_t count,
                   ravelin::platform::Deadline deadline) {
  NamedEvent* ws = WaitStateEvent(sync);
  // Held before the read signal: the listener signals the wait-state event
  // after every drain while anybody holds it, so a drain that follows our
  // read signal is never missed, also when the signal merges with one that
  // was already pending.
  std::optional<ravelin::platform::EventHold> hold;
  if (ws != nullptr) hold.emplace(*ws);
  sync->read_event->Hold();
  sync->read_event->Signal();
  auto drained = [&] { return shm->DrainCountHint() != count; };
  bool done = false;
  const std::int64_t spin_until = ravelin::platform::Counter() + kHandOffSpinNs;
  while (!(done = drained()) && ravelin::platform::Counter() < spin_until)
    ravelin::platform::CpuRelax();
  while (!done && ws != nullptr) {
    const bool signalled = ws->WaitUntil(deadline);
    done = drained();
    const bool give_up = !signalled || shm->IsListenerUnresponsive();
    // One signal releases one writer: pass on a signal that meant something
    // to the next.  A stale one (left pending before our drain request) is
    // swallowed, so that pausing writers never bounce it among themselves.
    if (signalled && (done || give_up) && ws->has_waiters()) ws->Signal();
    if (give_up) break;
  }
  if (ws == nullptr) {
    // No wait-state event (no memory for it): poll the count instead.
    while (!(done = drained()) && !deadline.Expired())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sync->read_event->Release();
  return done;
}

}  // namespace

long CTraceObject::Write(void* data, long length, long* written, int* wrapped) {
  *written = 0;
  *wrapped = 0;
  ChannelRegion* shm = RegionOf(*this);
  ChannelSync* sync = SyncOf(*this);
  if (sync == nullptr) return E_FAIL;
  NamedMutex& mutex = *sync->mutex;
  // The waits for the mutex, the re-takes after pauses included, share one
  // budget of 250 ms: a live owner that does not let go (a process stopped
  // with Ctrl-Z, a debugger) fails the write instead of hanging it, and once
  // a write has waited the budget out on an owner, the process's later
  // writes fail at once while that owner still holds the mutex.  A dead
  // owner is taken over within the budget.
  std::int64_t lock_budget_ns = kWriteLockTimeoutMs * ravelin::platform::kNanosPerMilli;
  // A mutex that looks held is not tried: the record goes to a slot at
  // once, and the holder's line is not pulled away by a CAS bound to fail.
  if (ravelin::platform::LoadRelaxed(mutex.word()) == 0 && mutex.TryLock()) {
    ResolveLocked(shm, false);
  } else {
    // Held: by another writer, whose hold can take our record with its own
    // (combine.h), or by a drain, which we wait for as before.
    ravelin::region::SlotResult served{};
    switch (TryCombine(shm, sync, data, length, &lock_budget_ns, &served)) {
      case CombineOutcome::kDone:
        *written = served.written;
        *wrapped = served.wrapped;
        if (served.rc != E_FAIL) sync->read_event->Signal();
        return served.rc;
      case CombineOutcome::kHolding: break;
      case CombineOutcome::kFallBack: {
        const NamedMutex::LockResult r = mutex.LockUnlessStalled(&lock_budget_ns);
        if (r == NamedMutex::LockResult::kTimedOut) return E_FAIL;
        ResolveLocked(shm, r == NamedMutex::LockResult::kOwnerDied);
        break;
      }
    }
  }
  // The header is read first and written last: asked for in the writable
  // state at once, it moves from the previous writer's core in one transfer
  // instead of a shared copy followed by an upgrade.
  ravelin::platform::PrefetchForWrite(shm->m_pSharedMemoryHeader);
  // Hand-off: a record that would overwrite bytes a live listener has not
  // drained yet first wakes the listener and pauses until it has drained.
  // Other writers may refill the ring between that drain and our turn, so
  // the pause is repeated while the listener keeps draining, all of it
  // within one deadline counted from the first pause: a Write never pauses
  // longer than 250 ms in all, and it naps before every repeated pause.  A
  // pause that runs out without any drain marks the listener unresponsive
  // (a stopped viewer, a debugger): later writers then go ahead at once and
  // overwrite, until the listener drains again.  An overwriting write
  // reports wrapped either way.  A record that no drain can make room for
  // (longer than the capacity, or of a negative length) is refused below
  // without a pause.
  const bool storable = length >= 0 && length <= shm->m_lMaxSize;
  std::optional<ravelin::platform::Deadline> deadline;  // set by the first pause
  std::uint32_t first_count = 0;                        // the drain count when the hand-off began
  std::int64_t nap_ns = 0;                              // before the next pause; 0 before the first
  while (storable && shm->WouldOverflow(length) && shm->IsReaderActive() &&
         !shm->IsListenerUnresponsive()) {
    if (!ravelin::platform::ObjectLockAlive(shm->m_aHandle, kListenerLock)) {
      // The flag outlived its listener (a process that died): writers must
      // not pause for nobody.  Cleared under the mutex, under which a new
      // listener sets it.
      shm->ClearReaderActive();
      break;
    }
    const std::uint32_t count = shm->DrainCountHint();
    if (!deadline) {
      deadline = ravelin::platform::Deadline::AfterMs(kHandOffPauseMs);
      first_count = count;
    }
    if (deadline->Expired()) break;  // the listener drained, but not enough for us
    mutex.Unlock();
    if (nap_ns != 0)
      std::this_thread::sleep_for(std::chrono::nanoseconds(deadline->SliceNs(nap_ns)));
    nap_ns = nap_ns == 0 ? kFirstRepauseNapNs : std::min(2 * nap_ns, kLastRepauseNapNs);
    const bool drained = PauseForDrain(shm, sync, count, *deadline);
    // Nothing written: the listener had its wake-up, the record is dropped.
    const NamedMutex::LockResult relocked = mutex.LockUnlessStalled(&lock_budget_ns);
    if (relocked == NamedMutex::LockResult::kTimedOut) return E_FAIL;
    ResolveLocked(shm, relocked == NamedMutex::LockResult::kOwnerDied);
    if (!drained) {
      // Out of time.  Only a listener that did not drain once in all that
      // time is unresponsive; one that drained while other writers took the
      // room is slow, and keeps the hand-off.
      if (shm->DrainCountHint() == first_count && !shm->IsListenerUnresponsive()) {
        shm->MarkListenerUnresponsive();
        // Writers still pausing need not wait out their own deadlines.
        if (NamedEvent* ws = WaitStateEvent(sync); ws != nullptr && ws->has_waiters()) ws->Signal();
      }
      break;
    }
  }
  std::int32_t n = 0;
  long rc = shm->Write(data, length, &n);
  *written = n;
  *wrapped = shm->IsWrapped();
  // The records that waited for us go in behind ours, in this hold.
  ServeAndUnlock(shm, sync);
  sync->read_event->Signal();
  return rc;
}
