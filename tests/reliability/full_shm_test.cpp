// A full /dev/shm is an ordinary failure: every call returns its failure
// code, nothing dies of SIGBUS, nothing half-made is left behind, and the
// command says what is wrong.  Each case runs in a child with a mount
// namespace of its own and a tiny tmpfs on /dev/shm (root, or a system that
// permits user namespaces; skipped elsewhere).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug/debug_state.h"
#include "ravelin/ravelin.h"
#include "reliability/harness.h"
#include "support/channel_io.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
using ravelin::reliability::FilesOf;

const char* const kCli = RAVELIN_CLI_PATH;

// Writes a file until the filesystem refuses more.
void FillShm() {
  const int fd = ::open("/dev/shm/filler", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const char block[4096] = {};
  while (::write(fd, block, sizeof block) > 0) {
  }
  ::close(fd);
}

// The checks that hold on a /dev/shm without a free page.
void ExpectCleanRefusals(Report& report) {
  {
    CTraceObject fresh("fresh");
    long size = -1;
    CASE_CHECK(fresh.Size(&size) == E_FAIL);
    CASE_CHECK(Write100(fresh) == E_FAIL);
    const char* why = ravelin::ChannelFailureText();
    CASE_CHECK(why != nullptr && std::string(why) == "/dev/shm is full");
  }
  CASE_CHECK(FilesOf("fresh").empty());
  const int set_ups = ravelin::debug::internal::WriterSetUps();
  const double t0 = NowMs();
  CASE_CHECK(_DebugPrintEx("f.cpp", 1, "into a full /dev/shm") == E_FAIL);
  // A lasting failure is tried again about once a second, not per message.
  for (int i = 0; i < 1000; ++i) CASE_CHECK(_DebugPrint("again") == E_FAIL);
  const double seconds = (NowMs() - t0) / 1000;
  CASE_CHECK(ravelin::debug::internal::WriterSetUps() - set_ups <= 2 + static_cast<int>(seconds));
  std::string err;
  CASE_CHECK(SendWithCli(kCli, "fresh2", &err) == 69);
  CASE_CHECK(err.find("/dev/shm is full") != std::string::npos);
  CASE_CHECK(FilesOf("fresh2").empty());
}

TEST(FullShm, NothingFitsNotEvenTheProcessTable) {
  Watchdog dog(180s);
  EXPECT_IN_OWN_SHM(64, 150s, [] {
    Report report;
    ExpectCleanRefusals(report);
    return report;
  });
}

TEST(FullShm, JoinersKeepWorkingNewcomersFailAndPrintingResumesOnceThereIsRoom) {
  Watchdog dog(180s);
  EXPECT_IN_OWN_SHM(2048, 150s, [] {
    Report report;
    CTraceObject joined("joined");
    long size = 0;
    CASE_CHECK(joined.Size(&size) == 0);
    CASE_CHECK(Write100(joined) == 0);
    // Where the refusals below find no file, the files of a channel that
    // exists are found.
    const std::vector<std::string> files = FilesOf("joined");
    CASE_CHECK(std::count(files.begin(), files.end(), "joined") == 1);
    CASE_CHECK(std::count(files.begin(), files.end(), "joined_SharedMutex") == 1);
    FillShm();
    ExpectCleanRefusals(report);
    // A process that joins the existing channel finds every page of it, and
    // of its slot in the process table, already reserved: it writes through
    // the whole ring.
    const int joiner = RunChild([] {
      CTraceObject j("joined");
      long capacity = 0;
      if (j.Size(&capacity) != 0) return 1;
      for (int i = 0; i < 3000; ++i)
        if (Write100(j) != 0) return 2;
      return 0;
    });
    CASE_CHECK(joiner == 0);
    // Room again: the debug output's next set-up, a second after the failed
    // one, works.
    ::unlink("/dev/shm/filler");
    bool printed = false;
    for (int i = 0; i < 60 && !printed; ++i) {
      printed = _DebugPrint("room again") == 0;
      if (!printed) ::usleep(100000);
    }
    CASE_CHECK(printed);
    return report;
  });
}

}  // namespace
