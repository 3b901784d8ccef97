#include "channel/notify_thread.h"

#include <memory>
#include <new>

#include "channel/coalescer.h"
#include "channel/delivery.h"
#include "channel/drain.h"
#include "channel/listener_state.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/deadline.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "ravelin/ravelin.h"

namespace ravelin::channel {

std::atomic<std::int32_t> g_bInitialDrain{1};

namespace {

using platform::EventHold;
using platform::NamedEvent;

// What the coalescing window looks at, on the listener's channel.
class ChannelLooks {
 public:
  explicit ChannelLooks(ListenerState& s)
      : s_(s), wait_state_(s.sync->wait_state.load(std::memory_order_acquire)) {}
  bool ActivationPending() const { return s_.read->signalled(); }
  std::int32_t HeldBytes() const { return s_.shm->HeldBytesHint(); }
  bool WriterWaits() const { return wait_state_ != nullptr && wait_state_->holders() != 0; }
  bool Stopping() const { return s_.stop.load(std::memory_order_relaxed); }
  static std::int64_t Now() { return platform::Counter(); }
  static void Pause() { platform::CpuRelax(); }

 private:
  ListenerState& s_;
  NamedEvent* wait_state_;
};

}  // namespace

void TraceNotifyThread(void* arg) {
  // The thread's own reference to the state.
  std::shared_ptr<ListenerState> state(
      std::move(*static_cast<std::shared_ptr<ListenerState>*>(arg)));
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
    if (LockAndDrain(s.shm, s.sync, buffer.get(), RAVELIN_CHANNEL_CAPACITY, &n, &wrapped,
                     &s.stop) != 0)
      continue;
    coalescer.Drained(drain_start, n);
    if (n > 0) {
      const DeliveryLossScope loss(wrapped != 0);
      Deliver(s.raw, s.callback, reinterpret_cast<char*>(buffer.get()), n, &s.calls);
    }
    ChannelLooks looks(s);
    coalescer.Gather(looks);
  }
  buffer.reset();
  // The channel has no listener from here on, unless our stop gave it up
  // already (then the finish signal, too, would be somebody else's).
  Relinquish(s, s.finish);
  s.waiting.store(false, std::memory_order_seq_cst);
  Announce(s, &ListenerState::ended);
}

}  // namespace ravelin::channel
