// The platform layer's properties, across real processes: named regions,
// mutexes and events, their lifetime, the user's namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "platform/thread.h"
#include "ravelin/ravelin.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;
using LockResult = NamedMutex::LockResult;

// Exercises name encoding, shared regions, mutexes, events and process services from the test
// process and from children it forks. The helpers open an object by name, and a child opens the
// same name again to reach the same state. Gates order the processes: one side reaches a state and
// opens the gate, the other waits for it and then acts. A child reports through its exit code,
// with a different number for each failed step in the longer bodies, and the parent checks that
// code after the child ends. Gates must be built before the fork, so that both sides share the
// pipe.
std::string FilePath(const std::string& name) { return ObjectFilePath(name); }

// Uses lstat, so a symlink counts as a file by itself, even when its target is missing. A failed
// lstat reads as absent.
bool FileExists(const std::string& name) {
  struct stat st;
  return ::lstat(FilePath(name).c_str(), &st) == 0;
}

// Acquires a region of 4096 bytes. The locals start as null and false, so both optional outputs
// get a defined value when the acquisition fails, and a caller that passes neither can still test
// the pointer.
Object* Region(const std::string& name, bool* created = nullptr, Error* err = nullptr) {
  Object* o = nullptr;
  bool c = false;
  Error e = AcquireObject(Kind::kRegion, name, 4096, &o, &c);
  if (created) *created = c;
  if (err) *err = e;
  return o;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. Tests therefore check the pointer again. Child bodies
// call Open directly, to turn a failure into an exit code.
NamedEvent* Event(const std::string& name) {
  NamedEvent* e = nullptr;
  EXPECT_EQ(NamedEvent::Open(name, &e), Error::kNone);
  return e;
}

// Works like Event above: a failed open is recorded here, and the caller stops on the null
// pointer.
NamedMutex* Mutex(const std::string& name) {
  NamedMutex* m = nullptr;
  EXPECT_EQ(NamedMutex::Open(name, &m), Error::kNone);
  return m;
}

// A pipe to let a child tell the parent that it reached a point.
struct Gate {
  // fds[0] is the read end and fds[1] the write end. A forked child inherits both.
  int fds[2];
  Gate() { EXPECT_EQ(::pipe(fds), 0); }
  ~Gate() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The byte stays in the pipe until it is read, so opening the gate before the other side waits
  // loses nothing.
  void Open() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  // Blocks without a time limit and consumes one byte, so one Open lets one WaitOpen pass.
  bool WaitOpen() {
    char c;
    return ::read(fds[0], &c, 1) == 1;
  }
};

// ---------------------------------------------------------------------------
// Names.

struct NameCase {
  // File and line of the table row, put into the trace so that a failure points at the row and not
  // at the shared loop.
  const char* file;
  int line;
  std::string name;
  // Whether EncodeName must accept the name.
  bool ok;
  const char* encoded;  // null: not checked
};

// Decoding each accepted name back to its own bytes is what shows injectivity: two names with the
// same encoding could not both come back unchanged.
TEST(NameEncoding, MapsEveryByteStringInjectivelyIntoTheFolder) {
  // The limit applies to the encoded length. 85 slashes become 85 * 3 = 255 characters and pass,
  // 86 become 258 and fail, just as 255 plain letters pass and 256 fail. Of two leading dots only
  // the first is escaped. The name with a NUL needs its explicit length 8, or the string would end
  // at the NUL.
  const NameCase cases[] = {
      {__FILE__, __LINE__, "DebugOutput", true, "DebugOutput"},
      {__FILE__, __LINE__, "a.b-c_d", true, "a.b-c_d"},
      {__FILE__, __LINE__, ".", true, "%2E"},
      {__FILE__, __LINE__, "..", true, "%2E."},
      {__FILE__, __LINE__, "a/b", true, "a%2Fb"},
      {__FILE__, __LINE__, "a\\b", true, "a%5Cb"},
      {__FILE__, __LINE__, "with space", true, "with%20space"},
      {__FILE__, __LINE__, "100%", true, "100%25"},
      {__FILE__, __LINE__, "\xc3\xa9t\xc3\xa9", true, "%C3%A9t%C3%A9"},
      {__FILE__, __LINE__, std::string("nul\0byte", 8), true, "nul%00byte"},
      {__FILE__, __LINE__, "", false, nullptr},
      {__FILE__, __LINE__, std::string(255, 'x'), true, nullptr},
      {__FILE__, __LINE__, std::string(256, 'x'), false, nullptr},
      {__FILE__, __LINE__, std::string(86, '/'), false, nullptr},
      {__FILE__, __LINE__, std::string(85, '/'), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    std::string enc, back;
    ASSERT_EQ(EncodeName(c.name, &enc), c.ok);
    if (!c.ok) continue;
    if (c.encoded) {
      EXPECT_EQ(enc, c.encoded);
    }
    // Without a slash the result is a single path component, and without a leading dot it can be
    // neither "." nor "..".
    EXPECT_EQ(enc.find('/'), std::string::npos);
    EXPECT_NE(enc[0], '.');
    EXPECT_LE(enc.size(), kMaxEncodedName);
    ASSERT_TRUE(DecodeName(enc, &back));
    EXPECT_EQ(back, c.name);
  }
}

// Escaping the percent sign itself keeps such names apart: "a/b" becomes "a%2Fb", while the
// literal name "a%2Fb" becomes "a%252Fb".
TEST(NameEncoding, DistinctNamesNeverShareAFile) {
  // Names that a careless escape would fold together.
  const std::string names[] = {"a%2Fb", "a/b", "a%b", "a.", "a%2E", ".a", "%2Ea", "A", "a"};
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string enc;
    ASSERT_TRUE(EncodeName(n, &enc));
    // insert reports false in second when an earlier name already gave this encoding.
    EXPECT_TRUE(seen.insert(enc).second) << n << " -> " << enc;
  }
  std::string out;
  // The decoder must reject what the encoder cannot produce: here a bad hex digit, then an escape
  // for the letter A, which is written plainly, and last an escape cut short.
  EXPECT_FALSE(DecodeName("%2x", &out));
  EXPECT_FALSE(DecodeName("%41", &out)) << "non-canonical escape of a plain byte";
  EXPECT_FALSE(DecodeName("%4", &out));
}

TEST(NameEncoding, HostileNamesStayInsideTheFolder) {
  for (std::string name : {"../escape", "/etc/passwd", "..", "a/../../b"}) {
    // The suffix makes the name unique to this run, while the slashes and dots in front keep their
    // effect on an unescaped path.
    name += "-" + UniqueName("hostile");
    Error err;
    Object* o = Region(name, nullptr, &err);
    ASSERT_NE(o, nullptr) << ErrorName(err);
    EXPECT_TRUE(FileExists(name));
    struct stat st;
    // The raw name, joined to /dev/shm without encoding, must not lead to a file.
    EXPECT_NE(::lstat(("/dev/shm/" + name).c_str(), &st), 0);
  }
}

// ---------------------------------------------------------------------------
// Regions.

TEST(SharedRegion, CreateOrOpenAcrossProcessesKeepsTheBytes) {
  Watchdog dog(60s);
  const std::string name = UniqueName("region");
  bool created = false;
  Object* o = Region(name, &created);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(created);
  // Seven bytes are six letters and the terminating NUL. The child's text has the same length, so
  // it replaces this one completely and can be compared as a string.
  std::memcpy(o->payload(), "parent", 7);

  // Same process: the same object, not new.
  bool again = true;
  // Pointer equality: a second acquisition in one process hands back the same Object.
  EXPECT_EQ(Region(name, &again), o);
  EXPECT_FALSE(again);

  EXPECT_EQ(RunChild([&] {
              bool c = true;
              Object* child = Region(name, &c);
              // The child must join the region, not make it, so created has to turn from true to
              // false.
              if (child == nullptr || c) return 1;
              if (std::memcmp(child->payload(), "parent", 7) != 0) return 2;
              std::memcpy(child->payload(), "child!", 7);
              return 0;
            }),
            0);
  // The child's write is seen here, so the payload is truly shared and not a private copy made by
  // the fork.
  EXPECT_STREQ(reinterpret_cast<char*>(o->payload()), "child!");
}

TEST(SharedRegion, StateEndsWithTheLastHolderAndNoFileRemains) {
  Watchdog dog(60s);
  const std::string name = UniqueName("lifetime");
  // A child creates and fills the region and ends normally: nothing remains.
  EXPECT_EQ(RunChild([&] {
              bool c = false;
              Object* o = Region(name, &c);
              if (o == nullptr || !c) return 1;
              std::memset(o->payload(), 0xAB, 4096);
              // Checks that the file exists while the region is held. Otherwise its absence after
              // the child's end would prove nothing.
              return FileExists(name) ? 0 : 2;
            }),
            0);
  EXPECT_FALSE(FileExists(name));
  bool created = false;
  Object* o = Region(name, &created);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(created);
  // The child filled the region with 0xAB, so a zero byte shows that the old contents did not
  // survive.
  EXPECT_EQ(o->payload()[0], 0);
}

TEST(SharedRegion, LeftoverOfAKilledProcessIsReclaimedFresh) {
  Watchdog dog(60s);
  const std::string name = UniqueName("stale");
  Gate gate;
  pid_t pid = Spawn([&] {
    Object* o = Region(name);
    if (o == nullptr) return 1;
    std::memset(o->payload(), 0xCD, 4096);
    // Opened after the fill, so that the kill hits a process that already holds a region with
    // nonzero bytes.
    gate.Open();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(gate.WaitOpen());
  ::kill(pid, SIGKILL);
  // 128 plus the signal number, 137 here, shows that the child died of the kill and did not leave
  // early with code 1.
  EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);
  EXPECT_TRUE(FileExists(name)) << "a killed process cannot clean up";
  bool created = false;
  Object* o = Region(name, &created);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(created) << "nobody held it: it no longer exists as an object";
  EXPECT_EQ(o->payload()[0], 0);
  Object* again = nullptr;
  // The reclaimed region must also be found by a lookup that does not create.
  EXPECT_EQ(OpenExistingObject(Kind::kRegion, name, &again), Error::kNone);
}

TEST(SharedRegion, AKilledHolderLeavesTheObjectToTheOthersAndTheLastNormalEndRemovesIt) {
  Watchdog dog(60s);
  const std::string name = UniqueName("shared-life");
  // The order is made, joined, leave: the creator fills the region, the joiner attaches while the
  // creator still lives, and the joiner stays until the parent has looked at the file after the
  // kill.
  Gate made, joined, leave;
  pid_t creator = Spawn([&] {
    Object* o = Region(name);
    if (o == nullptr) return 1;
    std::memcpy(o->payload(), "first", 6);
    made.Open();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(made.WaitOpen());
  pid_t joiner = Spawn([&] {
    bool created = true;
    Object* o = Region(name, &created);
    // Finding the region already created and holding "first" proves that the joiner shares the
    // creator's object.
    if (o == nullptr || created || std::memcmp(o->payload(), "first", 6) != 0) return 1;
    joined.Open();
    leave.WaitOpen();
    return 0;
  });
  ASSERT_TRUE(joined.WaitOpen());
  ::kill(creator, SIGKILL);
  EXPECT_EQ(WaitChild(creator), 128 + SIGKILL);
  EXPECT_TRUE(FileExists(name)) << "a live holder remains";
  Object* live = nullptr;
  // A name nobody made stays unknown, even while a region with a similar name is live.
  EXPECT_EQ(OpenExistingObject(Kind::kRegion, name + "-absent", &live), Error::kNotFound);
  // Lets the joiner return from its body, which is the normal end that must remove the file.
  leave.Open();
  EXPECT_EQ(WaitChild(joiner), 0);
  EXPECT_FALSE(FileExists(name)) << "the last live holder ended normally";
}

TEST(SharedRegion, HeldObjectsKeepNoDescriptorOpen) {
  // One region is made before counting, so descriptors that the first use might open for good are
  // already in the baseline.
  ASSERT_NE(Region(UniqueName("fd-first")), nullptr);
  auto open_fds = [] {
    int n = 0;
    // F_GETFD fails with -1 on a closed descriptor, so each open one adds 1. Numbers from 4096 up
    // are not looked at.
    for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  const int before = open_fds();
  // The names differ, so each round acquires a new object; one descriptor kept per region would
  // raise the count by 50.
  for (int i = 0; i < 50; ++i) ASSERT_NE(Region(UniqueName("fd")), nullptr);
  EXPECT_EQ(open_fds(), before);
}

TEST(SharedRegion, OpenExistingFindsOnlyLiveObjects) {
  Object* o = nullptr;
  EXPECT_EQ(OpenExistingObject(Kind::kRegion, UniqueName("absent"), &o), Error::kNotFound);
  EXPECT_EQ(o, nullptr);
}

TEST(Namespace, ANameHeldByAnotherKindCannotBeCreated) {
  const std::string name = UniqueName("kind");
  // The event stays held by this process, so the name is taken when the region is requested.
  ASSERT_NE(Event(name), nullptr);
  Error err = Error::kNone;
  EXPECT_EQ(Region(name, nullptr, &err), nullptr);
  EXPECT_EQ(err, Error::kWrongKind);
  // Also when the event is held by another process only.
  const std::string other = UniqueName("kind2");
  Gate gate, done;
  pid_t pid = Spawn([&] {
    NamedEvent* e = nullptr;
    if (NamedEvent::Open(other, &e) != Error::kNone) return 1;
    // Opened once the event exists in the child; done then keeps the child alive until the parent
    // has tried the name.
    gate.Open();
    done.WaitOpen();
    return 0;
  });
  ASSERT_TRUE(gate.WaitOpen());
  EXPECT_EQ(Region(other, nullptr, &err), nullptr);
  EXPECT_EQ(err, Error::kWrongKind);
  done.Open();
  EXPECT_EQ(WaitChild(pid), 0);
}

TEST(Namespace, ObjectsAreOwnerOnlyAndForeignOrLinkedFilesAreRefused) {
  const std::string name = UniqueName("perm");
  ASSERT_NE(Region(name), nullptr);
  struct stat st;
  ASSERT_EQ(::stat(FilePath(name).c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(NamespacePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A symlink planted where an object would go is never followed.
  const std::string linked = UniqueName("link");
  const std::string target = "/tmp/" + UniqueName("target");
  { int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0600); ASSERT_GE(fd, 0); ::close(fd); }
  // The link sits exactly where the region's file would be created, and its target is an empty
  // file that the test owns.
  ASSERT_EQ(::symlink(target.c_str(), FilePath(linked).c_str()), 0);
  Error err = Error::kNone;
  EXPECT_EQ(Region(linked, nullptr, &err), nullptr);
  EXPECT_EQ(err, Error::kAccess);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // A region is 4096 bytes, so following the link to create one would have made the target grow.
  EXPECT_EQ(st.st_size, 0) << "the link's target was touched";
  ::unlink(FilePath(linked).c_str());
  ::unlink(target.c_str());

  // A file with loose permissions (or, for root, of another owner) is
  // refused too.
  const std::string loose = UniqueName("loose");
  { int fd = ::open(FilePath(loose).c_str(), O_CREAT | O_RDWR, 0600); ASSERT_GE(fd, 0);
    ::fchmod(fd, 0666); ::close(fd); }
  EXPECT_EQ(Region(loose, nullptr, &err), nullptr);
  EXPECT_EQ(err, Error::kAccess);
  if (::geteuid() == 0) {
    // The mode goes back to 0600 first, so that the foreign owner is the one remaining reason for
    // a refusal. Changing the owner needs root, hence the check above.
    ASSERT_EQ(::chmod(FilePath(loose).c_str(), 0600), 0);
    ASSERT_EQ(::chown(FilePath(loose).c_str(), 65534, 65534), 0);
    EXPECT_EQ(Region(loose, nullptr, &err), nullptr);
    EXPECT_EQ(err, Error::kAccess);
  }
  ::unlink(FilePath(loose).c_str());
}

TEST(Namespace, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // A folder planted under the name of user 65534's namespace, owned by
  // somebody else: that user's process must refuse it, not use it.
  const std::string folder = "/dev/shm/ravelin-65534";
  struct stat st;
  // An existing folder may be in use by that user, so the test leaves it alone and skips.
  if (::lstat(folder.c_str(), &st) == 0) GTEST_SKIP() << "user 65534 has a live namespace";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ::chmod(folder.c_str(), 0777);
  int rc = RunChild([&] {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. All this happens in a child because the test process has to stay root.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    Error err = Error::kNone;
    Object* o = Region(UniqueName("victim"), nullptr, &err);
    if (o != nullptr || err != Error::kAccess) return 1;
    // The refusal names who made the folder.
    long owner = -1;
    // owner starts at -1, so reading 0 proves that the call reported root as the folder's owner.
    if (LastFailure(&owner) != Error::kAccess || owner != 0) return 2;
    const char* why = ravelin::ChannelFailureText();
    // The public failure text must carry the same fact in words.
    if (why == nullptr || std::strstr(why, "belongs to user root (uid 0)") == nullptr) return 3;
    return 0;
  });
  ::rmdir(folder.c_str());
  // Checked after the folder is removed, so a failure does not leave it behind for the next run.
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// Mutexes.

TEST(NamedMutex, BoundedLockRunsOutWhileAnotherProcessOwnsIt) {
  Watchdog dog(60s);
  const std::string name = UniqueName("mutex");
  NamedMutex* m = Mutex(name);
  ASSERT_NE(m, nullptr);
  Gate locked, release;
  pid_t pid = Spawn([&] {
    NamedMutex* cm = nullptr;
    if (NamedMutex::Open(name, &cm) != Error::kNone) return 1;
    if (cm->Lock(NamedMutex::kInfinite) != LockResult::kAcquired) return 2;
    // Opened after the lock is taken, so the parent's bounded lock is sure to meet an owner.
    locked.Open();
    release.WaitOpen();
    cm->Unlock();
    return 0;
  });
  ASSERT_TRUE(locked.WaitOpen());
  double t0 = NowMs();
  EXPECT_EQ(m->Lock(250), LockResult::kTimedOut);
  double waited = NowMs() - t0;
  // 240 leaves 10 ms below the requested 250 for timer inaccuracy. The upper bound is loose, for a
  // loaded machine, but still tells a bounded wait from an endless one.
  EXPECT_GE(waited, 240);
  EXPECT_LT(waited, 5000);
  release.Open();
  // The child unlocks before it exits, so the result is a plain acquisition and not kOwnerDied.
  EXPECT_EQ(m->Lock(NamedMutex::kInfinite), LockResult::kAcquired);
  m->Unlock();
  EXPECT_EQ(WaitChild(pid), 0);
}

TEST(NamedMutex, AnOwnerKilledWhileHoldingItBlocksNobody) {
  Watchdog dog(60s);
  // The bounded case allows 250 ms while the kill comes after about 50, so both cases are meant to
  // end through the owner's death and not by timeout.
  for (std::int64_t timeout : {std::int64_t{250}, NamedMutex::kInfinite}) {
    SCOPED_TRACE(timeout);
    const std::string name = UniqueName("abandoned");
    NamedMutex* m = Mutex(name);
    ASSERT_NE(m, nullptr);
    Gate locked;
    pid_t pid = Spawn([&] {
      NamedMutex* cm = nullptr;
      if (NamedMutex::Open(name, &cm) != Error::kNone) return 1;
      cm->Lock(NamedMutex::kInfinite);
      locked.Open();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(locked.WaitOpen());
    // The delay gives the main thread time to block in Lock before the owner dies.
    std::thread killer([pid] {
      std::this_thread::sleep_for(50ms);
      ::kill(pid, SIGKILL);
    });
    // kOwnerDied still means that the caller now owns the mutex, which is why an Unlock follows.
    EXPECT_EQ(m->Lock(timeout), LockResult::kOwnerDied);
    killer.join();
    m->Unlock();
    EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);
    // After that ordinary unlock the death is forgotten: the next owner gets kAcquired, and at
    // once, with a timeout of 0.
    EXPECT_EQ(m->Lock(0), LockResult::kAcquired);
    m->Unlock();
  }
}

// A waiter that slept and then took the mutex owns it without the waiters
// bit when nobody else sleeps: its unlock makes no wake-up call.  With a
// second sleeper the bit stays, so that sleeper is woken.
TEST(NamedMutex, TheWaitersBitIsSetOnlyWhileSomebodySleeps) {
  Watchdog dog(60s);
  for (int sleepers : {1, 2}) {
    SCOPED_TRACE(sleepers);
    const std::string name = UniqueName("wakebit");
    NamedMutex* m = Mutex(name);
    ASSERT_NE(m, nullptr);
    Gate locked, release;
    pid_t pid = Spawn([&] {
      NamedMutex* cm = nullptr;
      if (NamedMutex::Open(name, &cm) != Error::kNone) return 1;
      cm->Lock(NamedMutex::kInfinite);
      locked.Open();
      release.WaitOpen();
      cm->Unlock();
      return 0;
    });
    ASSERT_TRUE(locked.WaitOpen());
    // Counts the threads that have owned the mutex. Its old value also tells a thread whether it
    // was the first.
    std::atomic<int> owned{0};
    std::atomic<std::uint32_t> bit_seen{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < sleepers; ++i)
      ts.emplace_back([&] {
        m->Lock(NamedMutex::kInfinite);
        // Read while this thread owns the mutex, so it shows the word that its own Unlock will act
        // on. The bits of all owners are gathered with or.
        bit_seen |= __atomic_load_n(m->word(), __ATOMIC_SEQ_CST) & NamedMutex::kWaitersBit;
        // fetch_add returns the old count, so 0 marks the first owner. It keeps the mutex for 50
        // ms, during which the other thread stays asleep.
        if (owned.fetch_add(1) == 0) std::this_thread::sleep_for(50ms);  // the other sleeps on
        m->Unlock();
      });
    // Both asleep: the waiters bit is set and the sleepers counted.
    EXPECT_TRUE(WaitUntil([&] {
      // The low 16 bits of the count word must equal the number of sleeping threads, 1 or 2. The
      // child may not release the mutex before that, or a thread could take it without having
      // slept.
      return (__atomic_load_n(m->count_word(), __ATOMIC_SEQ_CST) & 0xFFFFu) ==
             static_cast<std::uint32_t>(sleepers);
    }));
    EXPECT_NE(__atomic_load_n(m->word(), __ATOMIC_SEQ_CST) & NamedMutex::kWaitersBit, 0u);
    release.Open();
    for (auto& t : ts) t.join();
    EXPECT_EQ(owned.load(), sleepers);
    // The first owner saw the bit only when the other still slept; the last
    // one never sees it.
    if (sleepers == 1) {
      EXPECT_EQ(bit_seen.load(), 0u) << "nobody sleeps, yet the unlock would wake";
    } else {
      EXPECT_NE(bit_seen.load(), 0u) << "a sleeper would be left unwoken";
    }
    // With the child and all threads finished, the whole word is back to 0, not just the waiters
    // bit.
    EXPECT_EQ(__atomic_load_n(m->word(), __ATOMIC_SEQ_CST), 0u);
    EXPECT_EQ(WaitChild(pid), 0);
  }
}

// Mutual exclusion among threads of several processes, also with more
// threads than cores and owners that sleep inside (so that waiters fall
// asleep too).  Afterwards nobody sleeps or spins: the waiters bit is clear,
// so an unlock makes no wake-up call.
TEST(NamedMutex, SerialisesThreadsOfManyProcesses) {
  struct Case {
    // threads counts per process and iters per thread, so the final count is the product of all
    // three.
    int procs, threads, iters;
    int sleep_every;  // 0: never sleep while owning
  };
  // hardware_concurrency may return 0 when the number is unknown, so at least one core is assumed.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The first case makes 4 * 2 * 20000 = 160000 increments. In the second, (2 * cores + 3) / 4 is
  // half the cores rounded up, so four processes have at least twice as many threads as cores:
  // with 8 cores 19 / 4 = 4 threads each, 16 in all.
  for (const Case c : {Case{4, 2, 20000, 0}, Case{4, (2 * cores + 3) / 4, 4000, 64}}) {
    SCOPED_TRACE(testing::Message() << c.procs << " x " << c.threads << " threads");
    Watchdog dog(120s);
    const std::string name = UniqueName("count");
    const std::string region = UniqueName("countregion");
    Object* o = Region(region);
    ASSERT_NE(o, nullptr);
    // The parent opens the region and the mutex before it starts the children and keeps both, so
    // their final state can still be read once the children are gone.
    NamedMutex* mine = Mutex(name);
    ASSERT_NE(mine, nullptr);
    auto* counter = reinterpret_cast<std::uint32_t*>(o->payload());
    std::vector<pid_t> pids;
    for (int p = 0; p < c.procs; ++p) {
      pids.push_back(Spawn([&] {
        NamedMutex* m = nullptr;
        Object* r = Region(region);
        if (NamedMutex::Open(name, &m) != Error::kNone || r == nullptr) return 1;
        auto* cnt = reinterpret_cast<std::uint32_t*>(r->payload());
        std::vector<std::thread> ts;
        for (int t = 0; t < c.threads; ++t)
          ts.emplace_back([&] {
            for (int i = 0; i < c.iters; ++i) {
              m->Lock(NamedMutex::kInfinite);
              // A non-atomic increment: any overlap of two owners loses counts.
              std::uint32_t v = *static_cast<volatile std::uint32_t*>(cnt);
              // The sleep lies between the read and the write, which widens the window in which a
              // second owner would lose a count. With 4000 rounds and 64, each thread sleeps 63
              // times, at rounds 0, 64 and so on to 3968.
              if (c.sleep_every != 0 && i % c.sleep_every == 0) std::this_thread::sleep_for(50us);
              *static_cast<volatile std::uint32_t*>(cnt) = v + 1;
              m->Unlock();
            }
          });
        for (auto& t : ts) t.join();
        return 0;
      }));
    }
    // The limit of 100 s lies below the watchdog's 120.
    for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid, 100s), 0);
    EXPECT_EQ(*counter, static_cast<std::uint32_t>(c.procs * c.threads * c.iters));
    // Both words must be 0 once all children have left: nobody owns the mutex and no waiter is
    // still counted.
    EXPECT_EQ(__atomic_load_n(mine->word(), __ATOMIC_SEQ_CST), 0u);
    EXPECT_EQ(__atomic_load_n(mine->count_word(), __ATOMIC_SEQ_CST), 0u);
    EXPECT_EQ(mine->Lock(0), LockResult::kAcquired);
    EXPECT_EQ(__atomic_load_n(mine->word(), __ATOMIC_SEQ_CST) & NamedMutex::kWaitersBit, 0u)
        << "an uncontended owner would make a wake-up call";
    mine->Unlock();
  }
}

// ---------------------------------------------------------------------------
// Events.

TEST(NamedEvent, SignalStaysPendingForOneWaitAndIsNotCounted) {
  const std::string name = UniqueName("event");
  NamedEvent* e = Event(name);
  ASSERT_NE(e, nullptr);
  // The hold keeps the signals pending between the calls below.
  EventHold hold(*e);
  e->Signal();
  e->Signal();
  EXPECT_TRUE(e->Wait(0));
  EXPECT_FALSE(e->Wait(0)) << "two signals are one";
  double t0 = NowMs();
  EXPECT_FALSE(e->Wait(100));
  // The empty wait must use up its time; 10 ms are allowed for timer inaccuracy.
  EXPECT_GE(NowMs() - t0, 90);
}

TEST(NamedEvent, ASignalLivesOnlyWhileSomePartyHoldsTheEvent) {
  Watchdog dog(60s);
  const std::string name = UniqueName("lifetime-event");
  NamedEvent* e = Event(name);
  ASSERT_NE(e, nullptr);
  // Nobody holds it: the signaller's signal ends with its operation.
  e->Signal();
  {
    EventHold hold(*e);
    // A zero timeout asks whether a signal is pending without sleeping.
    EXPECT_FALSE(e->Wait(0));
  }
  // Signalled while held, then the last holder lets go: gone too.
  {
    EventHold hold(*e);
    e->Signal();
  }
  {
    EventHold hold(*e);
    EXPECT_FALSE(e->Wait(0));
  }
  // Held by another process: another process's signal stays pending for it.
  Gate holding;
  pid_t pid = Spawn([&] {
    NamedEvent* ce = nullptr;
    if (NamedEvent::Open(name, &ce) != Error::kNone) return 1;
    EventHold hold(*ce);
    // Tells the parent that the hold exists. From here on its signal is kept, whether or not the
    // child has reached Wait.
    holding.Open();
    return ce->Wait(20000) ? 0 : 2;
  });
  ASSERT_TRUE(holding.WaitOpen());
  e->Signal();
  EXPECT_EQ(WaitChild(pid), 0);
}

TEST(NamedEvent, OneSignalReleasesOneWaiterOfManyProcesses) {
  Watchdog dog(60s);
  const std::string name = UniqueName("onewaiter");
  const std::string region = UniqueName("onewaiter-r");
  NamedEvent* e = Event(name);
  Object* o = Region(region);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(o, nullptr);
  auto* released = reinterpret_cast<std::uint32_t*>(o->payload());
  // The second word of the region counts waiters that are ready, the first those that a signal
  // released. Atomic operations are needed because several processes add to them.
  auto* ready = released + 1;
  constexpr int kWaiters = 3;
  pid_t pids[kWaiters];
  for (auto& pid : pids)
    pid = Spawn([&] {
      NamedEvent* ce = nullptr;
      Object* r = Region(region);
      if (NamedEvent::Open(name, &ce) != Error::kNone || r == nullptr) return 1;
      auto* rel = reinterpret_cast<std::uint32_t*>(r->payload());
      EventHold hold(*ce);
      // Raised after the hold but before the wait, so a full count says that the waiters are about
      // to sleep, not that they do.
      __atomic_fetch_add(rel + 1, 1u, __ATOMIC_SEQ_CST);
      if (ce->Wait(20000)) __atomic_fetch_add(rel, 1u, __ATOMIC_SEQ_CST);
      return 0;
    });
  ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(ready, __ATOMIC_SEQ_CST) == kWaiters; }));
  ASSERT_TRUE(WaitUntil([&] { return e->has_waiters(); }));
  // Gives the remaining children time to get from their ready count into Wait.
  std::this_thread::sleep_for(50ms);
  EventHold hold(*e);
  e->Signal();
  ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(released, __ATOMIC_SEQ_CST) == 1; }));
  // One release has been seen; this pause gives a wrongly woken second waiter time to raise the
  // count to 2.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(__atomic_load_n(released, __ATOMIC_SEQ_CST), 1u);
  // Two more signals bring the count to 2 and then 3. Each round waits for its release, since a
  // second signal sent while the first is pending would be merged with it.
  for (int i = 1; i < kWaiters; ++i) {
    e->Signal();
    ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(released, __ATOMIC_SEQ_CST) == i + 1u; }));
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid), 0);
}

