// Root only: what a process of another user (65534) meets.  Its namespace
// folder planted as a link or holding a file of another owner, and a
// process of that user stopped while it holds the namespace lock, which
// must hang none of that user's other processes.  The checks run in a
// child that becomes user 65534 before it touches the library; running as
// that user keeps the stopped lock holder away from the tests of the user
// that runs the suite.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/object_store.h"
#include "platform/user_dir.h"
#include "ravelin/ravelin.h"
#include "reliability/harness.h"
#include "support/gate.h"
#include "support/test_support.h"

namespace ravelin::reliability {
namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

const std::string kFolder = "/dev/shm/ravelin-65534";

const std::string kObjects = kFolder + "/" + pf::kLayoutFolder;

void RemoveFolder() {
  for (const std::string& dir : {kObjects, kFolder}) {
    for (const auto& e : Entries(dir.c_str()))
      if (e != "." && e != "..") ::unlink((dir + "/" + e).c_str());
    ::rmdir(dir.c_str());
  }
}

// Skips unless this process can act as user 65534 in a namespace of its own.
#define REQUIRE_OTHER_USER()                                                                    \
  do {                                                                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";                     \
    struct stat st_;                                                                            \
    if (::lstat(kFolder.c_str(), &st_) == 0) GTEST_SKIP() << "user 65534 has a live namespace"; \
  } while (0)

// Code of the children when the switch failed: 10.  The library may have
// been in use before the fork: a child takes nothing of its parent's
// identity, and opens its user's folder at its first call.
bool BecomeOtherUser() { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }

// User 65534's folder planted as a link, or holding a file of
// another owner where an object would go.  The checks run in a child that
// becomes that user before it touches the library.
TEST(PlantedFiles, AnotherUsersPlantsAreRefused) {
  REQUIRE_OTHER_USER();
  const std::string name = UniqueName("victim");
  struct stat st;
  // 0 when the child, as user 65534, is refused the channel at its open,
  // with a reason that holds `reason`.
  auto as_nobody = [&](const std::string& reason) {
    return RunChild([&] {
      if (!BecomeOtherUser()) return 10;
      CTraceObject t(name.c_str());
      if (t.m_pSharedMemory != nullptr) return 1;
      const char* why = ravelin::ChannelFailureText();
      if (why == nullptr || std::string(why).find(reason) == std::string::npos) return 3;
      long n;
      int w;
      return t.Write(const_cast<char*>("x"), 2, &n, &w) == E_FAIL ? 0 : 2;
    });
  };
  // 1. The folder is a link to a folder that user 65534 owns.
  const std::string real = "/dev/shm/" + name + "-real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(real.c_str(), kFolder.c_str()), 0);
  int rc = as_nobody("the channel folder " + kFolder + " is a symbolic link, not a folder");
  ::unlink(kFolder.c_str());
  EXPECT_EQ(rc, 0) << "a linked folder was used";
  EXPECT_TRUE(Entries(real.c_str()).size() == 2) << "something was created through the link";
  ::rmdir(real.c_str());
  // 2. The user's own folder, with root's file where the region would go,
  // and then where the mutex would go.
  ASSERT_EQ(::mkdir(kFolder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(kFolder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir(kObjects.c_str(), 0700), 0);
  ASSERT_EQ(::chown(kObjects.c_str(), 65534, 65534), 0);
  for (const std::string suffix : {"", "_SharedMutex"}) {
    SCOPED_TRACE(suffix);
    std::string sfx_enc;
    ASSERT_TRUE(pf::EncodeName(name + suffix, &sfx_enc));
    const std::string planted = kObjects + "/" + sfx_enc;
    int fd = ::open(planted.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(as_nobody(planted + ", the " + (suffix.empty() ? "region" : "mutex") +
                        " of channel \"" + name + "\", belongs to user root (uid 0), not to you"),
              0)
        << "a file of another owner was used";
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_size, 0);
    ::unlink(planted.c_str());
  }
  RemoveFolder();  // whatever user 65534's runs left
}

// A process of the user stopped while it holds the namespace lock, inside
// an open.  The user's other processes wait for it a bounded time only: a
// new channel fails cleanly, and a process that ends still ends.
TEST(OtherUser, AProcessStoppedInsideAnOpenHangsNobody) {
  REQUIRE_OTHER_USER();
  const std::string tag = UniqueName("stopopen");
  struct Progress {
    std::atomic<std::uint32_t> opened{0};
  };
  Shared<Progress> progress;
  ASSERT_TRUE(progress);
  const std::uint32_t seed = std::random_device{}();
  int rc = RunChild(
      [&] {
        if (!BecomeOtherUser()) return 10;
        // A process of this user that will end once the lock is taken.
        Gate holding, go;
        pid_t ender = Spawn([&] {
          CTraceObject t((tag + "-ender").c_str());
          if (t.m_pSharedMemory == nullptr) return 1;
          holding.Open();
          return go.Wait(60000) ? 0 : 2;
        });
        if (!holding.Wait(20000)) return 11;
        pid_t opener = Spawn([&] {
          for (std::uint32_t i = 0;; ++i) {
            pf::NamedEvent* e = nullptr;
            if (pf::NamedEvent::Open(tag + "-ev" + std::to_string(i), &e) != pf::Error::kNone)
              return 1;
            progress->opened.fetch_add(1);
          }
        });
        if (!WaitUntil([&] { return progress->opened.load() > 10; })) return 12;
        int dirfd = ::open(kFolder.c_str(), O_RDONLY | O_DIRECTORY);
        if (dirfd < 0) return 13;
        std::mt19937 rng(seed);
        bool caught = false;
        for (int attempt = 0; attempt < 20000 && !caught; ++attempt) {
          if (!StopChild(opener)) return 14;
          caught = ::flock(dirfd, LOCK_EX | LOCK_NB) != 0;
          if (!caught) {
            ::flock(dirfd, LOCK_UN);
            ::kill(opener, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
          }
        }
        int result = 0;
        if (!caught) {
          result = 15;
        } else {
          // A new channel: no region, within the lock's bound.
          double t0 = NowMs();
          CTraceObject t((tag + "-new").c_str());
          double took = NowMs() - t0;
          if (took > 3000) result = 1;
          // A process that ends while the lock is held.
          go.Open();
          if (result == 0 && WaitChild(ender, 5s) != 0) result = 2;
        }
        ::kill(opener, SIGKILL);
        ::kill(opener, SIGCONT);
        WaitChild(opener);
        WaitChild(ender, 1s);
        ::close(dirfd);
        return result;
      },
      60s);
  RemoveFolder();
  EXPECT_NE(rc, 1) << "opening a new channel waited for the stopped process (seed " << seed << ")";
  EXPECT_NE(rc, 2) << "a process could not end while another was stopped inside an open";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace ravelin::reliability
