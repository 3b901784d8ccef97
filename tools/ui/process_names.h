// The command a process runs, as /proc/<pid>/comm names it, for the
// command column: read when a record of the process arrives, remembered
// for a short while so that a flood of records from one process costs one
// read per interval, and forgotten after it, so that a pid that a new
// process took over soon shows the new command.
//
// The pid comes from a record's debug prefix, which any process of the user
// can write: the name is a hint, not a proof, and is shown escaped like any
// other text.  Not thread-safe: the ui's main thread owns it.
#ifndef RAVELIN_TOOLS_UI_PROCESS_NAMES_H
#define RAVELIN_TOOLS_UI_PROCESS_NAMES_H

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace ravelin::tools::ui {

class ProcessNames {
 public:
  using Clock = std::chrono::steady_clock;

  // proc: where the process folders are (a test's own tree, else /proc).
  explicit ProcessNames(std::string proc = "/proc",
                        Clock::duration remember = std::chrono::seconds(1),
                        std::size_t most = 4096);

  // The command of process `pid` at `now`; empty when there is none (the
  // process has ended, the pid cannot be one).
  const std::string& Lookup(long long pid, Clock::time_point now);

 private:
  struct Entry {
    std::string name;
    Clock::time_point read;
  };
  std::string proc_;
  Clock::duration remember_;
  std::size_t most_;
  std::unordered_map<long long, Entry> names_;
};

}  // namespace ravelin::tools::ui

#endif
