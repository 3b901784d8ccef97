#include "platform/ids.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>

#include "platform/owned.h"
#include "platform/sys.h"

namespace ravelin::platform {
namespace {

// Bumped in every fork child, so that thread caches filled before the fork
// (in the one thread the child inherits) are seen to be stale.
std::atomic<std::uint32_t> g_generation{1};
std::atomic<std::uint32_t> g_pid{0};

struct ThreadIdCache {
  std::uint32_t generation = 0;
  std::uint32_t tid = 0;
};
thread_local ThreadIdCache t_cache;

}  // namespace

std::uint32_t ProcessId() {
  std::uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = sys::Getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::uint32_t ThreadId() {
  std::uint32_t gen = g_generation.load(std::memory_order_relaxed);
  if (t_cache.generation != gen) {
    t_cache.tid = sys::Gettid();
    t_cache.generation = gen;
  }
  return t_cache.tid;
}

bool ProcessCommandName(std::uint32_t pid, char* out, std::size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/comm", static_cast<unsigned>(pid));
  UniqueFd fd;
  if (OpenAt(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW, 0, &fd) != Error::kNone) return false;
  std::size_t got = 0;
  if (sys::Pread(fd.get(), out, size - 1, 0, &got) != Error::kNone || got == 0) return false;
  if (out[got - 1] == '\n') --got;
  out[got] = '\0';
  return got != 0;
}

namespace internal {
void ResetIdsAfterFork() {
  g_pid.store(0, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace internal

}  // namespace ravelin::platform
