#include "platform/object_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/failure.h"
#include "platform/fork.h"
#include "platform/ids.h"
#include "platform/owned.h"
#include "platform/process_table.h"
#include "platform/shared_atomic.h"
#include "platform/sys.h"

namespace ravelin::platform {

// Lets the store's functions reach Object's private members.
class ObjectStoreAccess {
 public:
  static Object* New() { return new (std::nothrow) Object(); }
  static std::atomic<bool>& held(Object* o) { return o->held_; }
  static void*& view(Object* o) { return o->view_; }
  static std::uint64_t& dev(Object* o) { return o->dev_; }
  static std::uint64_t& ino(Object* o) { return o->ino_; }
  static Object*& next(Object* o) { return o->next_; }
  static std::string& family(Object* o) { return o->family_; }
  static void Set(Object* o, Kind kind, void* base, std::size_t map_size, std::string enc) {
    o->kind_ = kind;
    o->header_ = static_cast<ObjectFileHeader*>(base);
    o->payload_ = static_cast<unsigned char*>(base) + kPayloadOffset;
    o->payload_capacity_ = map_size - kPayloadOffset;
    o->encoded_ = std::move(enc);
  }
};

namespace {

using A = ObjectStoreAccess;

// The first layout's process table, in the user's folder itself.
constexpr char kFirstLayoutTable[] = ".procs";
constexpr std::size_t kBuckets = 4096;
// How long a set-up that could not get the namespace lock keeps failing at
// once before it waits for the lock again.
constexpr std::int64_t kInitRetryNs = 1000000000;

// Serialises the opens and closes of this process.  A plain word rather than
// a mutex: it is held across the namespace lock's bounded wait, so the child
// of a fork may inherit it taken by a thread that does not exist there, and
// its fork handler simply clears it.
// The word: 0 free, 1 taken, 2 taken with sleepers; sleeps on a futex, so
// that nothing of a runtime's own (a waiter table) is involved either.
class ProcessLock {
 public:
  constexpr ProcessLock() = default;
  void lock() {
    std::uint32_t v = 0;
    if (CompareExchangeAcquire(&word_, &v, 1u)) return;
    if (v != 2) v = ExchangeAcquire(&word_, 2u);
    while (v != 0) {
      sys::FutexWait(&word_, 2, -1);
      v = ExchangeAcquire(&word_, 2u);
    }
  }
  void unlock() {
    if (ExchangeRelease(&word_, 0u) == 2) sys::FutexWake(&word_, 1);
  }
  void Reset() { StoreRelaxed(&word_, 0u); }

 private:
  std::uint32_t word_ = 0;
};

// The objects of the process, by encoded name: chains that only ever grow,
// under the lock, by one release store each, so that lookups take no lock
// and a forked child finds them whole whatever a parent thread was doing.
struct Store {
  ProcessLock lock;
  bool inited = false;  // folders open, slot claimed
  bool forked = false;  // a fork child that has not recorded itself as holder yet
  std::int64_t timed_out_at = 0;  // when the last set-up's lock wait ran out
  UserDirs dirs;
  ProcessTable table;
  std::atomic<Object*> buckets[kBuckets];
};

// Never destroyed: threads may still use objects while the process exits,
// and the exit clean-up runs after the destructors of static objects.
union StoreHolder {
  constexpr StoreHolder() : store() {}
  ~StoreHolder() {}
  Store store;
};
constinit StoreHolder g_holder;
Store& S() { return g_holder.store; }

constinit std::atomic<std::uint32_t> g_token{0};

// This thread's last failure, for LastFailure.
thread_local Error t_last_failure = Error::kNone;
thread_local long t_folder_owner = -1;

std::size_t BucketOf(std::string_view enc) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : enc) h = (h ^ c) * 1099511628211ull;
  return static_cast<std::size_t>(h) & (kBuckets - 1);
}

Object* Find(Store& s, std::string_view enc) {
  for (Object* o = s.buckets[BucketOf(enc)].load(std::memory_order_acquire); o != nullptr;
       o = A::next(o))
    if (o->encoded_name() == enc) return o;
  return nullptr;
}

// Called with s.lock held.
void Insert(Store& s, Object* o) {
  std::atomic<Object*>& head = s.buckets[BucketOf(o->encoded_name())];
  A::next(o) = head.load(std::memory_order_relaxed);
  head.store(o, std::memory_order_release);
}

template <class F>
void ForEachObject(Store& s, F fn) {
  for (auto& head : s.buckets)
    for (Object* o = head.load(std::memory_order_acquire); o != nullptr; o = A::next(o)) fn(o);
}

