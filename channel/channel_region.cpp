/*
 * Builds one ChannelSync per region on demand and publishes it through an atomic pointer, without
 * a lock. SyncOf leads from a trace object to ResolveSync, which opens the mutex and read event
 * but only stores the wait-state name. WaitStateEvent opens that event later and needs a non-null
 * ChannelSync.
 */
#include "channel/channel_region.h"

#include <new>

namespace ravelin::channel {

using platform::NamedEvent;
using platform::NamedMutex;

ChannelRegion* ChannelRegion::New() { return new (std::nothrow) ChannelRegion; }

ChannelRegion::~ChannelRegion() { delete sync_.load(std::memory_order_acquire); }

void ChannelRegion::Release(ChannelRegion* region) {
  // fetch_sub returns the count before the drop, so 1 means this was the last reference.
  if (region != nullptr && region->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete region;
}

ChannelSync* ChannelRegion::ResolveSync(const std::string& mutex_name, const std::string& read_name,
                                        const std::string& wait_state_name) {
  ChannelSync* existing = sync_.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  auto* sync = new (std::nothrow) ChannelSync;
  if (sync == nullptr) return nullptr;
  if (NamedMutex::Open(mutex_name, &sync->mutex) != platform::Error::kNone ||
      NamedEvent::Open(read_name, &sync->read_event) != platform::Error::kNone) {
    delete sync;
    return nullptr;
  }
  // Copying the string can throw; that becomes null too, with nothing published.
  try {
    sync->wait_state_name = wait_state_name;
  } catch (...) {
    delete sync;
    return nullptr;
  }
  // The mutex and events are the process's cached objects, so a ChannelSync
  // that loses the race is simply dropped.
  if (!sync_.compare_exchange_strong(existing, sync, std::memory_order_acq_rel)) {
    delete sync;
    // The failed exchange loaded the winner's pointer into existing, so racing callers share one
    // ChannelSync.
    return existing;
  }
  return sync;
}

ChannelSync* SyncOf(const CTraceObject& object) {
  ChannelRegion* region = RegionOf(object);
  if (region == nullptr) return nullptr;
  return region->ResolveSync(object.m_strMutexName, object.m_strReadEventName,
                             object.m_strWaitStateEventName);
}

NamedEvent* WaitStateEvent(ChannelSync* sync) {
  NamedEvent* ev = sync->wait_state.load(std::memory_order_acquire);
  if (ev == nullptr && NamedEvent::Open(sync->wait_state_name, &ev) == platform::Error::kNone)
    sync->wait_state.store(ev, std::memory_order_release);
  return ev;
}

}  // namespace ravelin::channel
