// Hostile input: a header scribbled on by another process while the channel
// runs, damaged object files of live objects, hostile channel names, and
// links or foreign files planted where an object would go.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "reliability/harness.h"
#include "reliability/records.h"
#include "support/case_at.h"
#include "support/channel_io.h"
#include "support/gate.h"
#include "support/test_support.h"

namespace ravelin::reliability {
namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;

std::string ObjectPath(const std::string& name) { return pf::ObjectFilePath(name); }

// What a listener received; the records of writers 3 and up are checked.
struct Received {
  std::mutex mu;
  Ledger ledger{8};
  std::string first_error;
  std::uint64_t strings = 0;
  std::vector<std::string> plain;  // everything, for the small tests
};
Received g_rx;
long Receive(char* p, long n) {
  std::lock_guard<std::mutex> lock(g_rx.mu);
  ++g_rx.strings;
  std::string_view s(p, static_cast<std::size_t>(n));
  if (g_rx.plain.size() < 1000) g_rx.plain.emplace_back(s);
  Parsed r;
  if (ParseRecord(s, &r) && r.writer >= 3) {
    std::string err = g_rx.ledger.Take(s);
    if (!err.empty() && g_rx.first_error.empty()) g_rx.first_error = err;
  }
  return 0;
}
bool WasReceived(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_rx.mu);
  return std::find(g_rx.plain.begin(), g_rx.plain.end(), s) != g_rx.plain.end();
}

// ---------------------------------------------------------------------------
// The header scribbled on while writers and a listener run.

TEST(CorruptHeader, ScribbledOnByAnotherProcessWhileTheChannelRunsNoCrashAndItRecovers) {
  Watchdog dog(180s);
  const std::string name = UniqueName("scribble");
  CTraceObject mine(name.c_str());
  // The children are forked before the listener starts its thread (a child
  // forked from a process with threads may inherit a lock of a sanitizer's
  // runtime held), and start on `go`.
  struct Control {
    std::atomic<int> go{0};
    std::atomic<int> final_phase{0};
    std::atomic<int> stop_reader{0};
    std::atomic<std::uint32_t> final_wrapped{0};
    std::atomic<std::uint32_t> scribbles{0};
  };
  Shared<Control> ctl;
  ASSERT_TRUE(ctl);
  constexpr std::uint32_t kWriters = 3, kFinal = 200;
  std::vector<pid_t> writers;
  for (std::uint32_t w = 0; w < kWriters; ++w)
    writers.push_back(Spawn([&, w] {
      if (!WaitUntil([&] { return ctl->go.load() != 0; }, 60s)) return 3;
      CTraceObject t(name.c_str());
      if (t.m_pSharedMemory == nullptr) return 1;
      for (std::uint32_t i = 0; ctl->final_phase.load() == 0; ++i) {
        // Any result is acceptable while the header is garbage; the call
        // must return.
        WriteBytes(t, MakeRecord(w, i, (i * 37u) % 5000u));
        if (i % 16 == 0) std::this_thread::sleep_for(100us);
      }
      for (std::uint32_t i = 0; i < kFinal; ++i) {
        int wrapped = 0;
        if (WriteBytes(t, MakeRecord(3 + w, i, 20 + i % 300), &wrapped) != 0) return 2;
        ctl->final_wrapped.fetch_add(static_cast<std::uint32_t>(wrapped));
      }
      return 0;
    }));
  // A reader in another process drains now and then, as Clear and Read do.
  pid_t reader = Spawn([&] {
    if (!WaitUntil([&] { return ctl->go.load() != 0; }, 60s)) return 3;
    CTraceObject t(name.c_str());
    std::vector<unsigned char> buf(kCapacity);
    while (ctl->stop_reader.load() == 0) {
      long n;
      int w;
      t.Read(buf.data(), (std::rand() % 2) ? kCapacity : std::rand() % kCapacity, &n, &w);
      std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 3000));
    }
    return 0;
  });
  pid_t scribbler = Spawn([&] {
    if (!WaitUntil([&] { return ctl->go.load() != 0; }, 60s)) return 3;
    CSharedMemory shm;
    if (shm.Create(name.c_str(), kCapacity) != 0) return 1;
    auto* words = reinterpret_cast<std::int32_t*>(shm.m_pSharedMemoryHeader);
    const std::int32_t nasty[] = {
        0,         1,         -1,      kCapacity,  kCapacity - 1, kCapacity + 1, kCapacity / 2,
        INT32_MIN, INT32_MAX, 1 << 30, -kCapacity, 784,           2 * kCapacity, INT32_MIN + 1,
        3,         100000};
    std::mt19937 rng(static_cast<std::uint32_t>(::getpid()));
    const double until = NowMs() + 1500;
    while (NowMs() < until) {
      int field = static_cast<int>(rng() % 8);  // the seven fields and the loss flag
      std::int32_t v = (rng() % 3 == 0) ? static_cast<std::int32_t>(rng())
                                        : nasty[rng() % (sizeof nasty / sizeof nasty[0])];
      pf::StoreRelaxed(&words[field], v);
      ctl->scribbles.fetch_add(1);
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    }
    return 0;
  });
  CTraceObject listener(name.c_str(), 1, 0, &Receive);
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  ctl->go = 1;
  EXPECT_EQ(WaitChild(scribbler, 60s), 0);
  // The reader goes too, or it would take records from the listener.
  ctl->stop_reader = 1;
  EXPECT_EQ(WaitChild(reader, 60s), 0);
  // The channel recovers: once the damage has stopped and one drain has
  // removed whatever garbage a plausible header claimed, every record
  // arrives whole and in order.
  EXPECT_EQ(mine.Clear(), 0);
  ctl->final_phase = 1;
  for (pid_t p : writers) EXPECT_EQ(WaitChild(p, 60s), 0) << "a writer failed or hung";
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(g_rx.mu);
        return g_rx.ledger.total() >= kWriters * kFinal || !g_rx.first_error.empty();
      },
      60s));
  std::lock_guard<std::mutex> lock(g_rx.mu);
  EXPECT_EQ(g_rx.first_error, "");
  for (std::uint32_t w = 0; w < kWriters; ++w) EXPECT_EQ(g_rx.ledger.next(3 + w), kFinal);
  EXPECT_EQ(ctl->final_wrapped.load(), 0u);
  EXPECT_EQ(RingInvariantBroken(ReadFields(*mine.m_pSharedMemory)), "");
  std::printf("%u scribbles, %llu strings delivered\n", ctl->scribbles.load(),
              static_cast<unsigned long long>(g_rx.strings));
}

