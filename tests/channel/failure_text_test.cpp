// ChannelFailureText: every way an open is refused comes with a sentence
// that names what was refused and why.  Each case runs in a child on a
// /dev/shm of its own (the user's folder itself is squatted in some), where
// the case's set-up is made and a process forked before it (so that it
// inherits nothing of it) opens the channel and reports how that went.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/object_file.h"
#include "platform/object_store.h"
#include "platform/user_dir.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "support/case_at.h"
#include "support/gate.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

constexpr char kName[] = "refused";
// The command name of the process that makes the case's set-up.
constexpr char kSetUpCommand[] = "rv-setup-proc";

long Ignore(char*, long) { return 0; }

std::string Path(const std::string& name) { return pf::ObjectFilePath(name); }

// How an open in another process went.
struct Outcome {
  bool region = false;
  bool wrote = false;  // a writer with a region: whether a Write went through
  std::string text;    // ChannelFailureText, "(null)" for none
};

// A process forked now, before any set-up, that opens `name` (as a listener
// or a writer) once Go is called and reports the outcome.
class Opener {
 public:
  Opener(std::string name, bool listener) {
    if (::pipe(fds_) != 0) return;
    pid_ = Spawn([this, name, listener] {
      ::close(fds_[0]);
      if (!go_.Wait(60000)) return 1;
      // Left undestroyed: a refused listener's destructor waits a second.
      auto* t = new CTraceObject(name.c_str(), listener ? 1 : 0, 0, listener ? &Ignore : nullptr);
      long size = 0;
      const bool region = t->Size(&size) == 0;
      const char* why = ravelin::ChannelFailureText();
      std::string report = region ? "1" : "0";
      if (region && !listener) {
        char text[] = "x";
        long written = 0;
        int wrapped = 0;
        report += t->Write(text, sizeof text, &written, &wrapped) == 0 ? "1" : "0";
      } else {
        report += "0";
      }
      report += why != nullptr ? why : "(null)";
      const ssize_t n = ::write(fds_[1], report.data(), report.size());
      ::close(fds_[1]);
      return n == static_cast<ssize_t>(report.size()) ? 0 : 2;
    });
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  ~Opener() {
    if (fds_[0] >= 0) ::close(fds_[0]);
  }

  bool Go(Outcome* out) {
    if (pid_ <= 0 || !go_.Open()) return false;
    std::string report;
    const bool ended = ReadToEnd({{&fds_[0], &report}}, std::chrono::steady_clock::now() + 60s);
    if (WaitChild(pid_, 60s) != 0 || !ended || report.size() < 2) return false;
    out->region = report[0] == '1';
    out->wrote = report[1] == '1';
    out->text = report.substr(2);
    return true;
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
  Gate go_;
};

// What a set-up plants.
enum class Entry { kSymlink, kFifo, kFile, kFolder, kLooseFolder, kLooseFile, kHardLink, kForeign };

bool Plant(const std::string& path, Entry e) {
  switch (e) {
    case Entry::kSymlink:
      return ::mkdir("/dev/shm/elsewhere", 0700) == 0 &&
             ::symlink("/dev/shm/elsewhere", path.c_str()) == 0;
    case Entry::kFifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Entry::kFolder: return ::mkdir(path.c_str(), 0700) == 0;
    case Entry::kLooseFolder:
      return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0755) == 0;
    case Entry::kHardLink: {
      const int fd = ::open("/dev/shm/outside", O_CREAT | O_EXCL | O_RDWR, 0600);
      if (fd < 0) return false;
      ::close(fd);
      return ::link("/dev/shm/outside", path.c_str()) == 0;
    }
    case Entry::kFile:
    case Entry::kLooseFile:
    case Entry::kForeign: {
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      if (fd < 0) return false;
      bool ok = true;
      if (e == Entry::kLooseFile) ok = ::fchmod(fd, 0644) == 0;
      if (e == Entry::kForeign) ok = ::fchown(fd, 65534, 65534) == 0;
      ::close(fd);
      return ok;
    }
  }
  return false;
}

// The user's folder and its layout folder, made as the library makes them.
bool MakeFolders() {
  return ::mkdir(pf::NamespacePath().c_str(), 0700) == 0 &&
         ::mkdir(pf::ObjectFolderPath().c_str(), 0700) == 0;
}

// Something planted at the object of the channel named `name + suffix`.
std::function<bool()> PlantAt(std::string suffix, Entry e) {
  return [suffix, e] { return MakeFolders() && Plant(Path(kName + suffix), e); };
}

// Held by the case's own process while the opener opens.
std::unique_ptr<CTraceObject> g_kept;

// The listener role, held by this process.
bool HoldListener() {
  g_kept = std::make_unique<CTraceObject>(kName, 1, 0, &Ignore);
  return g_kept->m_pSharedMemory != nullptr;
}

pf::ObjectFileHeader* RegionHeader(const CTraceObject& t) {
  return t.m_pSharedMemory->m_aHandle->header();
}

struct Case {
  CaseAt at;
  const char* channel;  // what the opener opens
  bool root_only;
  std::function<bool()> set_up;
  bool listener;
  bool writer_works;  // the refusal concerns listeners only: a writer has its region
  std::function<std::string()> expected;
};

TEST(FailureText, EveryRefusalSaysWhatWasRefusedAndWhy) {
  Watchdog dog(300s);
  const std::string removed = "; it must be removed before the channel can be used";
  const std::string folder_removed = "; it must be removed before you can trace";
  auto object = [&](std::string suffix, std::string what, std::string finding) {
    return [=] {
      return Path(kName + suffix) + ", the " + what + " of channel \"" + kName + "\", " + finding +
             removed;
    };
  };
  auto folder = [&](std::function<std::string()> path, std::string finding) {
    return [=] { return "the channel folder " + path() + " " + finding + folder_removed; };
  };
  const Case cases[] = {
      // The user's folder squatted by the wrong kind of entry, or loosely permitted.
      {CASE_AT, kName, false, [] { return Plant(pf::NamespacePath(), Entry::kSymlink); }, false,
       false, folder(pf::NamespacePath, "is a symbolic link, not a folder")},
      {CASE_AT, kName, false, [] { return Plant(pf::NamespacePath(), Entry::kFifo); }, false, false,
       folder(pf::NamespacePath, "is a FIFO, not a folder")},
      {CASE_AT, kName, false, [] { return Plant(pf::NamespacePath(), Entry::kFile); }, true, false,
       folder(pf::NamespacePath, "is a regular file, not a folder")},
      {CASE_AT, kName, false, [] { return Plant(pf::NamespacePath(), Entry::kLooseFolder); }, false,
       false, folder(pf::NamespacePath, "grants group or other permissions (mode 0755)")},
      {CASE_AT, kName, false,
       [] {
         return ::mkdir(pf::NamespacePath().c_str(), 0700) == 0 &&
                Plant(pf::ObjectFolderPath(), Entry::kFifo);
       },
       false, false, folder(pf::ObjectFolderPath, "is a FIFO, not a folder")},
      // A planted entry at an object's name: refused at the open, never an
      // object whose writes then fail.
      {CASE_AT, kName, false, PlantAt("_SharedMutex", Entry::kSymlink), false, false,
       object("_SharedMutex", "mutex", "is a symbolic link")},
      {CASE_AT, kName, false, PlantAt("_SharedMutex", Entry::kFifo), false, false,
       object("_SharedMutex", "mutex", "is a FIFO")},
      {CASE_AT, kName, false, PlantAt("_ReadActivationEvent", Entry::kSymlink), false, false,
       object("_ReadActivationEvent", "read-activation event", "is a symbolic link")},
      {CASE_AT, kName, false, PlantAt("_ReadActivationEvent", Entry::kFifo), false, false,
       object("_ReadActivationEvent", "read-activation event", "is a FIFO")},
      {CASE_AT, kName, false, PlantAt("_WaitStateEvent", Entry::kFifo), false, false,
       object("_WaitStateEvent", "wait-state event", "is a FIFO")},
      {CASE_AT, kName, false, PlantAt("_ThreadLaunchEvent", Entry::kFifo), true, true,
       object("_ThreadLaunchEvent", "launch event", "is a FIFO")},
      {CASE_AT, kName, false, PlantAt("_FinishEvent", Entry::kSymlink), true, true,
       object("_FinishEvent", "finish event", "is a symbolic link")},
      {CASE_AT, kName, false, PlantAt("", Entry::kSymlink), false, false,
       object("", "region", "is a symbolic link")},
      {CASE_AT, kName, false, PlantAt("", Entry::kFolder), false, false,
       object("", "region", "is a folder")},
      {CASE_AT, kName, false, PlantAt("", Entry::kHardLink), false, false,
       object("", "region", "has 2 names (it is hard-linked elsewhere)")},
      {CASE_AT, kName, false, PlantAt("_ThreadTerminationEvent", Entry::kLooseFile), true, true,
       object("_ThreadTerminationEvent", "termination event",
              "grants group or other permissions (mode 0644)")},
      {CASE_AT, kName, true, PlantAt("_SharedMutex", Entry::kForeign), false, false,
       [] {
         // User 65534's name differs between systems.
         const std::string p = Path(std::string(kName) + "_SharedMutex");
         return p + ", the mutex of channel \"" + kName + "\", belongs to user ";
       }},
      // A channel whose name is the mutex of another channel.
      {CASE_AT, "refused-other_SharedMutex", false,
       [] {
         g_kept = std::make_unique<CTraceObject>((std::string(kName) + "-other").c_str());
         return g_kept->m_pSharedMemory != nullptr;
       },
       false, false,
       [] {
         return Path(std::string(kName) + "-other_SharedMutex") + ", the region of channel \"" +
                kName +
                "-other_SharedMutex\", holds a named object of another kind: the name is taken by "
                "the mutex or an event of another channel";
       }},
      // The 961st holder: every entry holds a live process (this one).
      {CASE_AT, kName, false,
       [] {
         g_kept = std::make_unique<CTraceObject>(kName);
         if (g_kept->m_pSharedMemory == nullptr) return false;
         pf::ObjectFileHeader* h = RegionHeader(*g_kept);
         for (auto& holder : h->holders) holder = pf::ProcessToken();
         return true;
       },
       false, false,
       [] {
         return "channel \"" + std::string(kName) +
                "\" is held by 960 live processes, the most one channel can have";
       }},
      // A second listener: the holder is named by pid and command name.
      {CASE_AT, kName, false, HoldListener, true, true,
       [] {
         return "channel \"" + std::string(kName) + "\" already has a listener: pid " +
                std::to_string(::getpid()) + " (" + kSetUpCommand + ")";
       }},
      // A pid that the lock's present holder did not write is not named.
      {CASE_AT, kName, false,
       [] {
         if (!HoldListener()) return false;
         pf::ObjectFileHeader* h = RegionHeader(*g_kept);
         h->lock_pids[0] = 1;  // as if an earlier taker had written them
         h->lock_pid_tokens[0] = h->lock_pid_tokens[0] + 1;
         return true;
       },
       true, true,
       [] {
         return "channel \"" + std::string(kName) + "\" already has a listener in a live process";
       }},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    if (c.root_only && ::geteuid() != 0) continue;  // chown needs root
    EXPECT_IN_OWN_SHM(16 * 1024, 60s, [&] {
      Report report;
      ::prctl(PR_SET_NAME, kSetUpCommand, 0, 0, 0);
      Opener writer(c.channel, false);
      Opener listener(c.channel, true);
      Opener& opener = c.listener ? listener : writer;
      Opener& other = c.listener ? writer : listener;
      CASE_CHECK(c.set_up());
      Outcome got;
      CASE_CHECK(opener.Go(&got));
      CASE_CHECK(!got.region);
      const std::string expected = c.expected();
      CASE_CHECK(got.text.rfind(expected, 0) == 0);
      if (got.text.rfind(expected, 0) != 0)
        report += "sentence: " + got.text + "\nexpected: " + expected + "\n";
      // A refusal that concerns listeners leaves writers their region, and
      // the writes work; any other leaves writers none.
      if (c.listener) {
        Outcome w;
        CASE_CHECK(other.Go(&w));
        CASE_CHECK(w.region == c.writer_works && w.wrote == c.writer_works);
      } else {
        Outcome unused;
        other.Go(&unused);
      }
      g_kept.reset();
      return report;
    });
  }
}

TEST(FailureText, AnEmptyOrOverlongNameAndASuccessAfterARefusal) {
  Watchdog dog(60s);
  EXPECT_IN_OWN_SHM(16 * 1024, 50s, [] {
    Report report;
    for (const std::string& name : {std::string(), std::string(300, 'n')}) {
      CTraceObject t(name.c_str());
      const char* why = ravelin::ChannelFailureText();
      CASE_CHECK(why != nullptr &&
                 std::strstr(why, "the channel name is empty or too long") == why);
    }
    // A later success leaves no sentence; a later failure has its own.
    CTraceObject ok("fine");
    CASE_CHECK(ok.m_pSharedMemory != nullptr && ravelin::ChannelFailureText() == nullptr);
    CASE_CHECK(::symlink("/dev/shm", Path("linked_SharedMutex").c_str()) == 0);
    CTraceObject linked("linked");
    const char* why = ravelin::ChannelFailureText();
    CASE_CHECK(linked.m_pSharedMemory == nullptr && why != nullptr &&
               std::strstr(why, "the mutex of channel \"linked\", is a symbolic link") != nullptr);
    return report;
  });
}

}  // namespace
