// The object store's opens: the set-up of the process's folders and slot,
// the opens and creations of named objects through the process's cache,
// their typed views and families, and the process's token
// (object_store.h).  Letting go at exit is object_release.cpp's, the child
// of a fork object_fork.cpp's.
#include "platform/object_store.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/failure.h"
#include "platform/fork.h"
#include "platform/object_file.h"
#include "platform/object_store_state.h"
#include "platform/owned.h"
#include "platform/process_lock.h"
#include "platform/shared_atomic.h"
#include "platform/sys.h"
#include "platform/user_dir.h"

namespace ravelin::platform {

namespace store {
namespace {

// How long a set-up that could not get the namespace lock keeps failing at
// once before it waits for the lock again.
constexpr std::int64_t kInitRetryNs = 1000000000;

Error SetUp(Store& s) {
  UserDirs dirs;
  long owner = -1;
  Error e = OpenUserDirsAndLock(&dirs, &owner);
  if (e != Error::kNone) {
    internal::NoteFolderOwner(owner);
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

}  // namespace

// A set-up whose wait for the namespace lock ran out (a process of the user
// is stopped inside an open) is not tried again for a while: every call in
// between fails at once instead of waiting again.
Error EnsureInit(Store& s) {
  if (s.inited) return Error::kNone;
  if (!internal::ForkHandlingInstalled()) return Error::kSystem;
  if (s.timed_out_at != 0 && sys::MonotonicNanos() - s.timed_out_at < kInitRetryNs)
    return Error::kTimedOut;
  Error e = SetUp(s);
  s.timed_out_at = e == Error::kTimedOut ? sys::MonotonicNanos() : 0;
  return e;
}

}  // namespace store

namespace {

using store::Fields;
using store::Store;

// Opens (or creates) the object's file and makes the Object that keeps its
// mapping.  Called with s.lock and the namespace lock held.
Error OpenFile(Store& s, Kind kind, const std::string& enc, std::uint32_t payload_size, bool create,
               Object** out, bool* created) {
  Mapping map;
  struct stat st;
  bool fresh = false;
  Error e = OpenObjectFile(s.dirs, s.table, kind, enc, payload_size, create, &map, &st, &fresh);
  if (e != Error::kNone) return e;
  Object* o = Fields::New();
  if (o == nullptr) {
    RemoveHolder(reinterpret_cast<ObjectFileHeader*>(map.data()), s.table.token());
    return Error::kNoMemory;
  }
  const std::size_t map_size = map.size();
  Fields::Set(o, kind, map.release(), map_size, enc);
  Fields::held(o) = true;
  Fields::dev(o) = st.st_dev;
  Fields::ino(o) = st.st_ino;
  *out = o;
  if (created) *created = fresh;
  return Error::kNone;
}

Error Acquire(Kind kind, std::string_view name, std::uint32_t payload_size, bool create,
              Object** out, bool* created) {
  *out = nullptr;
  if (created) *created = false;
  std::string enc;
  if (!EncodeName(name, &enc)) return Error::kInvalidName;
  if (payload_size > kMaxPayload) return Error::kInvalidName;
  Store& s = store::TheStore();
  auto found = [&](Object* o) {
    if (o->kind() != kind) return Error::kWrongKind;
    if (payload_size != 0 && o->header()->payload_size != payload_size) return Error::kCorrupt;
    if (!Fields::held(o)) return Error::kNotFound;  // released at exit
    *out = o;
    return Error::kNone;
  };
  // Without a token this may be a forked child: what it finds is inherited,
  // and it holds that only once its set-up has recorded it as a holder.
  if (store::g_token.load(std::memory_order_acquire) != 0)
    if (Object* o = store::Find(s, enc)) return found(o);
  std::lock_guard<ProcessLock> guard(s.lock);
  // A failed set-up leaves the inherited objects usable as memory.
  if (s.forked) (void)store::EnsureInit(s);
  if (Object* o = store::Find(s, enc)) return found(o);
  Error e = store::EnsureInit(s);
  if (e != Error::kNone) return e;
  NamespaceLock lock(s.dirs.folder.get());
  if (!lock.ok()) return lock.result();
  Object* o = nullptr;
  if ((e = OpenFile(s, kind, enc, payload_size, create, &o, created)) != Error::kNone) {
    internal::NoteObjectFailure(kind, name, s.dirs.objects.get());
    return e;
  }
  store::Insert(s, o);
  *out = o;
  return Error::kNone;
}

}  // namespace

Error AcquireObject(Kind kind, std::string_view name, std::uint32_t payload_size, Object** out,
                    bool* created) {
  internal::NoteFolderOwner(-1);
  internal::ClearFailureDetail();
  return internal::NoteResult(Acquire(kind, name, payload_size, true, out, created));
}

Error OpenExistingObject(Kind kind, std::string_view name, Object** out) {
  internal::NoteFolderOwner(-1);
  internal::ClearFailureDetail();
  return internal::NoteResult(Acquire(kind, name, 0, false, out, nullptr));
}

Error OpenObjectView(Kind kind, std::string_view name, void* (*make)(Object*), void** out) {
  *out = nullptr;
  Object* o;
  const Error e = AcquireObject(kind, name, 0, &o, nullptr);
  if (e != Error::kNone) return e;
  void* view = LoadAcquire(&Fields::view(o));
  if (view == nullptr) {
    void* made = make(o);
    if (made == nullptr) return Error::kNoMemory;
    // A view that loses the race stays unused: one small allocation, once.
    if (CompareExchangeAcqRel(&Fields::view(o), &view, made)) view = made;
  }
  *out = view;
  return Error::kNone;
}

void SetObjectFamily(Object* o, std::string_view prefix) {
  std::string enc;
  if (!EncodeName(prefix, &enc)) return;
  std::lock_guard<ProcessLock> guard(store::TheStore().lock);
  if (Fields::family(o).empty()) Fields::family(o) = std::move(enc);
}

std::uint32_t ProcessToken() {
  // Acquire: the token is published after the process table it names.
  const std::uint32_t t = store::g_token.load(std::memory_order_acquire);
  if (t != 0) return t;
  Store& s = store::TheStore();
  std::lock_guard<ProcessLock> guard(s.lock);
  (void)store::EnsureInit(s);  // a failed set-up leaves the token 0
  return store::g_token.load(std::memory_order_acquire);
}

bool TokenAlive(std::uint32_t token) { return store::TheStore().table.Alive(token); }

namespace internal {

std::uint32_t ClaimedToken() { return store::g_token.load(std::memory_order_relaxed); }

}  // namespace internal

}  // namespace ravelin::platform
