#include "tools/process_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ravelin::tools {
namespace {

// Beyond this many pids the cache starts afresh: a stream of short-lived
// processes must not grow it without end.
constexpr std::size_t kMaxEntries = 4096;
// Linux's largest pid_max: a number above it cannot name a process.
constexpr std::int64_t kMaxPid = 1 << 22;

}  // namespace

std::optional<std::string> ReadCommandName(std::int64_t pid) {
  if (pid <= 0 || pid > kMaxPid) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(n);
  if (buf[length - 1] == '\n') --length;
  return std::string(buf, length);
}

const std::string* ProcessNames::Lookup(std::int64_t pid, Clock::time_point now) {
  auto it = cache_.find(pid);
  if (it == cache_.end() || now - it->second.looked_up >= fresh_for_) {
    if (it == cache_.end() && cache_.size() >= kMaxEntries) cache_.clear();
    Entry& e = cache_[pid];
    e.name = ReadCommandName(pid);
    e.looked_up = now;
    return e.name ? &*e.name : nullptr;
  }
  return it->second.name ? &*it->second.name : nullptr;
}

}  // namespace ravelin::tools