// ---------------------------------------------------------------------------
// Damaged object files of live objects.

enum class Target { kRegion, kMutex, kReadEvent };

struct FileDamage {
  CaseAt at;
  Target target;
  off_t offset;  // -1: truncate or extend the file to `value` bytes
  int width;     // bytes written at offset: 2 or 4
  std::uint32_t value;
};

void Damage(const std::string& path, const FileDamage& d) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW);
  ASSERT_GE(fd, 0) << path;
  if (d.offset < 0) {
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(d.value)), 0);
  } else if (d.width == 2) {
    auto v = static_cast<std::uint16_t>(d.value);
    ASSERT_EQ(::pwrite(fd, &v, 2, d.offset), 2);
  } else {
    ASSERT_EQ(::pwrite(fd, &d.value, 4, d.offset), 4);
  }
  ::close(fd);
}

// A foreign magic, kind or layout in a file that a live process holds: the
// next process to open the channel is refused at once (the mutex and the
// read-activation event as well as the region), with a reason that names
// the damaged file, and the holder, which checked the file when it opened
// it, is not disturbed.
TEST(CorruptObjectFile, ALiveObjectWithAForeignHeaderFailsCleanly) {
  Watchdog dog(120s);
  const FileDamage cases[] = {
      {CASE_AT, Target::kRegion, 0, 4, 0x12345678},     // magic
      {CASE_AT, Target::kRegion, 4, 2, 2},              // layout: the previous one
      {CASE_AT, Target::kRegion, 6, 2, 3},              // kind: an event
      {CASE_AT, Target::kRegion, 6, 2, 4},              // kind: the process table
      {CASE_AT, Target::kRegion, 8, 4, 4096},           // another payload size
      {CASE_AT, Target::kRegion, 8, 4, 0xFFFFFFFF},     // a huge one
      {CASE_AT, Target::kRegion, 12, 4, 0},             // never initialised
      {CASE_AT, Target::kRegion, -1, 0, 64u << 20},     // grown
      {CASE_AT, Target::kMutex, 0, 4, 0},               // magic
      {CASE_AT, Target::kMutex, 4, 2, 0xFFFF},          // layout
      {CASE_AT, Target::kMutex, 6, 2, 3},               // kind: an event
      {CASE_AT, Target::kMutex, 6, 2, 1},               // kind: a region
      {CASE_AT, Target::kMutex, 6, 2, 77},              // kind: unknown
      {CASE_AT, Target::kMutex, 8, 4, 1u << 30},        // payload size
      {CASE_AT, Target::kReadEvent, 0, 4, 0x4E4C5653},  // a near-miss magic
      {CASE_AT, Target::kReadEvent, 6, 2, 2},           // kind: a mutex
      {CASE_AT, Target::kReadEvent, 12, 4, 2},          // ready: not 1
      {CASE_AT, Target::kReadEvent, -1, 0, 8192},       // grown by a page
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    const std::string name = UniqueName("damaged");
    Gate held, done;
    pid_t holder = Spawn([&] {
      CTraceObject t(name.c_str());
      if (WriteBytes(t, std::string("held", 5)) != 0) return 1;  // opens the mutex and event
      held.Open();
      // It must not touch the damaged file again: a cut file would fault.
      return done.Wait(60000) ? 0 : 2;
    });
    ASSERT_TRUE(held.Wait(20000));
    const std::string target = c.target == Target::kRegion  ? name
                               : c.target == Target::kMutex ? name + "_SharedMutex"
                                                            : name + "_ReadActivationEvent";
    Damage(ObjectPath(target), c);
    if (HasFatalFailure()) return;
    double t0 = NowMs();
    CTraceObject t(name.c_str());
    long n = 7;
    int w = 7;
    EXPECT_EQ(t.m_pSharedMemory, nullptr) << "a damaged object was accepted";
    const char* why = ravelin::ChannelFailureText();
    ASSERT_NE(why, nullptr);
    const bool layout = c.offset == 4;
    EXPECT_NE(std::string(why).find(layout ? "incompatible Ravelin version" : ObjectPath(target)),
              std::string::npos)
        << why;
    EXPECT_EQ(t.Write(const_cast<char*>("x"), 2, &n, &w), E_FAIL);
    EXPECT_EQ(n + w, 0);
    unsigned char buf[64];
    EXPECT_EQ(t.Read(buf, sizeof buf, &n, &w), E_FAIL);
    CTraceObject l(name.c_str(), 1, 0, &Receive);
    EXPECT_EQ(l.m_pSharedMemory, nullptr) << "a listener started on a damaged channel";
    EXPECT_LT(NowMs() - t0, 5000);
    done.Open();
    EXPECT_EQ(WaitChild(holder), 0);
  }
}

