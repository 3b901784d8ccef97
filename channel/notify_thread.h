// The notification thread of a listener: it waits for a read activation,
// drains the channel, hands the block to the callback and lets a busy
// channel fill for a moment (coalescer.h) before it waits again, until it is
// told to stop; then it gives the channel up (listener_state.h) and ends.
//
// The process's first notification thread drains once as it starts,
// without waiting for an activation, so that what the channel already holds
// arrives at once; g_bInitialDrain says whether that drain is still to come
// (the child of a fork is a process of its own, and has it again).
#ifndef RAVELIN_CHANNEL_NOTIFY_THREAD_H
#define RAVELIN_CHANNEL_NOTIFY_THREAD_H

#include <atomic>
#include <cstdint>

namespace ravelin::channel {

// Non-zero until the process's first notification thread takes it.
extern std::atomic<std::int32_t> g_bInitialDrain;

// The thread's body, for platform::StartThread: `arg` is a heap-allocated
// std::shared_ptr<ListenerState>, which the thread takes over and deletes.
// The state is set up, its gate open and its events opened.
void TraceNotifyThread(void* arg);

}  // namespace ravelin::channel

#endif
