// The channel's own view of a trace object's region: the attachment to the
// shared region (the CSharedMemory every trace object points at), the count
// of the copies that share it, and what the channel resolves once per
// region: the channel's named mutex and events, opened through the process's
// object cache.  The channel's operations still behave as if they opened each
// object by name at the moment of use; resolving once only takes the name
// lookup off the hot path.  A trace object resolves the link and the
// wait-state event as it is constructed, so that an object that cannot be
// opened refuses the trace object at once, with its reason.
#ifndef RAVELIN_CHANNEL_CHANNEL_REGION_H
#define RAVELIN_CHANNEL_CHANNEL_REGION_H

#include <atomic>
#include <string>

#include "channel/call_gate.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"

namespace ravelin::channel {

inline constexpr std::int64_t kReadLockTimeoutMs = 250;
// What one Write waits for the mutex in all (see NamedMutex::LockUnlessStalled).
inline constexpr std::int64_t kWriteLockTimeoutMs = 250;
inline constexpr std::int64_t kHandOffPauseMs = 250;
inline constexpr std::int64_t kFinishWaitMs = 1000;

// The names of a channel's mutex and events: the channel's name, the
// separator, a suffix.  The region bears the channel's name itself.
inline constexpr char kSiblingSeparator[] = "_";
inline constexpr char kMutexSuffix[] = "_SharedMutex";
inline constexpr char kLaunchSuffix[] = "_ThreadLaunchEvent";
inline constexpr char kTerminateSuffix[] = "_ThreadTerminationEvent";
inline constexpr char kReadSuffix[] = "_ReadActivationEvent";
inline constexpr char kFinishSuffix[] = "_FinishEvent";
inline constexpr char kWaitStateSuffix[] = "_WaitStateEvent";
// The family clean-up finds the siblings by the channel's name and the
// separator: every suffix begins with it.
static_assert(sizeof kSiblingSeparator == 2 && kMutexSuffix[0] == kSiblingSeparator[0] &&
              kLaunchSuffix[0] == kSiblingSeparator[0] && kTerminateSuffix[0] == kSiblingSeparator[0] &&
              kReadSuffix[0] == kSiblingSeparator[0] && kFinishSuffix[0] == kSiblingSeparator[0] &&
              kWaitStateSuffix[0] == kSiblingSeparator[0]);

// The channel layer's stage among the fork handlers (platform/fork.h).
inline constexpr int kChannelForkStage = 0;

// The listener role: the lock of the region object that the one live
// listener of a channel holds.
inline constexpr unsigned kListenerLock = 0;

struct Link {
  platform::NamedMutex* mutex = nullptr;
  platform::NamedEvent* read_event = nullptr;
  std::atomic<platform::NamedEvent*> wait_state{nullptr};
  std::string wait_state_name;
};

// The region object of every trace object.  Copies of a trace object share
// one; the last reference deletes it.  The CSharedMemory part is the
// region's attachment, which the public m_pSharedMemory points at.
class ChannelRegion final : public CSharedMemory {
 public:
  // A region object with one reference, not yet attached; null without
  // memory.
  static ChannelRegion* New();
  // The channel region of a trace object's m_pSharedMemory: the channel
  // makes every one of them.  Null stays null.
  static ChannelRegion* Of(CSharedMemory* shm) { return static_cast<ChannelRegion*>(shm); }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; null does nothing.
  static void Release(ChannelRegion* region);

  // The link, resolved on first use from the channel's names; null when the
  // mutex or the read-activation event cannot be opened (a later call tries
  // again).
  Link* ResolveLink(const std::string& mutex_name, const std::string& read_name,
                    const std::string& wait_state_name);

  ChannelRegion(const ChannelRegion&) = delete;
  ChannelRegion& operator=(const ChannelRegion&) = delete;

 private:
  ChannelRegion() = default;
  ~ChannelRegion();
  std::atomic<Link*> link_{nullptr};
  std::atomic<int> refs_{1};
};

// The region of `object` and its link, as the object's operations use
// them; null without region, or (link) when the link cannot be resolved.
inline ChannelRegion* RegionOf(const CTraceObject& object) {
  return ChannelRegion::Of(object.m_pSharedMemory);
}
Link* LinkOf(const CTraceObject& object);

// The wait-state event, opened on first use; null when it cannot be.
platform::NamedEvent* WaitStateEvent(Link* link);

// One drain under the channel mutex (at most 250 ms to take it), as Read
// does it.  Results as CTraceObject::Read.  A listener's drain passes its
// thread's stop flag in `listener_stop` (null for Read): it also counts the
// drain, clears the unresponsive mark and lets writers that pause for it go
// on.  When the flag is set (it is read once the mutex is ours, so a drain
// that waited for the mutex while the listener was told to stop sees it too)
// nothing is drained and the result is E_FAIL.  A listener's drain of a
// well-filled ring copies most of it without the mutex, so that writers go
// on meanwhile; the result is the same as that of one drain under the
// mutex, which ends it.
long DrainLocked(CSharedMemory* shm, Link* link, unsigned char* buffer, long length,
                 long* read, int* wrapped, const std::atomic<bool>* listener_stop = nullptr);

// Delivers a block to `callback`, whole (raw) or split at NUL bytes.  With
// a `gate` every call passes through it, and a shut gate ends the delivery
// (the rest of the block is dropped, and the result is then 1).
long Deliver(unsigned raw, long (*callback)(char*, long), char* block, long length,
             CallGate* gate = nullptr);

}  // namespace ravelin::channel

#endif
