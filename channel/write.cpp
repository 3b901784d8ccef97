// Write, Read and Clear of a trace object, and the helpers they share with
// the notification thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "channel/channel_region.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/object_lock.h"
#include "platform/object_store.h"
#include "ravelin/ravelin.h"

namespace ravelin::channel {

using platform::MutexGuard;
using platform::NamedEvent;
using platform::NamedMutex;

// Below this many held bytes a drain copies under the mutex: the copy is
// shorter than the second lock a copy outside it needs.  The copy outside
// the mutex may race with a party that empties or overwrites the ring
// meanwhile; the second step sees that and forgets the copy, as a seqlock
// reader does, which ThreadSanitizer cannot tell from a real race: its
// builds copy under the mutex.
#if defined(__SANITIZE_THREAD__)
#define RAVELIN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RAVELIN_THREAD_SANITIZER 1
#endif
#endif
#ifdef RAVELIN_THREAD_SANITIZER
constexpr std::int32_t kMinCopyOutside = INT32_MAX;
#else
constexpr std::int32_t kMinCopyOutside = 8192;
#endif

long DrainLocked(CSharedMemory* shm, Link* link, unsigned char* buffer, long length, long* read,
                 int* wrapped, const std::atomic<bool>* listener_stop) {
  const bool listener = listener_stop != nullptr;
  long rc;
  if (listener) {
    // A listener that just woke finds every line of the drain in the
    // writer's cache: ask for them together, so that their transfers
    // overlap instead of following one another.
    platform::PrefetchForWrite(link->mutex->word());
    platform::PrefetchForWrite(shm->m_pSharedMemoryHeader);
    if (shm->m_puUserData != nullptr) __builtin_prefetch(shm->m_puUserData, 0, 3);
  }
  {
    MutexGuard guard(*link->mutex, kReadLockTimeoutMs);
    if (!guard.owns() || (listener && listener_stop->load(std::memory_order_seq_cst))) return E_FAIL;
    CSharedMemory::Claim claim;
    const bool claimed = listener && shm->ClaimForCopy(kMinCopyOutside, length, &claim);
    if (claimed) {
      guard.Unlock();
      shm->CopyClaimed(claim, buffer);
      if (!guard.Relock(kReadLockTimeoutMs) || listener_stop->load(std::memory_order_seq_cst))
        return E_FAIL;
    }
    std::int32_t n = 0;
    *wrapped = shm->IsWrapped();
    rc = claimed ? shm->FinishClaimed(claim, buffer, length, &n) : shm->Read(buffer, length, &n);
    *read = n;
    if (listener && rc == 0) shm->NoteListenerDrain();
  }
  // Writers pausing for a drain may go on.  Signalled whenever a writer
  // holds the event, not only when one sleeps in it: a writer holds it
  // before it asks for the drain, so it sees this signal even if it gets to
  // its wait only now.  Nobody holds it: one load, no system call.
  if (listener && rc == 0) {
    if (NamedEvent* ws = WaitStateEvent(link)) ws->Signal();
  }
  return rc;
}

long Deliver(unsigned raw, long (*callback)(char*, long), char* block, long length,
             CallGate* gate) {
  if (callback == nullptr) return 0;
  auto call = [&](char* p, long n) -> long {
    if (gate == nullptr) return callback(p, n);
    const long rc = gate->Enter() ? callback(p, n) : 1;
    gate->Leave();
    return rc;
  };
  if (raw != 0) return call(block, length);
  if (length <= 0) return 0;
  char* p = block;
  char* const end = block + length;
  while (p < end && *p == '\0') ++p;
  while (p < end) {
    auto* nul = static_cast<char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (nul == nullptr) return call(p, end - p);  // the block ends inside a string
    long rc = call(p, nul - p);
    if (rc != 0) return rc;
    p = nul + 1;
    while (p < end && *p == '\0') ++p;
  }
  return 0;
}

}  // namespace ravelin::channel

using namespace ravelin::channel;

