/*
 * Keeps two mutex-guarded tables: a map from trace object to the shared state of its listener, and
 * a set of raw pointers to the states now in existence. The map owns a share of each state, while
 * the set owns nothing and is filled and emptied by the state's constructor and destructor. Around
 * a fork, the prepare handler takes both mutexes and each state's own_mu, and the parent and child
 * handlers release them.
 */
#include "channel/listener_registry.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "channel/notify_thread.h"
#include "platform/fork.h"

namespace ravelin::channel {
namespace {

// The channel layer's stage among the fork handlers (platform/fork.h).
constexpr int kChannelForkStage = 0;

struct Registry {
  std::mutex mu;
  std::unordered_map<const CTraceObject*, std::shared_ptr<ListenerState>> entries;
};

struct LiveStates {
  std::mutex mu;
  std::unordered_set<ListenerState*> states;
};

void ForkPrepare();
void ForkParent();
void ForkChild();

// Made at load, never destroyed.
Registry* const g_registry = new Registry;
Registry& TheRegistry() { return *g_registry; }
LiveStates* const g_live = new LiveStates;
LiveStates& TheLiveStates() { return *g_live; }

// Initialized after g_registry and g_live, in declaration order, so a handler never sees either
// pointer null.
const bool g_fork_handlers = platform::RegisterForkHandlers(
    kChannelForkStage, platform::ForkHandlers{&ForkPrepare, &ForkParent, &ForkChild});

// The order is registry, live set, then states. RegisterListener can follow the same order:
// overwriting an entry may destroy a state, whose destructor takes the live-set mutex under the
// registry's.
void ForkPrepare() {
  TheRegistry().mu.lock();
  TheLiveStates().mu.lock();
  for (ListenerState* s : TheLiveStates().states) s->own_mu.lock();
}
void ForkParent() {
  for (ListenerState* s : TheLiveStates().states) s->own_mu.unlock();
  TheLiveStates().mu.unlock();
  TheRegistry().mu.unlock();
}
void ForkChild() {
  for (ListenerState* s : TheLiveStates().states) {
    s->foreign = true;
    s->lock = platform::ObjectLock{};  // the parent's: ours to forget, not to release
    s->own_mu.unlock();
  }
  TheLiveStates().mu.unlock();
  g_bInitialDrain.store(1, std::memory_order_relaxed);
  TheRegistry().mu.unlock();
}

}  // namespace

bool RegisterListener(const CTraceObject* object, std::shared_ptr<ListenerState> state) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.mu);
  try {
    r.entries[object] = std::move(state);
  } catch (...) {
    return false;
  }
  return true;
}

void RegisterListenerCopy(const CTraceObject* copy) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.mu);
  try {
    r.entries[copy] = nullptr;
  } catch (...) {
  }
}

std::shared_ptr<ListenerState> Unregister(const CTraceObject* object, bool* found) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.mu);
  auto it = r.entries.find(object);
  *found = it != r.entries.end();
  if (!*found) return nullptr;
  // Moved out so that a last reference dies in the caller, after the registry mutex is released.
  std::shared_ptr<ListenerState> state = std::move(it->second);
  r.entries.erase(it);
  return state;
}

std::shared_ptr<ListenerState> FindListener(const CTraceObject* object) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.mu);
  auto it = r.entries.find(object);
  // The returned share keeps the state alive even if another thread unregisters the object next.
  return it != r.entries.end() ? it->second : nullptr;
}

void AddLiveState(ListenerState* state) {
  std::lock_guard<std::mutex> guard(TheLiveStates().mu);
  TheLiveStates().states.insert(state);
}

// Blocks while a fork is in progress, so own_mu is not destroyed while ForkPrepare holds it.
void RemoveLiveState(ListenerState* state) {
  std::lock_guard<std::mutex> guard(TheLiveStates().mu);
  TheLiveStates().states.erase(state);
}

}  // namespace ravelin::channel
