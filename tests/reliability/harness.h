// Helpers of the reliability tests: memory shared with forked children, the
// ring's invariants checked from outside, the files of a channel.
#ifndef RAVELIN_TESTS_RELIABILITY_HARNESS_H
#define RAVELIN_TESTS_RELIABILITY_HARNESS_H

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "region/shared_memory.h"

namespace ravelin::reliability {

// A T in anonymous shared memory, visible to every child forked after it.
template <typename T>
class Shared {
 public:
  Shared() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    p_ = p == MAP_FAILED ? nullptr : new (p) T();
  }
  ~Shared() {
    if (p_ != nullptr) {
      p_->~T();
      ::munmap(p_, sizeof(T));
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_;
};

// The ring fields as they stand, read without the mutex.
struct RingFields {
  std::int32_t max, size, start, end, wrap, loss;
};

inline RingFields ReadFields(const CSharedMemory& shm) {
  const auto* h = shm.m_pSharedMemoryHeader;
  const auto* raw = reinterpret_cast<const unsigned char*>(h);
  std::int32_t loss;
  __builtin_memcpy(&loss, raw + region::kLossFlagOffset, 4);
  return {platform::LoadRelaxed(&h->m_lMaxSize), platform::LoadRelaxed(&h->m_lSize),
          platform::LoadRelaxed(&h->m_lStart),   platform::LoadRelaxed(&h->m_lEnd),
          platform::LoadRelaxed(&h->m_lWrap),    loss};
}

// The ring's invariants between operations, written down independently of
// the library's own check.  Empty string when they hold.
inline std::string RingInvariantBroken(const RingFields& f,
                                       std::int32_t capacity = RAVELIN_CHANNEL_CAPACITY) {
  auto in = [&](std::int32_t v) { return v >= 0 && v <= capacity; };
  if (f.max != capacity) return "capacity field " + std::to_string(f.max);
  if (!in(f.size) || !in(f.start) || !in(f.end)) return "field out of range";
  if (f.wrap < 0) return "negative wrap count";
  if (f.wrap == 0) {
    if (f.start != 0) return "start set while not wrapped";
    if (f.end != f.size && !(f.size == capacity && f.end == 0)) return "end and size disagree";
  } else {
    if (f.size != capacity) return "wrapped but not full";
    if (f.start != f.end) return "wrapped with start != end";
  }
  return {};
}

// The files in the user's object folder (that of this layout) that belong to
// `channel`: the region and every object named channel + suffix.
inline std::vector<std::string> FilesOf(const std::string& channel) {
  std::vector<std::string> out;
  std::string path = platform::ObjectFolderPath();
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string decoded;
    if (!platform::DecodeName(e->d_name, &decoded)) continue;
    if (decoded == channel || decoded.rfind(channel + "_", 0) == 0) out.push_back(decoded);
  }
  ::closedir(d);
  return out;
}

// Stops a child and waits until the kernel reports it stopped.
inline bool StopChild(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// The names in a folder ("." and ".." included); empty when it cannot be read.
inline std::set<std::string> Entries(const char* dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir)) {
    while (struct dirent* e = ::readdir(d)) out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

}  // namespace ravelin::reliability

#endif
