// One drain of a channel, as Read does it and as the notification thread
// does it: the channel mutex taken (waiting at most kReadLockTimeoutMs),
// every held byte moved into the caller's buffer, the mutex let go.
#ifndef RAVELIN_CHANNEL_DRAIN_H
#define RAVELIN_CHANNEL_DRAIN_H

#include <atomic>
#include <cstdint>

#include "channel/channel_region.h"
#include "region/shared_memory.h"

namespace ravelin::channel {

// How long a drain waits for the channel mutex: a stopped process that owns
// it holds up no reader for longer.
inline constexpr std::int64_t kReadLockTimeoutMs = 250;

// Takes the channel mutex and drains.  Results as CTraceObject::Read.  A
// listener's drain passes its thread's stop flag in `listener_stop` (null
// for Read): it also counts the drain, clears the unresponsive mark and
// lets writers that pause for it go on.  When the flag is set (it is read
// once the mutex is ours, so a drain that waited for the mutex while the
// listener was told to stop sees it too) nothing is drained and the result
// is E_FAIL.  A listener's drain of a well-filled ring copies most of it
// without the mutex, so that writers go on meanwhile; the result is the
// same as that of one drain under the mutex, which ends it.
[[nodiscard]] long LockAndDrain(CSharedMemory* shm, ChannelSync* sync, unsigned char* buffer,
                                long length, long* read, int* wrapped,
                                const std::atomic<bool>* listener_stop = nullptr);

}  // namespace ravelin::channel

#endif