TEST(NamedEvent, WaitAnyPrefersTheLowerIndexAndWakesAcrossProcesses) {
  Watchdog dog(60s);
  const std::string n0 = UniqueName("any0"), n1 = UniqueName("any1");
  NamedEvent* e0 = Event(n0);
  NamedEvent* e1 = Event(n1);
  ASSERT_TRUE(e0 && e1);
  EventHold h0(*e0), h1(*e1);
  // The higher index is signalled first, so the result 0 below comes from the index and not from
  // the order of the signals.
  e1->Signal();
  e0->Signal();
  EXPECT_EQ(NamedEvent::WaitAny(*e0, *e1, 0), 0);
  // The first call used up e0's signal and left e1's pending, so this one returns 1. The next
  // finds neither and returns -1 after its 50 ms.
  EXPECT_EQ(NamedEvent::WaitAny(*e0, *e1, 0), 1);
  EXPECT_EQ(NamedEvent::WaitAny(*e0, *e1, 50), -1);
  for (const std::string& which : {n1, n0}) {
    pid_t pid = Spawn([&] {
      // Gives the parent time to fall asleep in WaitAny. If the signal comes earlier, the parent's
      // holds keep it pending.
      std::this_thread::sleep_for(50ms);
      NamedEvent* ce = nullptr;
      if (NamedEvent::Open(which, &ce) != Error::kNone) return 1;
      ce->Signal();
      return 0;
    });
    // The loop signals n1 and then n0, so a wake-up through either event is tried and must give
    // that event's index.
    EXPECT_EQ(NamedEvent::WaitAny(*e0, *e1, 20000), which == n0 ? 0 : 1);
    EXPECT_EQ(WaitChild(pid), 0);
  }
}