// A file that nobody holds is a leftover, whatever its size or contents:
// the next opener starts it afresh.  A file shorter than a header records
// no holder at all (an empty file, a stub).
TEST(CorruptObjectFile, AnUnheldDamagedFileIsReclaimed) {
  Watchdog dog(60s);
  for (const char* suffix : {"", "_SharedMutex", "_ReadActivationEvent"}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{5000}}) {
      SCOPED_TRACE(testing::Message() << "suffix '" << suffix << "', " << size << " bytes");
      const std::string name = UniqueName("junkfile");
      // Make sure the folder exists, then plant junk of ours.
      CTraceObject other(UniqueName("folder").c_str());
      const std::string path = ObjectPath(name + suffix);
      int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, 0600);
      ASSERT_GE(fd, 0);
      std::string junk(size, '\xA5');
      ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
      ::close(fd);
      CTraceObject t(name.c_str());
      ASSERT_NE(t.m_pSharedMemory, nullptr);
      ASSERT_EQ(WriteBytes(t, std::string("ok", 3)), 0);
      std::vector<unsigned char> buf(kCapacity);
      long n = 0;
      int w = 1;
      ASSERT_EQ(t.Read(buf.data(), kCapacity, &n, &w), 0);
      EXPECT_EQ(n, 3);
      EXPECT_EQ(w, 0);
    }
  }
}

