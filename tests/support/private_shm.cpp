/*
 * Gives tests an empty /dev/shm by mounting a tmpfs in a new mount namespace. EnterPrivateShm does
 * this to the calling process itself, while RunInOwnShm does it in a forked child for one body and
 * brings the report back through a pipe. Both make the mount tree private before they mount, so
 * the new tmpfs stays out of the namespace they left. Two globals hold the outcome that
 * SetPrivateShm records for the tests to ask about.
 */
#include "support/private_shm.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ravelin::test {

namespace {

bool g_on_private_shm = false;
std::string g_failure = "the binary does not ask for a private /dev/shm";

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in one write, so a short write is a failure and is not continued.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool EnterPrivateShm(std::string* why, unsigned megabytes) {
  // Read before unshare: in a new user namespace without a map these calls give the overflow id
  // instead.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      *why = Failed("unshare(CLONE_NEWNS)");
      return false;
    }
  } else {
    // The user keeps its own id inside, so that the files it makes belong to
    // it as they would outside.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      *why = Failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
      return false;
    }
    // The order matters: without privilege the kernel refuses gid_map until setgroups is denied.
    // Each map covers one id, so user 1000 writes "1000 1000 1".
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      *why = Failed("mapping the user into its namespace");
      return false;
    }
  }
  // Nothing mounted here may reach the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = Failed("making / private");
    return false;
  }
  const std::string options = "mode=1777,size=" + std::to_string(megabytes) + "m";
  if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = Failed("mounting a tmpfs on /dev/shm");
    return false;
  }
  return true;
}

Report RunInOwnShm(unsigned kilobytes, const std::function<Report()>& body, int* status,
                   std::chrono::milliseconds limit) {
  // One deadline covers both the reading and the wait for the exit, so the two together stay
  // within `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = Spawn([&]() -> int {
    ::close(fds[0]);
    Report report;
    // No user namespace is made here, so the process must already have the right to unshare
    // mounts; otherwise the case reports a skip.
    if (::unshare(CLONE_NEWNS) != 0) {
      report = Failed("skip: unshare(CLONE_NEWNS)");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = Failed("skip: making / private");
    } else if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV,
                       ("mode=1777,size=" + std::to_string(kilobytes) + "k").c_str()) != 0) {
      report = Failed("skip: mounting a tmpfs on /dev/shm");
    } else {
      report = body();
    }
    const ssize_t n = ::write(fds[1], report.data(), report.size());
    (void)n;
    ::close(fds[1]);
    // Zero even when checks failed: the report carries those, and the status shows only how the
    // child ended.
    return 0;
  });
  ::close(fds[1]);
  // The parent's write end is closed by now; while it was open, the pipe would never reach its
  // end.
  Report report;
  // The body writes its report as it ends: a pipe still open at the deadline
  // is a body that hangs (or a process it left behind).
  const bool ended = ReadToEnd({{&fds[0], &report}}, deadline);
  if (!ended) ::close(fds[0]);
  *status = WaitChildUntil(pid, deadline);
  if (!ended)
    report += "the case ran past its limit of " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " s and was killed\n";
  return report;
}

bool OnPrivateShm() { return g_on_private_shm; }
const std::string& PrivateShmFailure() { return g_failure; }

namespace internal {
void SetPrivateShm(bool on, std::string failure) {
  g_on_private_shm = on;
  g_failure = std::move(failure);
}
}  // namespace internal

}  // namespace ravelin::test
