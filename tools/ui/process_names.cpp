/*
 * Caches process commands read from a proc tree, each with the time of its read, so that Lookup
 * goes back to the file only once the entry has aged.
 */
#include "tools/ui/process_names.h"

#include <fcntl.h>
#include <unistd.h>

namespace ravelin::tools::ui {
namespace {

// Linux's largest pid_max.
constexpr long long kMaxPid = 1 << 22;

std::string ReadComm(const std::string& proc, long long pid) {
  const std::string path = proc + "/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

ProcessNames::ProcessNames(std::string proc, Clock::duration remember, std::size_t most)
    : proc_(std::move(proc)), remember_(remember), most_(most) {}

// The reference may point into names_: use or copy it before the next call, which may overwrite
// the entry or clear the map.
const std::string& ProcessNames::Lookup(long long pid, Clock::time_point now) {
  static const std::string kNone;
  if (pid <= 0 || pid > kMaxPid) return kNone;
  auto it = names_.find(pid);
  if (it != names_.end() && now - it->second.read < remember_) return it->second.name;
  // A bound on what hostile prefixes (every pid in turn) can make us keep.
  if (it == names_.end() && names_.size() >= most_) names_.clear();
  Entry& e = names_[pid];
  // A failed read gives an empty name, which is remembered like any other, so a vanished process
  // is not looked up again for each record.
  e.name = ReadComm(proc_, pid);
  e.read = now;
  return e.name;
}

}  // namespace ravelin::tools::ui