namespace {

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
bool PauseForDrain(CSharedMemory* shm, Link* link, std::uint32_t count,
                   ravelin::platform::Deadline deadline) {
  NamedEvent* ws = WaitStateEvent(link);
  // Held before the read signal: the listener signals the wait-state event
  // after every drain while anybody holds it, so a drain that follows our
  // read signal is never missed, also when the signal merges with one that
  // was already pending.
  std::optional<ravelin::platform::EventHold> hold;
  if (ws != nullptr) hold.emplace(*ws);
  link->read_event->Hold();
  link->read_event->Signal();
  auto drained = [&] { return shm->DrainCountHint() != count; };
  bool done = false;
  const std::int64_t spin_until = ravelin::platform::Counter() + kHandOffSpinNs;
  while (!(done = drained()) && ravelin::platform::Counter() < spin_until) ravelin::platform::CpuRelax();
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
  link->read_event->Release();
  return done;
}

}  // namespace

long CTraceObject::Write(void* data, long length, long* written, int* wrapped) {
  *written = 0;
  *wrapped = 0;
  ChannelRegion* shm = RegionOf(*this);
  Link* link = LinkOf(*this);
  if (link == nullptr) return E_FAIL;
  NamedMutex& mutex = *link->mutex;
  // The waits for the mutex, the re-takes after pauses included, share one
  // budget of 250 ms: a live owner that does not let go (a process stopped
  // with Ctrl-Z, a debugger) fails the write instead of hanging it, and once
  // a write has waited the budget out on an owner, the process's later
  // writes fail at once while that owner still holds the mutex.  A dead
  // owner is taken over within the budget.
  std::int64_t lock_budget_ns = kWriteLockTimeoutMs * ravelin::platform::kNanosPerMilli;
  if (mutex.LockUnlessStalled(&lock_budget_ns) == NamedMutex::LockResult::kTimedOut) return E_FAIL;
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
  std::uint32_t first_count = 0;  // the drain count when the hand-off began
  std::int64_t nap_ns = 0;        // before the next pause; 0 before the first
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
    const bool drained = PauseForDrain(shm, link, count, *deadline);
    // Nothing written: the listener had its wake-up, the record is dropped.
    if (mutex.LockUnlessStalled(&lock_budget_ns) == NamedMutex::LockResult::kTimedOut)
      return E_FAIL;
    if (!drained) {
      // Out of time.  Only a listener that did not drain once in all that
      // time is unresponsive; one that drained while other writers took the
      // room is slow, and keeps the hand-off.
      if (shm->DrainCountHint() == first_count && !shm->IsListenerUnresponsive()) {
        shm->MarkListenerUnresponsive();
        // Writers still pausing need not wait out their own deadlines.
        if (NamedEvent* ws = WaitStateEvent(link); ws != nullptr && ws->has_waiters()) ws->Signal();
      }
      break;
    }
  }
  std::int32_t n = 0;
  long rc = shm->Write(data, length, &n);
  *written = n;
  *wrapped = shm->IsWrapped();
  mutex.Unlock();
  link->read_event->Signal();
  return rc;
}

long CTraceObject::Read(unsigned char* buffer, long length, long* read, int* wrapped) {
  *read = 0;
  *wrapped = 0;
  ChannelRegion* shm = RegionOf(*this);
  Link* link = LinkOf(*this);
  if (link == nullptr) return E_FAIL;
  return DrainLocked(shm, link, buffer, length, read, wrapped);
}

long CTraceObject::Clear() {
  auto* buffer = new (std::nothrow) unsigned char[RAVELIN_CHANNEL_CAPACITY];
  if (buffer == nullptr) return RAVELIN_CLEAR_NOMEMORY;
  long read = 0;
  int wrapped = 0;
  long rc = Read(buffer, RAVELIN_CHANNEL_CAPACITY, &read, &wrapped);
  delete[] buffer;
  return rc;
}

long CTraceObject::Notify(char* block, long length) {
  return Deliver(m_bRawNotify, m_pfnNotify, block, length);
}
