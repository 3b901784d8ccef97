// The drain under the channel mutex (drain.h), and Read and Clear of a trace
// object, which are one such drain.
#include "channel/drain.h"

#include <cstdint>
#include <new>

#include "channel/channel_region.h"
#include "channel/combine.h"
#include "platform/cpu.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "ravelin/ravelin.h"

namespace ravelin::channel {

using platform::MutexGuard;
using platform::NamedEvent;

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

long LockAndDrain(CSharedMemory* shm, ChannelSync* sync, unsigned char* buffer, long length,
                  long* read, int* wrapped, const std::atomic<bool>* listener_stop) {
  const bool listener = listener_stop != nullptr;
  long rc;
  if (listener) {
    // A listener that just woke finds every line of the drain in the
    // writer's cache: ask for them together, so that their transfers
    // overlap instead of following one another.
    platform::PrefetchForWrite(sync->mutex->word());
    platform::PrefetchForWrite(shm->m_pSharedMemoryHeader);
    if (shm->m_puUserData != nullptr) __builtin_prefetch(shm->m_puUserData, 0, 3);
  }
  {
    MutexGuard guard(*sync->mutex, kReadLockTimeoutMs);
    if (!guard.owns()) return E_FAIL;
    // A holder that died may have left a batch of combined writes half
    // written: finished before anything of the ring is read.  Then writers
    // see a drain hold the mutex, and wait instead of queueing for it.
    ResolveLocked(shm, guard.owner_died());
    if (listener && listener_stop->load(std::memory_order_seq_cst)) return E_FAIL;
    MarkDrainer(shm, true);
    CSharedMemory::Claim claim;
    const bool claimed = listener && shm->ClaimForCopy(kMinCopyOutside, length, &claim);
    if (claimed) {
      MarkDrainer(shm, false);
      guard.Unlock();
      shm->CopyClaimed(claim, buffer);
      if (!guard.Relock(kReadLockTimeoutMs)) return E_FAIL;
      ResolveLocked(shm, guard.owner_died());
      if (listener_stop->load(std::memory_order_seq_cst)) return E_FAIL;
      MarkDrainer(shm, true);
    }
    std::int32_t n = 0;
    *wrapped = shm->IsWrapped();
    rc = claimed ? shm->FinishClaimed(claim, buffer, length, &n) : shm->Read(buffer, length, &n);
    *read = n;
    if (listener && rc == 0) shm->NoteListenerDrain();
    MarkDrainer(shm, false);
  }
  // Writers pausing for a drain may go on.  Signalled whenever a writer
  // holds the event, not only when one sleeps in it: a writer holds it
  // before it asks for the drain, so it sees this signal even if it gets to
  // its wait only now.  Nobody holds it: one load, no system call.
  if (listener && rc == 0) {
    if (NamedEvent* ws = WaitStateEvent(sync)) ws->Signal();
  }
  return rc;
}

}  // namespace ravelin::channel

using namespace ravelin::channel;

long CTraceObject::Read(unsigned char* buffer, long length, long* read, int* wrapped) {
  *read = 0;
  *wrapped = 0;
  ChannelRegion* shm = RegionOf(*this);
  ChannelSync* sync = SyncOf(*this);
  if (sync == nullptr) return E_FAIL;
  return LockAndDrain(shm, sync, buffer, length, read, wrapped);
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
