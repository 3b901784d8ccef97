// What tracing may never take from the program that traces: its
// descriptors, its forks, its identity.  And what it meets of another
// release: refused, untouched.  Each case runs in a child with a mount
// namespace and a /dev/shm of its own (skipped where that is not permitted).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "ravelin/ravelin.h"
#include "support/channel_io.h"
#include "support/gate.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

const char* const kCli = RAVELIN_CLI_PATH;

constexpr unsigned kMegabyte = 1024;

int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the scan's own
}

long Ignore(char*, long) { return 0; }

TEST(Descriptors, TenThousandChannelsUnderALimitOf64LeaveTheProgramItsFiles) {
  Watchdog dog(600s);
  EXPECT_IN_OWN_SHM(3 * kMegabyte * kMegabyte, 500s, [] {
    Report report;
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Report("setrlimit failed");
    const int before = OpenDescriptors();
    constexpr int kChannels = 10000;
    std::vector<std::unique_ptr<CTraceObject>> channels;
    int without_region = 0, failed_writes = 0;
    for (int i = 0; i < kChannels; ++i) {
      channels.push_back(std::make_unique<CTraceObject>(("many-" + std::to_string(i)).c_str()));
      long size = 0;
      if (channels.back()->Size(&size) != 0) ++without_region;
      if (Write100(*channels.back()) != 0) ++failed_writes;
    }
    CASE_CHECK(without_region == 0);
    CASE_CHECK(failed_writes == 0);
    // The folders and the process table's two, whatever the number of channels.
    CASE_CHECK(OpenDescriptors() - before <= 4);
    {
      CTraceObject listener("many-0", 1, 0, &Ignore);
      CASE_CHECK(listener.m_pSharedMemory != nullptr);
      // Its thread keeps none either (an open of its own may hold one for
      // a moment).
      CASE_CHECK(WaitUntil([&] { return OpenDescriptors() - before <= 4; }, 10s));
    }
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    CASE_CHECK(fd >= 0);
    FILE* f = std::fopen("/dev/null", "r");
    CASE_CHECK(f != nullptr);
    if (f != nullptr) std::fclose(f);
    if (fd >= 0) ::close(fd);
    // They are alive: another process finds them held, with what we wrote.
    const int seen = RunChild([] {
      for (int i : {0, kChannels / 2, kChannels - 1}) {
        pf::Object* o = nullptr;
        if (pf::OpenExistingObject(pf::Kind::kRegion, "many-" + std::to_string(i), &o) !=
            pf::Error::kNone)
          return 1;
      }
      return 0;
    });
    CASE_CHECK(seen == 0);
    return report;
  });
}