// Opens (or creates) the object's file and makes the Object that keeps its
// mapping.  Called with s.lock and the namespace lock held.
Error OpenFile(Store& s, Kind kind, const std::string& enc, std::uint32_t payload_size,
               bool create, Object** out, bool* created) {
  Mapping map;
  struct stat st;
  bool fresh = false;
  Error e = OpenObjectFile(s.dirs, s.table, kind, enc, payload_size, create, &map, &st, &fresh);
  if (e != Error::kNone) return e;
  Object* o = A::New();
  if (o == nullptr) {
    RemoveHolder(reinterpret_cast<ObjectFileHeader*>(map.data()), s.table.token());
    return Error::kNoMemory;
  }
  const std::size_t map_size = map.size();
  A::Set(o, kind, map.release(), map_size, enc);
  A::held(o) = true;
  A::dev(o) = st.st_dev;
  A::ino(o) = st.st_ino;
  *out = o;
  if (created) *created = fresh;
  return Error::kNone;
}

// Whether the file at the object's name is still the object's own, and
// whether it is still whole.  A file that somebody cut is not touched
// again through its mapping: that would fault.
bool SameFileAtItsName(Store& s, Object* o, struct stat* st) {
  return sys::FstatAt(s.dirs.objects.get(), o->encoded_name().c_str(), st) == Error::kNone &&
         st->st_ino == A::ino(o) && st->st_dev == A::dev(o);
}
bool SameFileAtItsName(Store& s, Object* o) {
  struct stat st;
  return SameFileAtItsName(s, o, &st);
}
bool StillAtItsName(Store& s, Object* o) {
  struct stat st;
  return SameFileAtItsName(s, o, &st) &&
         static_cast<std::size_t>(st.st_size) >= kPayloadOffset + o->payload_capacity();
}

// In a forked child, at its first call: records the child as a holder of
// everything it inherited that still exists.  Called under the namespace
// lock, right after the child claimed its slot.
void HoldInherited(Store& s) {
  ForEachObject(s, [&](Object* o) {
    if (!A::held(o)) return;
    A::held(o) = StillAtItsName(s, o) && AddHolder(o->header(), s.table.token(), s.table) == Error::kNone;
  });
}

Error SetUp(Store& s);

// Called with s.lock held.  A set-up whose wait for the namespace lock ran
// out (a process of the user is stopped inside an open) is not tried again
// for a while: every call in between fails at once instead of waiting
// again.
Error EnsureInit(Store& s) {
  if (s.inited) return Error::kNone;
  if (!internal::ForkHandlingInstalled()) return Error::kSystem;
  if (s.timed_out_at != 0 && sys::MonotonicNanos() - s.timed_out_at < kInitRetryNs)
    return Error::kTimedOut;
  Error e = SetUp(s);
  s.timed_out_at = e == Error::kTimedOut ? sys::MonotonicNanos() : 0;
  return e;
}

Error SetUp(Store& s) {
  UserDirs dirs;
  long owner = -1;
  Error e = OpenUserDirsLocked(&dirs, &owner);  // returns with the namespace lock held
  if (e != Error::kNone) {
    t_folder_owner = owner;
    return e;
  }
  // The slot is claimed before anybody can find the folder empty of live
  // processes and remove it.
  e = s.table.OpenAndClaim(dirs.objects.get());
  s.dirs = std::move(dirs);
  if (e == Error::kNone && s.forked) {
    HoldInherited(s);
    s.forked = false;
    // Our own records keep what we inherited from now on.
    s.table.DropInheritedHolds();
  }
  UnlockNamespace(s.dirs.folder.get());
  if (e != Error::kNone) {
    s.dirs = UserDirs{};
    return e;
  }
  g_token.store(s.table.token(), std::memory_order_release);
  s.inited = true;
  return Error::kNone;
}

Error Acquire(Kind kind, std::string_view name, std::uint32_t payload_size, bool create,
              Object** out, bool* created) {
  *out = nullptr;
  if (created) *created = false;
  std::string enc;
  if (!EncodeName(name, &enc)) return Error::kInvalidName;
  if (payload_size > kMaxPayload) return Error::kInvalidName;
  Store& s = S();
  auto found = [&](Object* o) {
    if (o->kind() != kind) return Error::kWrongKind;
    if (payload_size != 0 && o->header()->payload_size != payload_size) return Error::kCorrupt;
    if (!A::held(o)) return Error::kNotFound;  // released at exit
    *out = o;
    return Error::kNone;
  };
  // Without a token this may be a forked child: what it finds is inherited,
  // and it holds that only once its set-up has recorded it as a holder.
  if (g_token.load(std::memory_order_acquire) != 0)
    if (Object* o = Find(s, enc)) return found(o);
  std::lock_guard<ProcessLock> guard(s.lock);
  if (s.forked) (void)EnsureInit(s);  // a failed set-up leaves the inherited objects usable as memory
  if (Object* o = Find(s, enc)) return found(o);
  Error e = EnsureInit(s);
  if (e != Error::kNone) return e;
  NamespaceLock lock(s.dirs.folder.get());
  if (!lock.ok()) return lock.result();
  Object* o = nullptr;
  if ((e = OpenFile(s, kind, enc, payload_size, create, &o, created)) != Error::kNone) {
    internal::NoteObjectFailure(kind, name, s.dirs.objects.get());
    return e;
  }
  Insert(s, o);
  *out = o;
  return Error::kNone;
}

