// What the channel layer resolves once per region object: the channel's
// named mutex and events, opened through the process's object cache.  The
// channel's operations still behave as if they opened each object by name
// at the moment of use; resolving once only takes the name lookup off the
// hot path.
#ifndef RAVELIN_CHANNEL_LINK_H
#define RAVELIN_CHANNEL_LINK_H

#include <atomic>
#include <string>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "region/shared_memory.h"

namespace ravelin::channel {

inline constexpr std::int32_t kCapacity = 0x20000;
inline constexpr std::int64_t kReadLockTimeoutMs = 250;
inline constexpr std::int64_t kHandOffPauseMs = 250;
inline constexpr std::int64_t kFinishWaitMs = 1000;
// How often one write may hand off to a listener that keeps draining.
inline constexpr int kMaxHandOffs = 16;

inline constexpr char kMutexSuffix[] = "_SharedMutex";
inline constexpr char kLaunchSuffix[] = "_ThreadLaunchEvent";
inline constexpr char kTerminateSuffix[] = "_ThreadTerminationEvent";
inline constexpr char kReadSuffix[] = "_ReadActivationEvent";
inline constexpr char kFinishSuffix[] = "_FinishEvent";
inline constexpr char kWaitStateSuffix[] = "_WaitStateEvent";

struct Link {
  platform::NamedMutex* mutex = nullptr;
  platform::NamedEvent* read_event = nullptr;
  std::atomic<platform::NamedEvent*> wait_state{nullptr};
  std::string wait_state_name;
};

// The link of `shm`, resolved on first use from the channel's names; null
// when the mutex or the read-activation event cannot be opened.
Link* ResolveLink(CSharedMemory* shm, const std::string& mutex_name, const std::string& read_name,
                  const std::string& wait_state_name);
// The wait-state event, opened on first use; null when it cannot be.
platform::NamedEvent* WaitStateEvent(Link* link);

// One drain under the channel mutex (at most 250 ms to take it), as Read
// does it.  Results as CTraceObject::Read.
long DrainLocked(CSharedMemory* shm, Link* link, unsigned char* buffer, long length,
                 long* read, int* wrapped);

// Delivers a block to `callback`, whole (raw) or split at NUL bytes.
long Deliver(unsigned raw, long (*callback)(char*, long), char* block, long length);

}  // namespace ravelin::channel

#endif
