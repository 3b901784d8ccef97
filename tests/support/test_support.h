// Helpers shared by the tests: distinct channel names, child processes with
// watchdogs, bounded waiting.
#ifndef RAVELIN_TESTS_TEST_SUPPORT_H
#define RAVELIN_TESTS_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ravelin::test {

using namespace std::chrono_literals;

// A channel name no other test (in this or any other process) uses.
std::string UniqueName(std::string_view tag);

// Forks a child that runs `body` and exits with its result.  The child drops
// its holds on named objects before it leaves, as a process that ends
// normally does.  A child of the test process dies with it (DieWithParent);
// a child that a child spawns may outlive its parent on purpose (one that
// goes on with what it inherited), so it is left to itself.
pid_t Spawn(const std::function<int()>& body);
// Called first in a child forked by `parent`: the kernel kills the child
// when the thread that forked it ends, and a child whose parent ended before
// this call exits at once.  A test binary that aborts (a failed sanitizer
// check, a watchdog, a CTest time-out) thus leaves no children spinning
// behind it.
void DieWithParent(pid_t parent);
// Waits for a child; kills it (and reports -1) when it runs past `limit`.
// Returns the exit status, or 128 + signal for a child killed by a signal.
int WaitChild(pid_t pid, std::chrono::milliseconds limit = 60s);
// The same with a deadline: a child still running once it has passed is
// killed at once.
int WaitChildUntil(pid_t pid, std::chrono::steady_clock::time_point deadline);
// Spawn + WaitChild.
int RunChild(const std::function<int()>& body, std::chrono::milliseconds limit = 60s);

// Waits until child `pid` has stopped (it raised SIGSTOP, or was sent it);
// false when it has not within `limit`.
bool WaitStopped(pid_t pid, std::chrono::milliseconds limit = 20s);
// Kills child `pid` as the scope ends, continuing it first in case it is
// stopped, and reaps it, so that whatever a test's outcome no child of it
// stays stopped.
class ChildReaper {
 public:
  explicit ChildReaper(pid_t pid) : pid_(pid) {}
  ~ChildReaper();
  // The test has reaped the child itself: nothing is left to do.
  void Dismiss() { pid_ = -1; }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

 private:
  pid_t pid_;
};

// Polls `done` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

// Aborts the whole test binary when a scope runs past its limit, so that a
// hang turns into a failure with a message instead of a stuck CI job.  It
// uses a timer signal, not a thread: a test process stays single-threaded
// until the test itself starts threads, which keeps fork-based tests usable
// under ThreadSanitizer.  One watchdog at a time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

// One pipe for ReadToEnd: its read end, and the text read from it.
struct PipeText {
  int* fd;
  std::string* text;
};
// Appends what each pipe delivers to its text until every pipe ends (each
// is closed and its fd set to -1 as it ends) or `deadline` passes.  False at
// the deadline: the pipes that did not end stay open.  A child that hangs
// with a pipe open would otherwise keep its parent reading for ever, and its
// time limit would never come into play.
bool ReadToEnd(std::initializer_list<PipeText> pipes,
               std::chrono::steady_clock::time_point deadline);

// Runs `<cli> send --channel <channel> hello` to its end: its exit status
// (as WaitChild reports it: -1 when it ran past 30 s and was killed), with
// its standard error appended to `err`.
int SendWithCli(const char* cli, const std::string& channel, std::string* err);

// Milliseconds since an arbitrary start, on the monotonic clock.
double NowMs();

}  // namespace ravelin::test

#endif
