// The process's record of its listeners, and the fork handlers that keep it
// true in the child of a fork.
//
// The registry knows which objects run a notification thread (with its
// state) and which are copies of a listener (null state); a
// listener-flagged object absent from it is one whose set-up failed.  Apart
// from it, every listener state of the process is known, also those whose
// object is gone while their thread still runs.
//
// The child of a fork inherits the parent's listener objects but none of
// their threads.  Its copies must not stop the parent's threads (the events
// are shared by name), and must not release the parent's listener lock (it
// names the parent's token, which the child does not carry): the child's
// fork handler marks every state foreign and forgets its lock.  A child is a
// process of its own: its first listener drains at once (g_bInitialDrain).
// Ownership changes are held off across the fork, so that the child finds
// every listener lock either held or marked free.
//
// Both records are made at load and never destroyed (they outlive threads
// still running at exit), so that no first use can race with a fork.
#ifndef RAVELIN_CHANNEL_LISTENER_REGISTRY_H
#define RAVELIN_CHANNEL_LISTENER_REGISTRY_H

#include <memory>

#include "channel/listener_state.h"

class CTraceObject;

namespace ravelin::channel {

// Records that `object` runs the thread of `state`; false without memory.
bool RegisterListener(const CTraceObject* object, std::shared_ptr<ListenerState> state);
// Records `copy` as a copy of a listener, without thread.
void RegisterListenerCopy(const CTraceObject* copy);
// Removes the record of `object` and hands over its state (null for a
// copy); *found tells whether there was a record.
std::shared_ptr<ListenerState> Unregister(const CTraceObject* object, bool* found);
// The state of `object`, left in place; null for a copy or an object
// without record.
std::shared_ptr<ListenerState> FindListener(const CTraceObject* object);

// The record of every live state, kept by ListenerState's constructor and
// destructor.
void AddLiveState(ListenerState* state);
void RemoveLiveState(ListenerState* state);

}  // namespace ravelin::channel

#endif
