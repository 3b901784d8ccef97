#include "channel/channel_region.h"

#include <new>

namespace ravelin::channel {

using platform::NamedEvent;
using platform::NamedMutex;

ChannelRegion* ChannelRegion::New() { return new (std::nothrow) ChannelRegion; }

ChannelRegion::~ChannelRegion() { delete link_.load(std::memory_order_acquire); }

void ChannelRegion::Release(ChannelRegion* region) {
  if (region != nullptr && region->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete region;
}

Link* ChannelRegion::ResolveLink(const std::string& mutex_name, const std::string& read_name,
                                 const std::string& wait_state_name) {
  Link* existing = link_.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  auto* link = new (std::nothrow) Link;
  if (link == nullptr) return nullptr;
  if (NamedMutex::Open(mutex_name, &link->mutex) != platform::Error::kNone ||
      NamedEvent::Open(read_name, &link->read_event) != platform::Error::kNone) {
    delete link;
    return nullptr;
  }
  try {
    link->wait_state_name = wait_state_name;
  } catch (...) {
    delete link;
    return nullptr;
  }
  // The mutex and events are the process's cached objects, so a link that
  // loses the race is simply dropped.
  if (!link_.compare_exchange_strong(existing, link, std::memory_order_acq_rel)) {
    delete link;
    return existing;
  }
  return link;
}

Link* LinkOf(const CTraceObject& object) {
  ChannelRegion* region = RegionOf(object);
  if (region == nullptr) return nullptr;
  return region->ResolveLink(object.m_strMutexName, object.m_strReadEventName,
                             object.m_strWaitStateEventName);
}

NamedEvent* WaitStateEvent(Link* link) {
  NamedEvent* ev = link->wait_state.load(std::memory_order_acquire);
  if (ev == nullptr && NamedEvent::Open(link->wait_state_name, &ev) == platform::Error::kNone)
    link->wait_state.store(ev, std::memory_order_release);
  return ev;
}

}  // namespace ravelin::channel
