/*
 * Gives the tool transports their temporary folders, child processes and wait for the writers.
 * Commands are started with posix_spawnp from an argument vector, without a shell, so arguments
 * need no quoting. RunCommand collects the output and the exit status; StartCommand returns at
 * once and leaves the process to its caller. Failures come back as values: an empty path, 127, -1
 * or false.
 */
#include "tool_support.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace ravelin::bench {

std::string MakeTempDir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string path = base != nullptr && *base != '\0' ? base : "/tmp";
  path += '/';
  path += prefix;
  path += "XXXXXX";
  // mkdtemp replaces the six X's in place, so path holds the real name once it succeeds.
  return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing; the result is ignored, so
  // cleaning up is best effort.
  std::filesystem::remove_all(path, ec);
}

// argv must hold at least the program's name. If no pipe can be made, *output is left as it was;
// if the spawn fails, it becomes empty.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to argv's own strings, which must outlive the spawn; the cast only
  // satisfies the char* signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return 127;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, but dup2 clears that flag on its copies, so the child keeps
  // just descriptors 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      // Reads to the end before waiting: a child that prints more than the pipe holds would block,
      // and waitpid with it. The end shows only because the parent has closed its own write end.
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0)
        text.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        break;
    }
  }
  ::close(fds[0]);
  if (output != nullptr) *output = text;
  if (rc != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by signal 9 yields 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The caller owns the returned process and has to reap it with waitpid, or it stays a zombie once
// it ends.
pid_t StartCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The actions run in the order they were added, so descriptor 1 is already /dev/null when it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool WaitForWriters(Control* c) {
  // Tests the count before the stop flag, so a run whose writers are all done returns true even if
  // it was stopped meanwhile. The acquire load pairs with a writer's release when it reports
  // itself done.
  while (c->writers_done.load(std::memory_order_acquire) < c->writers) {
    if (c->stop.load(std::memory_order_relaxed)) return false;
    // Looks again every 0.2 ms, which also bounds how late the end is noticed, apart from the
    // scheduler's own delay.
    timespec ts{0, 200000};
    ::nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace ravelin::bench
