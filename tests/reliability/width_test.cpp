// 32- and 64-bit processes on one channel: a 64-bit listener with writers of
// both widths, and a 32-bit listener with writers of both widths, every
// record whole, once and in order.
//
// The 32-bit side is the width peer (width_peer.cpp, built with -m32 by
// the m32 preset, which test.sh and ci-extra.sh run), named by the environment variable
// RAVELIN_PEER32 or the CMake variable of the same name; without it the tests are skipped.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "reliability/records.h"
#include "support/test_support.h"

#ifndef RAVELIN_PEER32
#define RAVELIN_PEER32 ""
#endif

namespace ravelin::reliability {
namespace {

using namespace ravelin::test;
constexpr std::uint32_t kCount = 2000;

std::string PeerPath() {
  const char* env = std::getenv("RAVELIN_PEER32");
  return env != nullptr && env[0] != '\0' ? env : RAVELIN_PEER32;
}

// Runs the peer with `args`; its standard output comes through *out_fd
// when that is given.
pid_t RunPeer(const std::vector<std::string>& args, int* out_fd = nullptr) {
  int fds[2] = {-1, -1};
  if (out_fd != nullptr && ::pipe(fds) != 0) return -1;
  std::string path = PeerPath();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    DieWithParent(parent);  // kept across the exec: a peer never outlives its test
    if (out_fd != nullptr) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  if (out_fd != nullptr) {
    ::close(fds[1]);
    *out_fd = fds[0];
  }
  return pid;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

pid_t Write64(const std::string& name, std::uint32_t writer) {
  return Spawn([=] {
    CTraceObject t(name.c_str());
    int lost = 0;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      std::string rec = MakeRecord(writer, i, (writer * 53u + i * 17u) % 200u);
      long written = 0;
      int wrapped = 0;
      if (t.Write(rec.data(), static_cast<long>(rec.size()), &written, &wrapped) != 0) return 2;
      lost += wrapped;
      // A short pause now and then, so that a listener of either width
      // keeps up without the writers' hand-off running out.
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return lost == 0 ? 0 : 3;
  });
}

class WidthSharing : public testing::Test {
 protected:
  void SetUp() override {
    if (PeerPath().empty())
      GTEST_SKIP() << "no 32-bit peer: build it with `cmake --preset m32 && cmake --build --preset "
                      "m32` (needs g++-multilib) and configure with "
                      "-DRAVELIN_PEER32=<source>/build-m32/width_peer, or set RAVELIN_PEER32 to "
                      "it; scripts/test.sh and scripts/ci-extra.sh do both";
    int fd = -1;
    pid_t pid = RunPeer({"width"}, &fd);
    ASSERT_GT(pid, 0);
    std::string width = ReadLine(fd);
    ::close(fd);
    ASSERT_EQ(WaitChild(pid, 20s), 0) << PeerPath() << " does not run";
    ASSERT_EQ(width, "32") << "the peer is not a 32-bit program";
    static_assert(sizeof(void*) == 8, "this side is the 64-bit one");
  }
};

TEST_F(WidthSharing, A64BitListenerReceivesWritersOfBothWidths) {
  Watchdog dog(120s);
  const std::string name = UniqueName("width64");
  Ledger ledger(4);
  g_sink.ledger = &ledger;
  CTraceObject listener(name.c_str(), 1, 0, &ReceiveIntoLedger);
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  // Writers 0 and 1 are 32-bit, 2 and 3 are 64-bit, all at once.
  std::vector<pid_t> pids = {RunPeer({"write", name, "0", std::to_string(kCount)}),
                             RunPeer({"write", name, "1", std::to_string(kCount)}),
                             Write64(name, 2), Write64(name, 3)};
  for (pid_t p : pids) EXPECT_EQ(WaitChild(p, 100s), 0) << "a writer failed or reported wrapped";
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(g_sink.mu);
        return ledger.total() == 4 * kCount || !g_sink.error.empty();
      },
      60s));
  std::lock_guard<std::mutex> lock(g_sink.mu);
  EXPECT_EQ(g_sink.error, "");
  for (std::uint32_t w = 0; w < 4; ++w) EXPECT_EQ(ledger.next(w), kCount) << "writer " << w;
}

TEST_F(WidthSharing, A32BitListenerReceivesWritersOfBothWidths) {
  Watchdog dog(120s);
  const std::string name = UniqueName("width32");
  int fd = -1;
  pid_t listener = RunPeer({"listen", name, "4", std::to_string(kCount)}, &fd);
  ASSERT_GT(listener, 0);
  ASSERT_EQ(ReadLine(fd), "ready");
  ::close(fd);
  std::vector<pid_t> pids = {
      RunPeer({"write", name, "0", std::to_string(kCount)}), Write64(name, 1),
      RunPeer({"write", name, "2", std::to_string(kCount)}), Write64(name, 3)};
  for (pid_t p : pids) EXPECT_EQ(WaitChild(p, 100s), 0) << "a writer failed or reported wrapped";
  EXPECT_EQ(WaitChild(listener, 100s), 0) << "the 32-bit listener missed or mangled records";
}

}  // namespace
}  // namespace ravelin::reliability