Error Noted(Error e) {
  t_last_failure = e;
  return e;
}

// Removes the files of the layout folder that `wanted` picks by name and no
// live process holds.  The names are gathered first: removing while the
// folder is read could skip entries.  Called under the namespace lock.
template <typename Wanted>
void RemoveUnheldWhere(Store& s, Wanted wanted) {
  const int dir = s.dirs.objects.get();
  std::vector<std::string> names;
  ForEachEntry(dir, [&](const char* name) {
    if (wanted(std::string_view(name))) {
      try {
        names.emplace_back(name);
      } catch (...) {
      }
    }
    return true;
  });
  for (const auto& n : names) RemoveIfUnheld(dir, n.c_str(), s.table);
}

// The last live process of the user is leaving: every object file left is
// the leftover of processes that died.  Removes them, the table and the
// folders, as far as nothing else (a process of the first layout) is in
// them.  Called under the namespace lock.
void RemoveNamespace(Store& s) {
  const int dir = s.dirs.objects.get();
  RemoveUnheldWhere(s, [](std::string_view name) { return name[0] != '.'; });
  sys::UnlinkAt(dir, kProcessTableName, 0);
  const int folder = s.dirs.folder.get();
  sys::UnlinkAt(folder, kLayoutFolder, AT_REMOVEDIR);
  // The first layout's table, when no process of that layout lives either.
  UniqueFd table;
  struct stat st;
  bool held = true;
  if (OpenOwnFileForReading(folder, kFirstLayoutTable, &table, &st) == Error::kNone &&
      sys::OfdHeldByOthers(table.get(), kSlotLockBase, kSlots, &held) == Error::kNone && !held)
    sys::UnlinkAt(folder, kFirstLayoutTable, 0);
  sys::UnlinkAt(AT_FDCWD, NamespacePath().c_str(), AT_REMOVEDIR);  // fails unless empty
}

// Removes the unheld files whose names begin with one of the families'
// prefixes.  A process may hold thousands of families: the prefixes are
// looked up by length in a set, not compared one by one.  Called under the
// namespace lock.
void RemoveStaleFamilies(Store& s, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return;
  std::unordered_set<std::string_view> set;
  std::vector<std::size_t> lengths;
  try {
    for (const auto& p : prefixes) {
      set.insert(p);
      bool known = false;
      for (std::size_t l : lengths) known = known || l == p.size();
      if (!known) lengths.push_back(p.size());
    }
  } catch (...) {
    return;
  }
  RemoveUnheldWhere(s, [&](std::string_view n) {
    for (std::size_t l : lengths)
      if (n.size() > l && set.count(n.substr(0, l)) != 0) return true;
    return false;
  });
}

__attribute__((destructor)) void ReleaseAtExit() { ReleaseProcessObjects(); }

}  // namespace

Error AcquireObject(Kind kind, std::string_view name, std::uint32_t payload_size, Object** out,
                    bool* created) {
  t_folder_owner = -1;
  internal::ClearFailureDetail();
  return Noted(Acquire(kind, name, payload_size, true, out, created));
}

Error OpenExistingObject(Kind kind, std::string_view name, Object** out) {
  t_folder_owner = -1;
  internal::ClearFailureDetail();
  return Noted(Acquire(kind, name, 0, false, out, nullptr));
}

Error OpenObjectView(Kind kind, std::string_view name, void* (*make)(Object*), void** out) {
  *out = nullptr;
  Object* o;
  const Error e = AcquireObject(kind, name, 0, &o, nullptr);
  if (e != Error::kNone) return e;
  void* view = LoadAcquire(&A::view(o));
  if (view == nullptr) {
    void* made = make(o);
    if (made == nullptr) return Error::kNoMemory;
    // A view that loses the race stays unused: one small allocation, once.
    if (CompareExchangeAcqRel(&A::view(o), &view, made))
      view = made;
  }
  *out = view;
  return Error::kNone;
}

void SetObjectFamily(Object* o, std::string_view prefix) {
  std::string enc;
  if (!EncodeName(prefix, &enc)) return;
  std::lock_guard<ProcessLock> guard(S().lock);
  if (A::family(o).empty()) A::family(o) = std::move(enc);
}