// Another process of the user stopped while it holds the namespace lock
// (inside an open): a fork returns at once, and the child's first calls
// fail within their bound instead of hanging.
TEST(Fork, AChildNeverWaitsForAStoppedHolderOfTheNamespaceLock) {
  Watchdog dog(120s);
  EXPECT_IN_OWN_SHM(64 * kMegabyte, 100s, [] {
    Report report;
    CTraceObject before("before-fork");
    CASE_CHECK(Write100(before) == 0);
    Gate locked;
    const pid_t holder = Spawn([&] {
      const int fd = ::open(pf::NamespacePath().c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
      locked.Open();
      ::raise(SIGSTOP);
      return 0;
    });
    CASE_CHECK(locked.Wait());
    const double t0 = NowMs();
    const int child = RunChild(
        [&] {
          CTraceObject fresh("after-fork");
          if (fresh.m_pSharedMemory != nullptr) return 1;  // the lock cannot be had
          if (Write100(before) != E_FAIL) return 2;        // no token: no mutex
          return 0;
        },
        30s);
    CASE_CHECK(child == 0);
    if (child != 0) report += "child: " + std::to_string(child) + "\n";
    CASE_CHECK(NowMs() - t0 < 10000);
    ::kill(holder, SIGKILL);
    ::kill(holder, SIGCONT);
    WaitChild(holder);
    // The lock's holder gone, the child's first call works.
    CASE_CHECK(RunChild([&] { return Write100(before) == 0 ? 0 : 1; }) == 0);
    return report;
  });
}

// A process whose first debug print runs on one thread while another
// thread forks: the child prints and ends, every time.
TEST(Fork, AForkDuringTheFirstDebugPrintNeverHangsTheChild) {
  Watchdog dog(300s);
  EXPECT_IN_OWN_SHM(64 * kMegabyte, 270s, [] {
    Report report;
    int hung = 0, failed = 0;
    for (int trial = 0; trial < 200; ++trial) {
      const int rc = RunChild(
          [] {
            std::thread printer([] { _DebugPrint("first %d", 1); });
            const int child = RunChild([] { return _DebugPrint("child") == 0 ? 0 : 1; }, 20s);
            printer.join();
            return child;
          },
          40s);
      hung += rc == -1;
      failed += rc != 0 && rc != -1;
    }
    CASE_CHECK(hung == 0);
    CASE_CHECK(failed == 0);
    return report;
  });
}

// A child of the owner of a mutex, forked while its parent was at the
// descriptor limit, outlives the parent: the mutex's dead owner is seen
// dead all the same.
TEST(Fork, AChildNeverKeepsItsDeadParentsMutexOwned) {
  Watchdog dog(120s);
  EXPECT_IN_OWN_SHM(64 * kMegabyte, 100s, [] {
    Report report;
    pf::NamedMutex* m = nullptr;
    CASE_CHECK(pf::NamedMutex::Open("inherited", &m) == pf::Error::kNone);
    Gate owned;
    int child_pid_pipe[2];
    if (::pipe(child_pid_pipe) != 0) return Report("pipe failed");
    const pid_t owner = Spawn([&] {
      pf::NamedMutex* mine = nullptr;
      if (pf::NamedMutex::Open("inherited", &mine) != pf::Error::kNone) return 1;
      if (mine->Lock(pf::NamedMutex::kInfinite) != pf::NamedMutex::LockResult::kAcquired) return 2;
      const rlimit limit{static_cast<rlim_t>(OpenDescriptors()), 1024};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      const pid_t child = ::fork();
      if (child == 0) {
        ::pause();
        ::_exit(0);
      }
      (void)!::write(child_pid_pipe[1], &child, sizeof child);
      owned.Open();
      ::pause();
      return 0;
    });
    pid_t child = -1;
    CASE_CHECK(owned.Wait());
    CASE_CHECK(::read(child_pid_pipe[0], &child, sizeof child) == sizeof child);
    ::kill(owner, SIGKILL);
    CASE_CHECK(WaitChild(owner) == 128 + SIGKILL);
    if (m != nullptr) {
      const double t0 = NowMs();
      CASE_CHECK(m->Lock(10000) == pf::NamedMutex::LockResult::kOwnerDied);
      CASE_CHECK(NowMs() - t0 < 5000);
      m->Unlock();
    }
    if (child > 0) ::kill(child, SIGKILL);
    ::close(child_pid_pipe[0]);
    ::close(child_pid_pipe[1]);
    return report;
  });
}

// A forked child that uses what it inherited holds it as its own: the
// channel outlives the parent's normal end while the child lives.
TEST(Fork, AChildHoldsWhatItInheritedOnceItUsesIt) {
  Watchdog dog(120s);
  EXPECT_IN_OWN_SHM(64 * kMegabyte, 100s, [] {
    Report report;
    Gate using_it, parent_gone;
    int result[2];  // the child writes one byte when its last write worked
    if (::pipe(result) != 0) return Report("pipe failed");
    const int parent = RunChild([&] {
      CTraceObject t("inherited-channel");
      if (Write100(t) != 0) return 1;
      Spawn([&] {
        ::close(result[0]);
        if (Write100(t) != 0) return 1;  // the child's first call
        using_it.Open();
        if (parent_gone.Wait() && Write100(t) == 0) (void)!::write(result[1], "k", 1);
        return 0;
      });
      return using_it.Wait() ? 0 : 3;  // then ends normally, letting go of its holds
    });
    ::close(result[1]);
    CASE_CHECK(parent == 0);
    const int joiner = RunChild([] {
      pf::Object* o = nullptr;
      return pf::OpenExistingObject(pf::Kind::kRegion, "inherited-channel", &o) == pf::Error::kNone
                 ? 0
                 : 1;
    });
    CASE_CHECK(joiner == 0);
    parent_gone.Open();
    char c = 0;
    CASE_CHECK(::read(result[0], &c, 1) == 1);
    ::close(result[0]);
    return report;
  });
}

std::string ReadFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A file of `size` bytes that starts with the header words given.
void MakeObjectFile(const std::string& path, std::uint16_t layout, std::size_t size, int* keep_fd) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string bytes(size, '\x5A');
  const std::uint32_t magic = pf::kObjectMagic;
  const std::uint16_t kind = static_cast<std::uint16_t>(pf::Kind::kRegion);
  std::memcpy(&bytes[0], &magic, 4);
  std::memcpy(&bytes[4], &layout, 2);
  std::memcpy(&bytes[6], &kind, 2);
  (void)!::write(fd, bytes.data(), bytes.size());
  *keep_fd = fd;
}

// A channel of an older release (its region held, by that release's rule,
// through a read lock on byte 0 of a file in the user's folder), and a file
// of a later layout in ours: both refused cleanly, neither touched.
TEST(Layouts, ObjectsOfAnotherReleaseAreRefusedAndNeverTouched) {
  Watchdog dog(120s);
  EXPECT_IN_OWN_SHM(64 * kMegabyte, 100s, [] {
    Report report;
    CTraceObject ours("ours");
    CASE_CHECK(ours.m_pSharedMemory != nullptr);
    const std::string old_path = pf::NamespacePath() + "/older";
    const std::string new_path = pf::ObjectFolderPath() + "/later";
    int old_fd = -1, new_fd = -1;
    MakeObjectFile(old_path, 1, 4096 + 135168, &old_fd);
    MakeObjectFile(new_path, pf::kObjectLayout + 1, 4096 + 135168, &new_fd);
    struct flock hold {};
    hold.l_type = F_RDLCK;
    hold.l_whence = SEEK_SET;
    hold.l_start = 0;
    hold.l_len = 1;
    CASE_CHECK(old_fd >= 0 && new_fd >= 0 && ::fcntl(old_fd, F_OFD_SETLK, &hold) == 0);
    const std::string old_bytes = ReadFile(old_path), new_bytes = ReadFile(new_path);
    for (const char* name : {"older", "later"}) {
      CTraceObject t(name);
      CASE_CHECK(t.m_pSharedMemory == nullptr);
      const char* why = ravelin::ChannelFailureText();
      CASE_CHECK(why != nullptr &&
                 std::string(why) == "the channel belongs to an incompatible Ravelin version");
      CASE_CHECK(Write100(t) == E_FAIL);
      std::string err;
      CASE_CHECK(SendWithCli(kCli, name, &err) == 69);
      if (err.find("incompatible") == std::string::npos) report += "cli said: " + err + "\n";
      CASE_CHECK(err.find("the channel belongs to an incompatible Ravelin version") !=
                 std::string::npos);
    }
    CASE_CHECK(ReadFile(old_path) == old_bytes);
    CASE_CHECK(ReadFile(new_path) == new_bytes);
    ::close(old_fd);
    ::close(new_fd);
    return report;
  });
}

}  // namespace