// Garbage in the live words themselves: a mutex word naming no live owner
// is taken over, an event word full of junk only causes spurious wake-ups.
TEST(CorruptObjectFile, GarbageInTheMutexAndEventWordsDelaysNobodyForLong) {
  Watchdog dog(120s);
  const std::uint32_t words[] = {0x80000000u, 0x7FFF0000u, 0x0000FFFFu, 0xFFFF0000u};
  const std::string name = UniqueName("words");
  {
    std::lock_guard<std::mutex> lock(g_rx.mu);
    g_rx.plain.clear();
  }
  CTraceObject listener(name.c_str(), 1, 0, &Receive);
  CTraceObject t(name.c_str());
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  pf::NamedMutex* m = nullptr;
  pf::NamedEvent* e = nullptr;
  ASSERT_EQ(pf::NamedMutex::Open(t.m_strMutexName, &m), pf::Error::kNone);
  ASSERT_EQ(pf::NamedEvent::Open(t.m_strReadEventName, &e), pf::Error::kNone);
  int i = 0;
  for (std::uint32_t word : words) {
    SCOPED_TRACE(word);
    pf::StoreSeqCst(m->word(), word);
    double t0 = NowMs();
    const std::string rec = "after mutex junk " + std::to_string(i++);
    ASSERT_EQ(WriteBytes(t, rec + std::string(1, '\0')), 0);
    EXPECT_LT(NowMs() - t0, 1000) << "a write waited for an owner that does not exist";
    EXPECT_TRUE(WaitUntil([&] { return WasReceived(rec); }));
  }
  for (std::uint32_t word : {0xFFFFFFFFu, 0xFFFFFFFEu, 1u}) {
    SCOPED_TRACE(word);
    // The event's state and waiter words sit in its file header.
    const std::string path = ObjectPath(t.m_strReadEventName);
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &word, 4, offsetof(pf::ObjectFileHeader, word)), 4);
    std::uint32_t waiters = word;
    ASSERT_EQ(::pwrite(fd, &waiters, 4, offsetof(pf::ObjectFileHeader, waiters)), 4);
    ::close(fd);
    const std::string rec = "after event junk " + std::to_string(i++);
    double t0 = NowMs();
    ASSERT_EQ(WriteBytes(t, rec + std::string(1, '\0')), 0);
    EXPECT_LT(NowMs() - t0, 1000);
    EXPECT_TRUE(WaitUntil([&] { return WasReceived(rec); })) << "the listener stopped receiving";
  }
}

// ---------------------------------------------------------------------------
// Hostile names.

