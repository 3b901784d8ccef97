// The start and stop handshakes of a listener (listener.h): the start takes
// the listener lock, opens the events, registers the object and starts its
// notification thread (notify_thread.h), and returns once the thread runs;
// the stops tell the thread to stop, wait for its end for a while, and give
// the channel up for a thread that is busy elsewhere.
#include "channel/listener.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "channel/channel_names.h"
#include "channel/channel_region.h"
#include "channel/delivery.h"
#include "channel/drain.h"
#include "channel/listener_registry.h"
#include "channel/listener_state.h"
#include "channel/notify_thread.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_lock.h"
#include "platform/thread.h"
#include "ravelin/ravelin.h"

namespace ravelin::channel {
namespace {

using platform::MutexGuard;
using platform::NamedEvent;

// How long a stop waits for the thread's end.
constexpr std::int64_t kFinishWaitMs = 1000;

// The stop of a listener with a thread: signal it, wait at most 1000 ms
// for its end, and give the channel up if the thread is busy elsewhere
// (inside a callback, say).  A thread that is still at its event wait has
// its wake-up and gives the channel up itself as soon as it runs.  True
// when the thread ended in time.
bool StopThread(ListenerState& s, bool finish_block = false) {
  TellToStop(s, finish_block);
  const bool ended = WaitEnded(s, kFinishWaitMs);
  // A thread still inside its callback after the wait makes no further call.
  if (finish_block) s.calls.Close();
  if (ended) return true;
  if (!s.waiting.load(std::memory_order_seq_cst)) Relinquish(s);
  return false;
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
  if (platform::TakeObjectLock(shm->m_aHandle, kListenerLock, &s.lock) != platform::Error::kNone)
    return false;
  shm->AddRef();
  s.shm = shm;
  s.sync = SyncOf(*object);
  if (s.sync == nullptr ||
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
  s.calls.Open();
  if (!RegisterListener(object, state)) return false;
  auto* arg = new (std::nothrow) std::shared_ptr<ListenerState>(state);
  if (arg == nullptr || platform::StartThread(&TraceNotifyThread, arg) != platform::Error::kNone) {
    delete arg;
    bool found;
    Unregister(object, &found);
    return false;
  }
  // Announced by our own thread, which nothing in another process can hold
  // up or steal from.
  {
    std::unique_lock<std::mutex> lock(s.own_mu);
    s.changed.wait(lock, [&] { return s.launched; });
  }
  {
    // Set under the mutex: a writer that finds the flag stale clears it
    // under the mutex too.  The mutex is waited for as a reader does: a
    // stopped process that owns it must not hold up the constructor, which
    // then sets the flag, one word, without it.  Only while the channel is
    // still ours: a thread that ended already gave the flag up.
    MutexGuard guard(*s.sync->mutex, kReadLockTimeoutMs);
    std::lock_guard<std::mutex> own(s.own_mu);
    if (s.lock.object != nullptr) shm->SetReaderActive();
  }
  return true;
}

namespace {

// The last delivery of a listener whose thread has ended: one drain, as
// Read does it, delivered on the calling thread.
void DeliverHeld(CTraceObject* object) {
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[RAVELIN_CHANNEL_CAPACITY]);
  if (!buffer) return;
  long n = 0;
  int wrapped = 0;
  if (object->Read(buffer.get(), RAVELIN_CHANNEL_CAPACITY, &n, &wrapped) != 0 || n == 0) return;
  // A callback that closes another listener nests that one's delivery here.
  const DeliveryLossScope loss(wrapped != 0);
  object->Notify(reinterpret_cast<char*>(buffer.get()), n);
}

bool Stop(CTraceObject* object, bool deliver_held) {
  bool found;
  std::shared_ptr<ListenerState> state = Unregister(object, &found);
  if (state && state->foreign) return true;  // as a copy: the thread is the parent's
  if (state) {
    // A close that delivers loses nothing its thread had already taken.
    if (!StopThread(*state, deliver_held)) return false;
    if (deliver_held) DeliverHeld(object);
    return true;
  }
  // A copy returns at once.  A listener whose set-up failed has no thread
  // that could finish: its finish wait runs out.
  if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(kFinishWaitMs));
  return true;
}

}  // namespace

bool StopListener(CTraceObject* object) { return Stop(object, false); }

bool StopListenerAndDeliverHeld(CTraceObject* object) { return Stop(object, true); }

void DropListenerRole(CTraceObject* object) {
  bool found;
  std::shared_ptr<ListenerState> state = Unregister(object, &found);
  if (state && !state->foreign) StopThread(*state);
}

void DetachListener(CTraceObject* object) {
  std::shared_ptr<ListenerState> state = FindListener(object);
  if (!state || state->foreign) return;
  // The thread ends on its own, after its callback if one runs; the
  // channel is free for the next listener now: at once when the thread is
  // busy elsewhere, after its wake-up when it is at its wait.
  TellToStop(*state);
  if (state->waiting.load(std::memory_order_seq_cst) && WaitEnded(*state, kFinishWaitMs)) return;
  if (!state->waiting.load(std::memory_order_seq_cst)) Relinquish(*state);
}

void NoteListenerCopy(const CTraceObject* copy) { RegisterListenerCopy(copy); }

}  // namespace ravelin::channel
