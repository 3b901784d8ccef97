// The command name of a process (/proc/<pid>/comm), as the collector, the
// ui and the viewer (--comm on a channel it listens to itself) look it up
// for each record that names its writer's pid.
//
// Looking a name up costs an open and a read; records come by the hundred
// thousand per second from a few processes.  A name is kept for a short
// while (fresh_for) and looked up anew after it, so that a process that
// changes its name (exec, prctl) or a pid that a new process takes shows
// its new name within that time.  A pid without a process (it ended, or the
// number is made up) has no name; that, too, is kept for the same while.
// The pid comes from a record's debug prefix, which any process of the user
// can write: the name is a hint, not a proof, and is shown escaped like any
// other text.
// One thread uses an object; it is not safe to share.
#ifndef RAVELIN_TOOLS_PROCESS_NAMES_H
#define RAVELIN_TOOLS_PROCESS_NAMES_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace ravelin::tools {

class ProcessNames {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProcessNames(Clock::duration fresh_for = std::chrono::milliseconds(500))
      : fresh_for_(fresh_for) {}

  // The name of process `pid` now, or nothing.  The pointer stays valid
  // until the next call.
  const std::string* Lookup(std::int64_t pid, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::optional<std::string> name;
    Clock::time_point looked_up;
  };
  Clock::duration fresh_for_;
  std::unordered_map<std::int64_t, Entry> cache_;
};

// /proc/<pid>/comm without its line end, or nothing.
std::optional<std::string> ReadCommandName(std::int64_t pid);

}  // namespace ravelin::tools

#endif
