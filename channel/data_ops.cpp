// Write, Read and Clear of a trace object, and the helpers they share with
// the notification thread.
#include <cstring>
#include <new>

#include "channel/link.h"
#include "platform/object_store.h"
#include "ravelin/ravelin.h"

namespace ravelin::channel {

using platform::MutexGuard;
using platform::NamedEvent;
using platform::NamedMutex;

long DrainLocked(CSharedMemory* shm, Link* link, unsigned char* buffer, long length, long* read,
                 int* wrapped) {
  MutexGuard guard(*link->mutex, kReadLockTimeoutMs);
  if (!guard.owns()) return E_FAIL;
  *wrapped = shm->IsWrapped();
  std::int32_t n = 0;
  long rc = shm->Read(buffer, length, &n);
  *read = n;
  return rc;
}

long Deliver(unsigned raw, long (*callback)(char*, long), char* block, long length) {
  if (callback == nullptr) return 0;
  if (raw != 0) return callback(block, length);
  if (length <= 0) return 0;
  char* p = block;
  char* const end = block + length;
  while (p < end && *p == '\0') ++p;
  while (p < end) {
    auto* nul = static_cast<char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (nul == nullptr) return callback(p, end - p);  // the block ends inside a string
    long rc = callback(p, nul - p);
    if (rc != 0) return rc;
    p = nul + 1;
    while (p < end && *p == '\0') ++p;
  }
  return 0;
}

}  // namespace ravelin::channel

using namespace ravelin::channel;
using ravelin::platform::NamedEvent;

long CTraceObject::Write(void* data, long length, long* written, int* wrapped) {
  *written = 0;
  *wrapped = 0;
  ChannelRegion* shm = RegionOf(*this);
  Link* link = LinkOf(*this);
  if (link == nullptr) return E_FAIL;
  NamedMutex& mutex = *link->mutex;
  mutex.Lock(NamedMutex::kInfinite);
  // Hand-off: a record that would overwrite bytes a live listener has not
  // drained yet first wakes the listener and pauses until it has drained
  // (it signals the wait-state event after each drain) or 250 ms passed.
  // Several writers may refill the ring between that drain and our turn, so
  // the hand-off is repeated while the listener keeps draining, a bounded
  // number of times; a pause that runs out without a drain lets the write go
  // ahead and overwrite.
  for (int round = 0; round < kMaxHandOffs; ++round) {
    if (!shm->WouldOverflow(length) || !shm->IsReaderActive()) break;
    if (!ravelin::platform::ListenerAlive(shm->m_aHandle)) {
      // The flag outlived its listener (a process that died): writers must
      // not pause for nobody.  Cleared under the mutex, under which a new
      // listener sets it.
      shm->ClearReaderActive();
      break;
    }
    mutex.Unlock();
    bool drained = false;
    link->read_event->Hold();
    link->read_event->Signal();
    if (NamedEvent* ws = WaitStateEvent(link)) {
      ravelin::platform::EventHold hold(*ws);
      drained = ws->Wait(kHandOffPauseMs);
      if (drained && ws->has_waiters()) ws->Signal();  // pass it on to the next writer
    }
    link->read_event->Release();
    mutex.Lock(NamedMutex::kInfinite);
    if (!drained) break;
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
  auto* buffer = new (std::nothrow) unsigned char[kCapacity];
  if (buffer == nullptr) return RAVELIN_CLEAR_NOMEMORY;
  long read = 0;
  int wrapped = 0;
  long rc = Read(buffer, kCapacity, &read, &wrapped);
  delete[] buffer;
  return rc;
}

long CTraceObject::Notify(char* block, long length) {
  return Deliver(m_bRawNotify, m_pfnNotify, block, length);
}
