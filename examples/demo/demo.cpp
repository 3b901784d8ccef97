// ravelin-demo: debug output from several threads of two processes.
//
//   ravelin-demo [SECONDS]     (default 5)
//
// Run `ravelin view` beside it to watch the messages arrive, each with the
// prefix of _DebugPrintEx: time, delta, pid, tid, file and line.  Stops by
// itself after SECONDS, or on SIGINT or SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <ravelin/ravelin.h>

namespace {

constexpr int kThreads = 3;
const char* const kTasks[] = {"parsing input", "resizing the cache", "flushing the queue",
                              "talking to the server", "computing checksums"};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_reported{false};

void Worker(const char* process, int index) {
  int tick = 0;
  // Each thread prints at its own pace, so the messages of the threads and
  // processes interleave.
  auto pause = std::chrono::milliseconds(180 + 110 * index + (process[0] == 's' ? 70 : 0));
  while (!g_stop.load()) {
    ++tick;
    long rc = RAVELIN_DEBUG("%s process, worker %d: %s (step %d)", process, index,
                            kTasks[(tick + index) % 5], tick);
    if (rc != 0 && !g_reported.exchange(true))
      std::fprintf(stderr, "ravelin-demo: writing to \"DebugOutput\" failed (0x%08lX)\n",
                   static_cast<unsigned long>(rc) & 0xFFFFFFFFul);
    std::this_thread::sleep_for(pause);
  }
  RAVELIN_DEBUG("%s process, worker %d: done after %d steps", process, index, tick);
}

// Runs the workers until the time is up or a stop signal arrives (the
// signals are blocked in every thread and taken here).  True when a signal
// ended it.
bool Run(const char* process, double seconds, const sigset_t& stop_signals) {
  RAVELIN_DEBUG("%s process starts %d workers for %.1f s", process, kThreads, seconds);
  std::vector<std::thread> workers;
  for (int i = 1; i <= kThreads; ++i) workers.emplace_back(Worker, process, i);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool signalled = false;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec wait = {static_cast<time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
    if (::sigtimedwait(&stop_signals, nullptr, &wait) > 0) {
      signalled = true;
      break;
    }
  }
  g_stop = true;
  for (std::thread& t : workers) t.join();
  return signalled;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  if (argc > 2 || (argc == 2 && ((seconds = std::atof(argv[1])) <= 0 || seconds > 3600))) {
    std::fprintf(stderr, "usage: ravelin-demo [SECONDS]   (0 < SECONDS <= 3600, default 5)\n");
    return 64;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("ravelin-demo: fork");
    return 71;
  }
  if (child == 0) {
    Run("second", seconds, stop_signals);
    return 0;  // a normal exit: the library lets go of the channel
  }
  if (Run("first", seconds, stop_signals)) ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
