// The listener side of a trace object, as the trace object and the C API
// call it: the start handshake and the stop handshakes (listener.cpp).  The
// units behind it: the state a listener's thread shares with its object
// (listener_state.h), the process's record of its listeners and the fork
// handlers (listener_registry.h), the thread's loop (notify_thread.h) and
// its batching policy (coalescer.h).
//
// Everything the thread uses lives in a ListenerState that the thread shares
// with its object: when the destructor's finish wait runs out (a callback
// that runs longer than 1000 ms), the object goes, and the state stays until
// the thread has finished.  The state holds its own reference to the region
// object, so that Destroy on the object never pulls the region from under a
// drain in progress.
//
// Only one live listener per channel: the first holds the region's listener
// lock (which ends with its process, however it dies), a second one is left
// without region.  So the channel's launch, termination and finish events
// have one user, and one listener's destructor never ends another's thread.
// A listener gives the lock up, with its reader flag, when its thread ends,
// and at the latest when its destructor has returned or Destroy was called:
// a thread still busy in a callback then keeps running without the channel,
// finishes that call and makes no other, drains nothing more and waits on
// none of its events.
//
// The object's own waits (for the launch, for the end) are on the state,
// which no other process can signal, steal or hold up; the channel mutex is
// waited for at most 250 ms, and only by the start and by drains.
#ifndef RAVELIN_CHANNEL_LISTENER_H
#define RAVELIN_CHANNEL_LISTENER_H

class CTraceObject;

namespace ravelin::channel {

// Runs the start handshake for a constructed listener whose region exists
// and whose names are built.  False when the listener cannot start (another
// live listener, events that cannot be opened, no thread): the caller then
// destroys the region object.
bool StartListener(CTraceObject* object, long (*callback)(char*, long));

// The stop handshake, for an object whose listener flag is set: signals its
// thread to end and waits at most 1000 ms for it, then gives up the channel
// if the thread is busy.  An object whose listener never started waits out
// the 1000 ms; a copy of a listener, which has no thread of its own, returns
// at once.  True when no thread of this object can call its callback any
// more: the thread ended, or there was none.
bool StopListener(CTraceObject* object);

// The close of a C API listener (and of the faces above it): the stop as
// StopListener, then, when the object's own thread has ended, one drain of
// what the channel still holds (waiting at most 250 ms for the mutex), handed
// to the callback on the calling thread before the call returns.  Nobody else
// delivers by then, so the calls never overlap the thread's, and they come
// after everything the thread delivered; DeliveryFollowsLoss tells in them
// whether bytes were lost before that drain.  Nothing is drained when the
// thread did not end in time (what the channel holds stays there) or when the
// thread is not this process's (the parent's, after a fork).  The result is
// StopListener's.
bool StopListenerAndDeliverHeld(CTraceObject* object);

// Destroy on a listener: its thread drains nothing more and the channel is
// given up, at once when the thread is busy, after its wake-up when idle.
void DetachListener(CTraceObject* object);

// Copying a listener: the copy is registered as a copy (no thread, no wait).
void NoteListenerCopy(const CTraceObject* copy);

// Assignment to an object whose listener flag is set: a thread of its own is
// stopped as by the destructor, a copy's registration is dropped.
void DropListenerRole(CTraceObject* object);

}  // namespace ravelin::channel

#endif