TEST(HostileNames, GiveADistinctChannelOrNoneAndNeverAFileOutsideTheFolder) {
  Watchdog dog(120s);
  const std::string tag = UniqueName("h");
  const std::string tmp_target = "/tmp/" + tag + "-escape";
  struct NameCase {
    CaseAt at;
    std::string name;
    bool usable;
  };
  const NameCase cases[] = {
      {CASE_AT, "/", true},
      {CASE_AT, "..", true},
      {CASE_AT, ".", true},
      {CASE_AT, ".procs", true},  // the store's own table
      {CASE_AT, "../" + tag, true},
      {CASE_AT, "../../../.." + tmp_target, true},
      {CASE_AT, tmp_target, true},
      {CASE_AT, tag + "/a", true},
      {CASE_AT, tag + "%2Fa", true},
      {CASE_AT, tag + "\\a", true},
      {CASE_AT, tag + "\x01\x02\x1b[31m\x7f", true},
      {CASE_AT, tag + "\nline\rbreak\t", true},
      {CASE_AT, tag + "\xff\xfe\xfd", true},                    // not UTF-8
      {CASE_AT, tag + "\xc0\xaf", true},                        // overlong '/'
      {CASE_AT, tag + "\xed\xa0\x80", true},                    // a surrogate
      {CASE_AT, tag + "\xc3\xa9t\xc3\xa9 \xe2\x80\xae", true},  // UTF-8, RLO
      {CASE_AT, " " + tag + " ", true},
      {CASE_AT, std::string(RAVELIN_MAX_PLAIN_NAME, 'p'), true},
      {CASE_AT, std::string(RAVELIN_MAX_PLAIN_NAME + 1, 'p'), false},
      {CASE_AT, std::string(77, '\x01'), true},  // 3 bytes each once escaped
      {CASE_AT, std::string(78, '\x01'), false},
      {CASE_AT, std::string(100000, '/'), false},
  };
  const auto shm_before = Entries("/dev/shm");
  const auto tmp_before = Entries("/tmp");
  std::set<std::string> encoded;
  std::vector<std::unique_ptr<CTraceObject>> keep;
  for (const auto& c : cases) {
    CASE_TRACE(c);
    keep.push_back(std::make_unique<CTraceObject>(c.name.c_str()));
    CTraceObject& w = *keep.back();
    EXPECT_EQ(w.m_pSharedMemory != nullptr, c.usable);
    if (!c.usable) {
      long n;
      int wr;
      EXPECT_EQ(w.Write(const_cast<char*>("x"), 2, &n, &wr), E_FAIL);
      CTraceObject l(c.name.c_str(), 1, 0, &Receive);
      EXPECT_EQ(l.m_pSharedMemory, nullptr);
      keep.pop_back();
      continue;
    }
    // Every object of the channel is a file in the folder, named apart.
    std::string enc;
    ASSERT_TRUE(pf::EncodeName(c.name, &enc));
    EXPECT_TRUE(encoded.insert(enc).second) << "two names share " << enc;
    struct stat st;
    EXPECT_EQ(::lstat(ObjectPath(c.name).c_str(), &st), 0);
    // The channel works and is its own: nothing written before is in it.
    w.Clear();
    const std::string rec = "rec of case " + std::to_string(c.at.line);
    ASSERT_EQ(WriteBytes(w, rec + std::string(1, '\0')), 0);
    CTraceObject l(c.name.c_str(), 1, 0, &Receive);
    ASSERT_NE(l.m_pSharedMemory, nullptr);
    ASSERT_EQ(WriteBytes(w, rec + " again" + std::string(1, '\0')), 0);
    EXPECT_TRUE(WaitUntil([&] { return WasReceived(rec + " again"); }));
  }
  // Distinct channels: a mark written into each is found in it alone.
  for (std::size_t i = 0; i < keep.size(); ++i)
    ASSERT_EQ(WriteBytes(*keep[i], "mark " + std::to_string(i) + std::string(1, '\0')), 0);
  std::vector<unsigned char> buf(kCapacity);
  for (std::size_t i = 0; i < keep.size(); ++i) {
    SCOPED_TRACE(keep[i]->m_strName.substr(0, 60));
    long n = 0;
    int wr = 0;
    ASSERT_EQ(keep[i]->Read(buf.data(), kCapacity, &n, &wr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n)),
              "mark " + std::to_string(i) + std::string(1, '\0'));
  }
  // Nothing of ours outside the folder, in /dev/shm or in /tmp.  Whatever
  // else appears there meanwhile belongs to other programs of the machine.
  for (const auto& e : Entries("/dev/shm")) {
    if (!shm_before.count(e)) {
      EXPECT_EQ(e.find(tag), std::string::npos) << "created /dev/shm/" << e;
    }
  }
  for (const auto& e : Entries("/tmp")) {
    if (!tmp_before.count(e)) {
      EXPECT_EQ(e.find(tag), std::string::npos) << "created /tmp/" << e;
    }
  }
  struct stat st;
  EXPECT_NE(::lstat(tmp_target.c_str(), &st), 0);
  // The process table survived a channel named after it: a new process
  // still gets a token of its own and uses a channel.
  const std::uint32_t mine = pf::ProcessToken();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(RunChild([&] {
              CTraceObject t(tag.c_str());
              if (WriteBytes(t, std::string("x", 2)) != 0) return 1;
              return pf::ProcessToken() != 0 && pf::ProcessToken() != mine ? 0 : 2;
            }),
            0);
}

