#include "channel/listener.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "channel/link.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "platform/thread.h"
#include "ravelin/ravelin.h"

namespace ravelin::channel {
namespace {

using platform::EventHold;
using platform::NamedEvent;
using platform::MutexGuard;
using platform::NamedMutex;

// Cleared by the first notification thread of the process, which drains
// once without waiting for an activation.
std::atomic<std::int32_t> g_bInitialDrain{1};

struct ListenerState {
  ~ListenerState() {
    platform::ReleaseListenerLock(lock_fd);
    ChannelRegion::Release(shm);
  }
  ChannelRegion* shm = nullptr;  // a reference of the state's own
  Link* link = nullptr;
  NamedEvent* launch = nullptr;
  NamedEvent* terminate = nullptr;
  NamedEvent* read = nullptr;
  NamedEvent* finish = nullptr;
  unsigned raw = 0;
  long (*callback)(char*, long) = nullptr;
  int lock_fd = -1;
  std::atomic<bool> detached{false};  // Destroy ran on the object
  // Inherited through fork: the thread runs in the parent, not here.
  bool foreign = false;
};

// Which objects run a notification thread (with its state), and which are
// copies of a listener (null state).  A listener-flagged object absent from
// here is one whose set-up failed.
struct Registry {
  std::mutex mu;
  std::unordered_map<const CTraceObject*, std::shared_ptr<ListenerState>> entries;
};
// The child of a fork inherits the parent's listener objects but none of
// their threads.  Its copies must not stop the parent's threads (the events
// are shared by name), and must not keep the parent's listener lock alive
// (the child's descriptors share the parent's lock).  A child is a process of
// its own: its first listener drains at once.
void ForkPrepare();
void ForkParent();
void ForkChild();

Registry& R() {
  static Registry* r = [] {
    ::pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild);
    return new Registry;  // outlives threads still running at exit
  }();
  return *r;
}

void ForkPrepare() { R().mu.lock(); }
void ForkParent() { R().mu.unlock(); }
void ForkChild() {
  Registry& r = R();
  for (auto& [object, state] : r.entries) {
    if (!state) continue;
    state->foreign = true;
    platform::ReleaseListenerLock(state->lock_fd);
    state->lock_fd = -1;
  }
  g_bInitialDrain.store(1, std::memory_order_relaxed);
  r.mu.unlock();
}

// How long the thread lets a busy channel fill before it drains again.
constexpr std::int64_t kCoalesceNs = 20000;

void SpinFor(std::int64_t ns) {
  const std::int64_t until = platform::Counter() + ns;
  while (platform::Counter() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void TraceNotifyThread(void* arg) {
  // The thread's own reference to the state.
  std::shared_ptr<ListenerState> state(std::move(*static_cast<std::shared_ptr<ListenerState>*>(arg)));
  delete static_cast<std::shared_ptr<ListenerState>*>(arg);
  ListenerState& s = *state;

  EventHold hold_terminate(*s.terminate);
  EventHold hold_read(*s.read);
  {
    EventHold hold_launch(*s.launch);
    s.launch->Signal();
    // The constructor holds the launch event while it waits, so the signal
    // survives our release below.
  }
  std::unique_ptr<unsigned char[]> buffer(s.detached ? nullptr
                                                     : new (std::nothrow) unsigned char[kCapacity]);
  for (;;) {
    int which;
    if (g_bInitialDrain.exchange(0, std::memory_order_acq_rel) != 0)
      which = 1;
    else
      which = NamedEvent::WaitAny(*s.terminate, *s.read, NamedEvent::kInfinite);
    if (which == 0) break;
    if (which != 1 || !buffer || s.detached.load(std::memory_order_acquire)) continue;
    long n = 0;
    int wrapped = 0;
    long rc = DrainLocked(s.shm, s.link, buffer.get(), kCapacity, &n, &wrapped, true);
    if (rc != 0) continue;
    if (n > 0) Deliver(s.raw, s.callback, reinterpret_cast<char*>(buffer.get()), n);
    // Writers are still at it (an activation is already pending) and the
    // ring has ample room: let records gather for a moment, so that the next
    // drain takes many at once instead of chasing each record across cores.
    // An idle channel never waits here, so a lone record's latency stays.
    if (s.read->signalled() && s.shm->HeldBytesHint() < kCapacity / 4) SpinFor(kCoalesceNs);
  }
  buffer.reset();
  // The channel has no listener from here on.  Cleared here, before the
  // listener lock goes, so that the flag of a listener that starts right
  // after us is never cleared by our destructor.
  {
    MutexGuard guard(*s.link->mutex, NamedMutex::kInfinite);
    s.shm->ClearReaderActive();
  }
  platform::ReleaseListenerLock(s.lock_fd);
  s.lock_fd = -1;
  {
    EventHold hold_finish(*s.finish);
    s.finish->Signal();
  }
}

std::shared_ptr<ListenerState> Take(const CTraceObject* object, bool* found) {
  Registry& r = R();
  std::lock_guard<std::mutex> guard(r.mu);
  auto it = r.entries.find(object);
  *found = it != r.entries.end();
  if (!*found) return nullptr;
  std::shared_ptr<ListenerState> state = std::move(it->second);
  r.entries.erase(it);
  return state;
}

void StopThread(ListenerState& s, CTraceObject* object) {
  bool finished;
  {
    // Held before the thread can end: the thread's finish signal lives only
    // while some party holds the event, and the thread lets go of it at once.
    EventHold hold(*s.finish);
    s.terminate->Signal();
    finished = s.finish->Wait(kFinishWaitMs);
  }
  // A thread that finished cleared the flag itself; one that is still busy
  // in a callback keeps the listener lock, so no other listener's flag can
  // be cleared here.  The mutex is waited for as a reader does, no longer:
  // a stopped process that owns it must not hold up the destructor, and
  // the flag is one word that writers only read.
  if (!finished && object->m_pSharedMemory != nullptr) {
    MutexGuard guard(*s.link->mutex, kReadLockTimeoutMs);
    object->m_pSharedMemory->ClearReaderActive();
  }
}

}  // namespace

bool StartListener(CTraceObject* object, long (*callback)(char*, long)) {
  ChannelRegion* shm = RegionOf(*object);
  std::shared_ptr<ListenerState> state;
  try {
    state = std::make_shared<ListenerState>();
  } catch (...) {
    return false;  // the library throws nothing: no memory is a failed start
  }
  ListenerState& s = *state;
  if (platform::TakeListenerLock(shm->m_aHandle, &s.lock_fd) != platform::Error::kNone) return false;
  shm->AddRef();
  s.shm = shm;
  s.link = LinkOf(*object);
  if (s.link == nullptr ||
      NamedEvent::Open(object->m_strLaunchEventName, &s.launch) != platform::Error::kNone ||
      NamedEvent::Open(object->m_strTerminateEventName, &s.terminate) != platform::Error::kNone ||
      NamedEvent::Open(object->m_strReadEventName, &s.read) != platform::Error::kNone ||
      NamedEvent::Open(object->m_strFinishEventName, &s.finish) != platform::Error::kNone)
    return false;
  // We are the channel's only listener: signals that a listener of a dead
  // process left pending are not ours.
  s.launch->Reset();
  s.terminate->Reset();
  s.finish->Reset();
  s.raw = object->m_bRawNotify;
  s.callback = callback;
  object->m_pfnNotify = callback;  // in place before the thread can drain

  EventHold hold_launch(*s.launch);
  {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.mu);
    try {
      r.entries[object] = state;
    } catch (...) {
      return false;
    }
  }
  auto* arg = new (std::nothrow) std::shared_ptr<ListenerState>(state);
  if (arg == nullptr || platform::StartThread(&TraceNotifyThread, arg) != platform::Error::kNone) {
    delete arg;
    bool found;
    Take(object, &found);
    return false;
  }
  s.launch->Wait(NamedEvent::kInfinite);
  {
    // Set under the mutex: a writer that finds the flag stale clears it
    // under the mutex too.  The mutex is waited for as a reader does: a
    // stopped process that owns it must not hold up the constructor, which
    // then sets the flag, one word, without it.
    MutexGuard guard(*s.link->mutex, kReadLockTimeoutMs);
    shm->SetReaderActive();
  }
  return true;
}

void StopListener(CTraceObject* object) {
  bool found;
  std::shared_ptr<ListenerState> state = Take(object, &found);
  if (state && state->foreign) return;  // as a copy: the thread is the parent's
  if (state) {
    StopThread(*state, object);
    return;
  }
  // A copy returns at once.  A listener whose set-up failed has no thread
  // that could finish: its finish wait runs out.
  if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(kFinishWaitMs));
}

void DropListenerRole(CTraceObject* object) {
  bool found;
  std::shared_ptr<ListenerState> state = Take(object, &found);
  if (state && !state->foreign) StopThread(*state, object);
}

void DetachListener(CTraceObject* object) {
  Registry& r = R();
  std::lock_guard<std::mutex> guard(r.mu);
  auto it = r.entries.find(object);
  if (it != r.entries.end() && it->second) it->second->detached.store(true, std::memory_order_release);
}

void NoteListenerCopy(const CTraceObject* copy) {
  Registry& r = R();
  std::lock_guard<std::mutex> guard(r.mu);
  try {
    r.entries[copy] = nullptr;
  } catch (...) {
  }
}

}  // namespace ravelin::channel
