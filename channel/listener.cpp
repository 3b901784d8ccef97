#include "channel/listener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "channel/channel_names.h"
#include "channel/channel_region.h"
#include "channel/delivery.h"
#include "channel/drain.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/fork.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_lock.h"
#include "platform/object_store.h"
#include "platform/thread.h"
#include "ravelin/ravelin.h"

namespace ravelin::channel {
namespace {

using platform::EventHold;
using platform::NamedEvent;
using platform::MutexGuard;

// Cleared by the first notification thread of the process, which drains
// once without waiting for an activation.
std::atomic<std::int32_t> g_bInitialDrain{1};

// How long a stop waits for the thread's end.
constexpr std::int64_t kFinishWaitMs = 1000;
// The channel layer's stage among the fork handlers (platform/fork.h).
constexpr int kChannelForkStage = 0;

// One listener's thread and what it shares with its object.
//
// Ownership of the channel.  While `lock` is held the listener owns the
// channel: it holds the listener lock, its reader flag is the channel's, and
// only its thread waits on the channel's read-activation event.  Ownership is
// given up exactly once, by whoever comes first: the thread as it ends, or
// the object's stop (destructor, Destroy, assignment) when the thread is
// busy elsewhere.  Giving it up clears the reader flag first, then releases
// the lock, so a listener that starts afterwards sets its flag after ours is
// gone, and nobody releases the lock twice.
//
// Once told to stop, the thread drains nothing more (the check is made
// under the channel mutex, so a drain that was waiting for it stops too),
// makes no callback call after the one in progress (the stop shuts the
// gate that every call passes: the rest of the drained block is dropped,
// so a callback whose state dies with the object is not called once the
// stop has returned) and never waits on the channel's events again: they
// may belong to the next listener by then.  A thread that is at its event wait when it is told to
// stop gets its wake-up while it still owns the channel, and
// gives the channel up itself a moment later.
struct ListenerState {
  ListenerState();
  ~ListenerState();
  ChannelRegion* shm = nullptr;  // a reference of the state's own
  ChannelSync* sync = nullptr;
  NamedEvent* launch = nullptr;
  NamedEvent* terminate = nullptr;
  NamedEvent* read = nullptr;
  NamedEvent* finish = nullptr;
  unsigned raw = 0;
  long (*callback)(char*, long) = nullptr;
  CallGate calls;  // open from the start until the stop

  std::mutex own_mu;  // held for a few stores, never across a wait; guards:
  platform::ObjectLock lock;  // the listener lock while this listener owns the channel
  bool launched = false;  // the thread runs
  bool ended = false;     // the thread has given up everything it held
  std::condition_variable changed;  // `launched` or `ended` became true
  std::atomic<bool> stop{false};     // told to stop: drain nothing more
  std::atomic<bool> waiting{false};  // the thread is at its event wait
  // Inherited through fork: the thread runs in the parent, not here.
  bool foreign = false;
};

// Gives up the channel if this listener still owns it.  `also` (the
// thread's finish signal) goes out first, and only then: after a stop gave
// the channel up, the event may serve the next listener.
void Relinquish(ListenerState& s, NamedEvent* also = nullptr) {
  std::lock_guard<std::mutex> guard(s.own_mu);
  if (s.lock.object == nullptr) return;
  if (also != nullptr) also->Signal();
  // One 32-bit store: no mutex, so no other process can hold the stop up.
  // Writers clear a stale flag only once the lock below is gone.
  s.shm->ClearReaderActive();
  platform::ReleaseObjectLock(&s.lock);
}

// Tells the thread to stop.  The thread sleeps on the read-activation event
// alone (one futex word wakes faster than a wait on two), so the stop flag
// is what ends it and a read activation is what wakes it.  The termination
// event is signalled as well: it is the channel's named stop signal, which
// a process of another build may wait on.  Both
// signals go out only while the channel is still ours: otherwise they would
// reach the next listener's thread.
void TellToStop(ListenerState& s) {
  std::lock_guard<std::mutex> guard(s.own_mu);
  s.stop.store(true, std::memory_order_seq_cst);
  s.calls.Close();
  if (s.lock.object != nullptr) {
    s.terminate->Signal();
    s.read->Signal();
  }
}

// Waits at most `ms` for the thread's end.
bool WaitEnded(ListenerState& s, std::int64_t ms) {
  std::unique_lock<std::mutex> lock(s.own_mu);
  return s.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.ended; });
}

// Raises `launched` or `ended`.
void Announce(ListenerState& s, bool ListenerState::*what) {
  {
    std::lock_guard<std::mutex> guard(s.own_mu);
    s.*what = true;
  }
  s.changed.notify_all();
}

