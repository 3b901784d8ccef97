// What a trace object shares with its copies: the region object, which is
// the attachment to the shared region (the CSharedMemory every trace object
// points at) and counts the copies that share it, and the ChannelSync it
// resolves once per region: the channel's named mutex and the events that
// every writer uses, opened through the process's object cache.  The
// channel's operations still behave as if they opened each object by name
// at the moment of use; resolving once only takes the name lookup off the
// hot path.  A trace object resolves them (the wait-state event included)
// as it is constructed, so that an object that cannot be opened refuses the
// trace object at once, with its reason.
#ifndef RAVELIN_CHANNEL_CHANNEL_REGION_H
#define RAVELIN_CHANNEL_CHANNEL_REGION_H

#include <atomic>
#include <string>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"

namespace ravelin::channel {

// The channel's mutex and the events of every Write and Read.
struct ChannelSync {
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

  // The mutex and events, resolved on first use from the channel's names;
  // null when the mutex or the read-activation event cannot be opened (a
  // later call tries again).
  ChannelSync* ResolveSync(const std::string& mutex_name, const std::string& read_name,
                           const std::string& wait_state_name);

  ChannelRegion(const ChannelRegion&) = delete;
  ChannelRegion& operator=(const ChannelRegion&) = delete;

 private:
  ChannelRegion() = default;
  ~ChannelRegion();
  std::atomic<ChannelSync*> sync_{nullptr};
  std::atomic<int> refs_{1};
};

// The region of `object` and its mutex and events, as the object's
// operations use them; null without region, or (SyncOf) when they cannot be
// resolved.
inline ChannelRegion* RegionOf(const CTraceObject& object) {
  return ChannelRegion::Of(object.m_pSharedMemory);
}
ChannelSync* SyncOf(const CTraceObject& object);

// The wait-state event, opened on first use; null when it cannot be.
platform::NamedEvent* WaitStateEvent(ChannelSync* sync);

}  // namespace ravelin::channel

#endif
