/*
 * Keeps three atomic function pointers per stage, which the handlers given to pthread_atfork walk
 * around each fork. RegisterForkHandlers publishes them with release stores that the walks read
 * with acquire loads, skipping null ones.
 */
#include "platform/fork.h"

#include <pthread.h>

#include <atomic>

#include "platform/ids.h"
#include "platform/object_store.h"

namespace ravelin::platform {
namespace {

struct Stage {
  std::atomic<void (*)()> prepare{nullptr}, parent{nullptr}, child{nullptr};
};
// Constant-initialised, so that an initialiser in another source file can register its stage
// before this file's own initialisers have run.
constinit Stage g_stages[kForkStages];

void Prepare() {
  for (int i = kForkStages - 1; i >= 0; --i)
    if (auto fn = g_stages[i].prepare.load(std::memory_order_acquire)) fn();
}

void Parent() {
  for (auto& stage : g_stages)
    if (auto fn = stage.parent.load(std::memory_order_acquire)) fn();
}

void Child() {
  // Ids go first, so that later handlers asking for ProcessId or ThreadId get the child's values.
  internal::ResetIdsAfterFork();
  internal::ObjectStoreAfterForkInChild();
  for (auto& stage : g_stages)
    if (auto fn = stage.child.load(std::memory_order_acquire)) fn();
}

// At load: no thread of the library runs yet.
const bool g_registered = ::pthread_atfork(&Prepare, &Parent, &Child) == 0;

}  // namespace

bool RegisterForkHandlers(int stage, ForkHandlers handlers) {
  if (stage < 0 || stage >= kForkStages) return false;
  g_stages[stage].prepare.store(handlers.prepare, std::memory_order_release);
  g_stages[stage].parent.store(handlers.parent, std::memory_order_release);
  g_stages[stage].child.store(handlers.child, std::memory_order_release);
  return true;
}

namespace internal {
bool ForkHandlingInstalled() { return g_registered; }
}  // namespace internal

}  // namespace ravelin::platform