// Which objects run a notification thread (with its state), and which are
// copies of a listener (null state).  A listener-flagged object absent from
// here is one whose set-up failed.
struct Registry {
  std::mutex mu;
  std::unordered_map<const CTraceObject*, std::shared_ptr<ListenerState>> entries;
};
// The child of a fork inherits the parent's listener objects but none of
// their threads.  Its copies must not stop the parent's threads (the events
// are shared by name), and must not release the parent's listener lock
// (it names the parent's token, which the child does not carry).  A child is
// a process of its own: its first listener drains at once.
void ForkPrepare();
void ForkParent();
void ForkChild();

// Made at load (never destroyed: it outlives threads still running at
// exit), so that no first use can race with a fork.
Registry* const g_registry = new Registry;
Registry& R() { return *g_registry; }

// Every listener state of the process, also those whose object is gone
// while their thread still runs: in the child, the fork handlers forget the
// listener lock of each (it is the parent's).
struct Live {
  std::mutex mu;
  std::unordered_set<ListenerState*> states;
};
Live* const g_live = new Live;  // made at load, as the registry
Live& L() { return *g_live; }

const bool g_fork_handlers = platform::RegisterForkHandlers(
    kChannelForkStage, platform::ForkHandlers{&ForkPrepare, &ForkParent, &ForkChild});

ListenerState::ListenerState() {
  std::lock_guard<std::mutex> guard(L().mu);
  L().states.insert(this);
}

ListenerState::~ListenerState() {
  {
    std::lock_guard<std::mutex> guard(L().mu);
    L().states.erase(this);
  }
  platform::ReleaseObjectLock(&lock);  // a start that failed after taking it
  ChannelRegion::Release(shm);
}

// Ownership changes are held off across the fork, so that the child finds
// every listener lock either held or marked free.
void ForkPrepare() {
  R().mu.lock();
  L().mu.lock();
  for (ListenerState* s : L().states) s->own_mu.lock();
}
void ForkParent() {
  for (ListenerState* s : L().states) s->own_mu.unlock();
  L().mu.unlock();
  R().mu.unlock();
}
void ForkChild() {
  for (ListenerState* s : L().states) {
    s->foreign = true;
    s->lock = platform::ObjectLock{};  // the parent's: ours to forget, not to release
    s->own_mu.unlock();
  }
  L().mu.unlock();
  g_bInitialDrain.store(1, std::memory_order_relaxed);
  R().mu.unlock();
}

// Coalescing: a busy channel is left to fill for a moment between drains,
// so that one drain takes many records instead of chasing each record
// across cores.  The moment is sized from the rate at which the channel
// filled since the previous drain: long enough to gather records, never so
// long that the ring passes the fill mark, at most kMaxCoalesceNs.  It ends
// at once when a writer waits for a drain (it holds the wait-state event)
// or the ring passes the mark, so that coalescing never makes a writer
// hand off.
constexpr std::int64_t kMaxCoalesceNs = 50000;
constexpr std::int32_t kFillMark = RAVELIN_CHANNEL_CAPACITY / 2;
// How often the window looks at the waiting writers (a word that writers
// write only when they pause: free to read) and at the ring's fill (the
// header, which writers write at every record: each look costs the next
// writer a transfer of its line, so the fill is looked at less often; the
// mark leaves half the ring for what a look comes late).
constexpr std::int64_t kLookNs = 1000;
constexpr std::int64_t kFillLookNs = 4000;

class Coalescer {
 public:
  // After a drain of `bytes` that began at `now`.
  void Drained(std::int64_t now, long bytes) {
    if (last_ns_ != 0 && now > last_ns_) {
      const double rate = static_cast<double>(bytes) / static_cast<double>(now - last_ns_);
      rate_ = rate_ == 0 ? rate : (rate_ + rate) / 2;
    }
    last_ns_ = now;
  }
  // Lets the channel fill while writers are at it (a read activation is
  // already pending).  An idle channel never waits here, so a lone record's
  // latency stays.
  void Gather(ListenerState& s) const {
    if (!s.read->signalled()) return;
    std::int32_t held = s.shm->HeldBytesHint();
    if (held >= kFillMark || held < 0) return;  // a corrupt header: drain at once
    std::int64_t window = kMaxCoalesceNs;
    if (rate_ > 0) {
      const double to_mark = static_cast<double>(kFillMark - held) / rate_;
      if (to_mark < static_cast<double>(window)) window = static_cast<std::int64_t>(to_mark);
    }
    NamedEvent* ws = s.sync->wait_state.load(std::memory_order_acquire);
    const std::int64_t start = platform::Counter();
    const std::int64_t until = start + window;
    std::int64_t next_look = start + kLookNs;
    std::int64_t next_fill_look = start + kFillLookNs;
    for (std::int64_t now = start; now < until; now = platform::Counter()) {
      if (now >= next_look) {
        next_look = now + kLookNs;
        if ((ws != nullptr && ws->holders() != 0) || s.stop.load(std::memory_order_relaxed)) return;
        if (now >= next_fill_look) {
          next_fill_look = now + kFillLookNs;
          held = s.shm->HeldBytesHint();
          if (held >= kFillMark || held < 0) return;
        }
      }
      platform::CpuRelax();
    }
  }

