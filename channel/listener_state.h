// ListenerState: one listener's thread and what it shares with its object,
// and the moves of the channel's ownership between them.
//
// Everything the thread uses lives here, shared by the thread and its
// object (std::shared_ptr): when the object's stop gives up waiting, the
// object goes, and the state stays until the thread has finished.  The state
// holds its own reference to the region object, so that Destroy on the
// object never pulls the region from under a drain in progress.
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
// may belong to the next listener by then.  A thread that is at its event
// wait when it is told to stop gets its wake-up while it still owns the
// channel, and gives the channel up itself a moment later.
#ifndef RAVELIN_CHANNEL_LISTENER_STATE_H
#define RAVELIN_CHANNEL_LISTENER_STATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "channel/call_gate.h"
#include "channel/channel_region.h"
#include "platform/named_event.h"
#include "platform/object_lock.h"

namespace ravelin::channel {

struct ListenerState {
  // Made and destroyed with the registry's record of every live state
  // (listener_registry.h).
  ListenerState();
  ~ListenerState();
  ListenerState(const ListenerState&) = delete;
  ListenerState& operator=(const ListenerState&) = delete;

  ChannelRegion* shm = nullptr;  // a reference of the state's own
  ChannelSync* sync = nullptr;
  platform::NamedEvent* launch = nullptr;
  platform::NamedEvent* terminate = nullptr;
  platform::NamedEvent* read = nullptr;
  platform::NamedEvent* finish = nullptr;
  unsigned raw = 0;
  long (*callback)(char*, long) = nullptr;
  CallGate calls;  // open from the start until the stop

  std::mutex own_mu;                 // held for a few stores, never across a wait; guards:
  platform::ObjectLock lock;         // the listener lock while this listener owns the channel
  bool launched = false;             // the thread runs
  bool ended = false;                // the thread has given up everything it held
  std::condition_variable changed;   // `launched` or `ended` became true
  std::atomic<bool> stop{false};     // told to stop: drain nothing more
  std::atomic<bool> waiting{false};  // the thread is at its event wait
  // Inherited through fork: the thread runs in the parent, not here.
  bool foreign = false;
};

// Gives up the channel if this listener still owns it.  `also` (the
// thread's finish signal) goes out first, and only then: after a stop gave
// the channel up, the event may serve the next listener.
void Relinquish(ListenerState& s, platform::NamedEvent* also = nullptr);

// Tells the thread to stop.  The thread sleeps on the read-activation event
// alone (one futex word wakes faster than a wait on two), so the stop flag
// is what ends it and a read activation is what wakes it.  The termination
// event is signalled as well: it is the channel's named stop signal, which
// a process of another build may wait on.  Both signals go out only while
// the channel is still ours: otherwise they would reach the next listener's
// thread.  The callback gate closes with the signal, so the block being
// delivered goes no further, unless `finish_block` (a close that delivers:
// its thread finishes the block it took from the channel, and the caller
// closes the gate after its wait).
void TellToStop(ListenerState& s, bool finish_block = false);

// Waits at most `ms` for the thread's end.
bool WaitEnded(ListenerState& s, std::int64_t ms);

// Raises `launched` or `ended`.
void Announce(ListenerState& s, bool ListenerState::*what);

}  // namespace ravelin::channel

#endif
