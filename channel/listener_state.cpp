#include "channel/listener_state.h"

#include <chrono>

#include "channel/listener_registry.h"

namespace ravelin::channel {

ListenerState::ListenerState() { AddLiveState(this); }

ListenerState::~ListenerState() {
  RemoveLiveState(this);
  platform::ReleaseObjectLock(&lock);  // a start that failed after taking it
  ChannelRegion::Release(shm);
}

void Relinquish(ListenerState& s, platform::NamedEvent* also) {
  std::lock_guard<std::mutex> guard(s.own_mu);
  if (s.lock.object == nullptr) return;
  if (also != nullptr) also->Signal();
  // One 32-bit store: no mutex, so no other process can hold the stop up.
  // Writers clear a stale flag only once the lock below is gone.
  s.shm->ClearReaderActive();
  platform::ReleaseObjectLock(&s.lock);
}

void TellToStop(ListenerState& s, bool finish_block) {
  std::lock_guard<std::mutex> guard(s.own_mu);
  s.stop.store(true, std::memory_order_seq_cst);
  if (!finish_block) s.calls.Close();
  if (s.lock.object != nullptr) {
    s.terminate->Signal();
    s.read->Signal();
  }
}

bool WaitEnded(ListenerState& s, std::int64_t ms) {
  std::unique_lock<std::mutex> lock(s.own_mu);
  return s.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.ended; });
}

void Announce(ListenerState& s, bool ListenerState::*what) {
  {
    std::lock_guard<std::mutex> guard(s.own_mu);
    s.*what = true;
  }
  s.changed.notify_all();
}

}  // namespace ravelin::channel
