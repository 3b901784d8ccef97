#include "support/test_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/object_store.h"

namespace ravelin::test {

std::string UniqueName(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "rvtest-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

void DieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
}

namespace {
// The test binary's own process, fixed before main runs; its children
// inherit the value.
const pid_t g_test_process = ::getpid();
}  // namespace

pid_t Spawn(const std::function<int()>& body) {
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
    platform::ReleaseProcessObjects();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  return pid;
}

int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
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

int SendWithCli(const char* cli, const std::string& channel, std::string* err) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::execl(cli, cli, "send", "--channel", channel.c_str(), "hello", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err->append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return WaitChild(pid, 60s);
}

}  // namespace ravelin::test