 private:
  std::int64_t last_ns_ = 0;
  double rate_ = 0;  // bytes per nanosecond, smoothed
};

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
  }
  // The process's first listener drains once at once; it is decided
  // before the constructor returns, so a stop that comes right after it
  // leaves the later listeners of the process waiting for a writer.
  bool initial = g_bInitialDrain.exchange(0, std::memory_order_acq_rel) != 0;
  Announce(s, &ListenerState::launched);
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[RAVELIN_CHANNEL_CAPACITY]);
  Coalescer coalescer;
  // What the drain after a wake-up writes first, in the waking writer's
  // cache: the mutex and the header.
  void* const wake_lines[2] = {s.sync->mutex->word(), s.shm->m_pSharedMemoryHeader};
  for (;;) {
    // Told to stop, the thread waits no more: the events may be the next
    // listener's by now.  `waiting` is raised before the check, so a stop
    // either sees it (and wakes the wait) or is seen here.
    s.waiting.store(true, std::memory_order_seq_cst);
    if (s.stop.load(std::memory_order_seq_cst)) break;
    if (!initial) s.read->WaitUntil(platform::Deadline::Never(), wake_lines, 2);
    initial = false;
    s.waiting.store(false, std::memory_order_seq_cst);
    // A stop that comes with a read activation ends the thread without a
    // drain: the bytes stay in the channel.
    if (s.stop.load(std::memory_order_seq_cst)) break;
    if (!buffer) continue;
    long n = 0;
    int wrapped = 0;
    const std::int64_t drain_start = platform::Counter();
    if (LockAndDrain(s.shm, s.sync, buffer.get(), RAVELIN_CHANNEL_CAPACITY, &n, &wrapped, &s.stop) !=
        0)
      continue;
    coalescer.Drained(drain_start, n);
    if (n > 0) {
      const DeliveryLossScope loss(wrapped != 0);
      Deliver(s.raw, s.callback, reinterpret_cast<char*>(buffer.get()), n, &s.calls);
    }
    coalescer.Gather(s);
  }
  buffer.reset();
  // The channel has no listener from here on, unless our stop gave it up
  // already (then the finish signal, too, would be somebody else's).
  Relinquish(s, s.finish);
  s.waiting.store(false, std::memory_order_seq_cst);
  Announce(s, &ListenerState::ended);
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

// The stop of a listener with a thread: signal it, wait at most 1000 ms
// for its end, and give the channel up if the thread is busy elsewhere
// (inside a callback, say).  A thread that is still at its event wait has
// its wake-up and gives the channel up itself as soon as it runs.  True
// when the thread ended in time.
bool StopThread(ListenerState& s) {
  TellToStop(s);
  if (WaitEnded(s, kFinishWaitMs)) return true;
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
  std::shared_ptr<ListenerState> state = Take(object, &found);
  if (state && state->foreign) return true;  // as a copy: the thread is the parent's
  if (state) {
    if (!StopThread(*state)) return false;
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
  std::shared_ptr<ListenerState> state = Take(object, &found);
  if (state && !state->foreign) StopThread(*state);
}

void DetachListener(CTraceObject* object) {
  std::shared_ptr<ListenerState> state;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.mu);
    auto it = r.entries.find(object);
    if (it != r.entries.end()) state = it->second;
  }
  if (!state || state->foreign) return;
  // The thread ends on its own, after its callback if one runs; the
  // channel is free for the next listener now: at once when the thread is
  // busy elsewhere, after its wake-up when it is at its wait.
  TellToStop(*state);
  if (state->waiting.load(std::memory_order_seq_cst) && WaitEnded(*state, kFinishWaitMs)) return;
  if (!state->waiting.load(std::memory_order_seq_cst)) Relinquish(*state);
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