// ---------------------------------------------------------------------------
// Links and foreign files planted where an object would go.

enum class Plant { kSymlink, kHardLink, kFifo, kDirectory, kForeignOwner, kLooseMode };

struct PlantCase {
  CaseAt at;
  const char* suffix;  // which object of the channel
  Plant plant;
};

TEST(PlantedFiles, AreNeverFollowedNorUsed) {
  Watchdog dog(120s);
  const PlantCase cases[] = {
      {CASE_AT, "", Plant::kSymlink},
      {CASE_AT, "_SharedMutex", Plant::kSymlink},
      {CASE_AT, "_ReadActivationEvent", Plant::kSymlink},
      {CASE_AT, "_ThreadLaunchEvent", Plant::kSymlink},
      {CASE_AT, "", Plant::kHardLink},
      {CASE_AT, "_SharedMutex", Plant::kHardLink},
      {CASE_AT, "_SharedMutex", Plant::kFifo},
      {CASE_AT, "", Plant::kDirectory},
      {CASE_AT, "_ReadActivationEvent", Plant::kLooseMode},
      {CASE_AT, "", Plant::kForeignOwner},
      {CASE_AT, "_SharedMutex", Plant::kForeignOwner},
      {CASE_AT, "_ThreadTerminationEvent", Plant::kForeignOwner},
  };
  CTraceObject folder(UniqueName("folder").c_str());  // the folder exists
  for (const auto& c : cases) {
    CASE_TRACE(c);
    if (c.plant == Plant::kForeignOwner && ::geteuid() != 0) continue;  // needs chown
    const std::string name = UniqueName("planted");
    const std::string path = ObjectPath(name + c.suffix);
    // The target of links: a file of ours outside the folder, on the same
    // filesystem (a hard link needs that).
    const std::string outside = "/dev/shm/" + name + "-target";
    int tfd = ::open(outside.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(tfd, 0);
    ::close(tfd);
    switch (c.plant) {
      case Plant::kSymlink: ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); break;
      case Plant::kHardLink: ASSERT_EQ(::link(outside.c_str(), path.c_str()), 0); break;
      case Plant::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Plant::kDirectory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
      case Plant::kLooseMode:
      case Plant::kForeignOwner: {
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        if (c.plant == Plant::kLooseMode) ::fchmod(fd, 0644);
        if (c.plant == Plant::kForeignOwner) {
          ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
        }
        ::close(fd);
        break;
      }
    }
    const bool listener_only = std::strstr(c.suffix, "Thread") != nullptr;
    CTraceObject w(name.c_str());
    if (listener_only) {
      EXPECT_EQ(WriteBytes(w, std::string("x", 2)), 0) << "a writer needs no listener event";
    } else {
      // Refused at the open, not an object whose every write fails.
      EXPECT_EQ(w.m_pSharedMemory, nullptr);
      const char* why = ravelin::ChannelFailureText();
      EXPECT_TRUE(why != nullptr && std::strstr(why, path.c_str()) != nullptr)
          << (why ? why : "null");
    }
    CTraceObject l(name.c_str(), 1, 0, &Receive);
    EXPECT_EQ(l.m_pSharedMemory, nullptr) << "a listener started on a planted object";
    const char* why = ravelin::ChannelFailureText();
    EXPECT_TRUE(why != nullptr && std::strstr(why, path.c_str()) != nullptr)
        << (why ? why : "null");
    struct stat st;
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the link's target was written";
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the planted entry was removed";
    if (c.plant == Plant::kDirectory)
      ::rmdir(path.c_str());
    else
      ::unlink(path.c_str());
    ::unlink(outside.c_str());
  }
}

}  // namespace
}  // namespace ravelin::reliability
