/*
 * Forks test bodies into child processes and bounds the waiting for them, on steady_clock so that
 * a change of the wall clock does not matter. RunChild hands the pid from Spawn to WaitChild,
 * which turns its limit into a deadline for WaitChildUntil; SendWithCli shares one deadline
 * between ReadToEnd and that same wait. A failed fork takes the same path: its pid of -1 comes
 * back as the result -1. Watchdog relies on the process's single alarm and SIGALRM handler, which
 * is why two cannot run at once.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/object_store.h"

namespace ravelin::test {

std::string UniqueName(std::string_view tag) {
  // The pid tells processes apart and the counter tells calls within one apart: the first call
  // with "x" in process 812 gives "rvtest-x-812-0", the next "rvtest-x-812-1".
  static std::atomic<int> counter{0};
  return "rvtest-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

void DieWithParent(pid_t parent) {
  // The order matters: a parent that ended before prctl sends no signal any more, and the getppid
  // check after it catches just that case.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
}

namespace {
// The test binary's own process, fixed before main runs; its children
// inherit the value.
const pid_t g_test_process = ::getpid();
}  // namespace

pid_t Spawn(const std::function<int()>& body) {
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (parent == g_test_process) DieWithParent(parent);
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
      rc = 101;
    }
    // _exit runs no destructors of static objects, no atexit handlers and no stdio flush, so the
    // release and the flush are done by hand here.
    platform::ReleaseProcessObjects();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  return pid;
}

int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  return WaitChildUntil(pid, std::chrono::steady_clock::now() + limit);
}

int WaitChildUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  if (pid <= 0) return -1;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
}

int RunChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
  return WaitChild(Spawn(body), limit);
}

bool WaitStopped(pid_t pid, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        int status = 0;
        return ::waitpid(pid, &status, WUNTRACED | WNOHANG) == pid && WIFSTOPPED(status);
      },
      limit);
}

ChildReaper::~ChildReaper() {
  // A stopped child is woken before the kill; when the first kill fails there is no such process
  // left and nothing to reap.
  if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_, 10s);
  }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

namespace {
void OnWatchdog(int) {
  static const char msg[] = "watchdog: test ran past its limit, aborting\n";
  ssize_t r = ::write(2, msg, sizeof msg - 1);
  (void)r;
  std::abort();
}
}  // namespace

Watchdog::Watchdog(std::chrono::seconds limit) {
  struct sigaction sa {};
  sa.sa_handler = OnWatchdog;
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(static_cast<unsigned>(limit.count()));
}

Watchdog::~Watchdog() { ::alarm(0); }

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ReadToEnd(std::initializer_list<PipeText> pipes,
               std::chrono::steady_clock::time_point deadline) {
  std::vector<struct pollfd> polled(pipes.size());
  for (;;) {
    std::size_t k = 0, open = 0;
    for (const PipeText& p : pipes) {
      polled[k++] = {*p.fd, POLLIN, 0};  // poll skips the fd -1 of a pipe that ended
      open += *p.fd >= 0;
    }
    if (open == 0) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A time-out or an interrupted poll goes back to the top, where the time left is worked out
    // anew and decides.
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
    k = 0;
    for (const PipeText& p : pipes) {
      if (polled[k++].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(*p.fd, buf, sizeof buf);
      if (n > 0) {
        p.text->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(*p.fd);
        *p.fd = -1;
      }
    }
  }
}

int SendWithCli(const char* cli, const std::string& channel, std::string* err) {
  int fds[2];
  // Both ends close at the exec; the copy that dup2 makes as descriptor 2 does not carry the flag,
  // so standard error stays open in the program.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    DieWithParent(parent);
    ::dup2(fds[1], 2);
    ::execl(cli, cli, "send", "--channel", channel.c_str(), "hello", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Past the deadline with its standard error still open, the child is
  // killed at once and reported as hung.
  if (!ReadToEnd({{&fds[0], err}}, deadline)) ::close(fds[0]);
  return WaitChildUntil(pid, deadline);
}

}  // namespace ravelin::test