// ---------------------------------------------------------------------------
// Threads, clock, ids.

TEST(ProcessServices, ThreadsClockAndIds) {
  std::atomic<std::uint32_t> tid{0};
  ASSERT_EQ(StartThread([](void* p) { static_cast<std::atomic<std::uint32_t>*>(p)->store(ThreadId()); },
                        &tid),
            Error::kNone);
  // tid is a local that the new thread writes through a pointer, so the test waits for the store
  // before going on.
  ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_NE(tid.load(), ThreadId());
  EXPECT_EQ(ProcessId(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(ThreadId(), static_cast<std::uint32_t>(::gettid()));
  // Captured before the fork: the child must report its own ids, not values remembered from the
  // parent.
  std::uint32_t parent_tid = ThreadId();
  EXPECT_EQ(RunChild([&] {
              bool ok = ProcessId() == static_cast<std::uint32_t>(::getpid()) &&
                        ThreadId() == static_cast<std::uint32_t>(::gettid()) &&
                        ThreadId() != parent_tid;
              return ok ? 0 : 1;
            }),
            0);
  std::int64_t a = Counter();
  std::this_thread::sleep_for(10ms);
  std::int64_t b = Counter();
  // Sleeping for 10 ms must advance the counter by at least 9 ms. At 1000000000 ticks per second
  // that is 9000000 ticks.
  EXPECT_GE(b - a, 9 * CounterFrequency() / 1000);
  EXPECT_EQ(CounterFrequency(), 1000000000);
}

}  // namespace
}  // namespace ravelin::platform