std::uint32_t ProcessToken() {
  // Acquire: the token is published after the process table it names.
  const std::uint32_t t = g_token.load(std::memory_order_acquire);
  if (t != 0) return t;
  Store& s = S();
  std::lock_guard<ProcessLock> guard(s.lock);
  EnsureInit(s);
  return g_token.load(std::memory_order_acquire);
}

bool TokenAlive(std::uint32_t token) { return S().table.Alive(token); }

Error TakeObjectLock(Object* o, unsigned index, ObjectLock* out) {
  *out = ObjectLock{};
  if (index >= kObjectLocks) return Error::kInvalidName;
  const std::uint32_t me = ProcessToken();
  if (me == 0) return Error::kSystem;
  ObjectFileHeader* h = o->header();
  std::uint32_t* word = &h->locks[index];
  std::uint32_t cur = LoadAcquire(word);
  for (;;) {
    if (cur != 0 && TokenAlive(cur)) {
      internal::NoteRoleHeld(o, index, cur);
      return internal::NoteFailure(Error::kBusy);
    }
    if (CompareExchangeSeqCst(word, &cur, me)) break;
  }
  // Who took it, for a refused party's message (see ObjectFileHeader).
  StoreSeqCst(&h->lock_pids[index], ProcessId());
  StoreSeqCst(&h->lock_pid_tokens[index], me);
  *out = ObjectLock{o, index, me};
  return Error::kNone;
}

void ReleaseObjectLock(ObjectLock* lock) {
  if (lock->object != nullptr && lock->token == g_token.load(std::memory_order_relaxed)) {
    std::uint32_t expected = lock->token;
    CompareExchangeRelease(&lock->object->header()->locks[lock->index], &expected, 0u);
  }
  *lock = ObjectLock{};
}

bool ObjectLockAlive(Object* o, unsigned index) {
  if (index >= kObjectLocks) return false;
  const std::uint32_t cur = LoadAcquire(&o->header()->locks[index]);
  return cur != 0 && TokenAlive(cur);
}

void ReleaseProcessObjects() {
  Store& s = S();
  std::lock_guard<ProcessLock> guard(s.lock);
  // A forked child that never called in still carries what an ancestor
  // held, which may have ended meanwhile: it records itself first, so that
  // the last of them to leave removes the files.
  if (!s.inited && (!s.forked || !s.table.CarriesInheritedHolds() || EnsureInit(s) != Error::kNone))
    return;
  const std::uint32_t me = s.table.token();
  NamespaceLock lock(s.dirs.folder.get());
  if (!lock.ok()) {
    // Without the lock no file may be removed: the records of our holds
    // die with us, and the files go to their next openers.
    ForEachObject(s, [&](Object* o) { A::held(o) = false; });
    return;
  }
  if (s.table.LetGoOfHolds()) {
    // A forked descendant maps what we held and has not recorded itself
    // yet: our records keep every file for it until its first call.
    ForEachObject(s, [&](Object* o) { A::held(o) = false; });
    return;
  }
  std::vector<std::string> families;
  ForEachObject(s, [&](Object* o) {
    if (!A::held(o)) return;
    A::held(o) = false;
    if (!A::family(o).empty()) {
      try {
        families.push_back(A::family(o));
      } catch (...) {
      }
    }
    if (!StillAtItsName(s, o)) {
      // Somebody cut our file: its mapping is not touched again, but its
      // name goes with the last holder, as a whole file's would.
      if (SameFileAtItsName(s, o))
        RemoveIfUnheld(s.dirs.objects.get(), o->encoded_name().c_str(), s.table, me);
      return;
    }
    RemoveHolder(o->header(), me);
    if (!AnyLiveHolder(*o->header(), me, s.table))
      sys::UnlinkAt(s.dirs.objects.get(), o->encoded_name().c_str(), 0);
  });
  // The last process removes the whole namespace, which covers the families.
  if (s.table.OthersAlive())
    RemoveStaleFamilies(s, families);
  else
    RemoveNamespace(s);
}

Error LastFailure(long* folder_owner) {
  if (folder_owner != nullptr) *folder_owner = t_folder_owner;
  return t_last_failure;
}

namespace internal {

// The child of a fork shares its parent's open file descriptions, and with
// them the parent's namespace lock and slot: it closes its references and
// forgets its token, keeping the objects as memory.  Its first call that
// needs the store opens everything anew and records it as a holder.
void ObjectStoreAfterForkInChild() {
  Store& s = S();
  s.lock.Reset();
  if (s.inited) s.forked = true;
  s.inited = false;
  s.timed_out_at = 0;
  s.dirs = UserDirs{};
  s.table.ForgetAfterFork();
  g_token.store(0, std::memory_order_relaxed);
}

Error NoteFailure(Error e, long folder_owner) {
  t_last_failure = e;
  t_folder_owner = folder_owner;
  return e;
}

}  // namespace internal

}  // namespace ravelin::platform
