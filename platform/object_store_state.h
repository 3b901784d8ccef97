// The object store's state in this process, for the units that make up the
// store and for them alone: object_store.cpp (set-up, opens, views,
// tokens), object_release.cpp (letting go at exit, and the clean-ups),
// object_fork.cpp (the child of a fork) and object_store_state.cpp (the
// state itself and its cache of objects).
//
// The cache holds the objects of the process by encoded name: chains that
// only ever grow, under the store's ProcessLock, by one release store each,
// so that lookups take no lock and a forked child finds them whole whatever
// a parent thread was doing.  The state is never destroyed: threads may
// still use objects while the process exits, and the exit clean-up runs
// after the destructors of static objects.
#ifndef RAVELIN_PLATFORM_OBJECT_STORE_STATE_H
#define RAVELIN_PLATFORM_OBJECT_STORE_STATE_H

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/object_file.h"
#include "platform/object_store.h"
#include "platform/process_lock.h"
#include "platform/process_table.h"
#include "platform/user_dir.h"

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

namespace store {

// An Object's private members, as the store's units reach them.
using Fields = ObjectStoreAccess;

inline constexpr std::size_t kBuckets = 4096;

struct Store {
  ProcessLock lock;               // serialises the opens and closes of this process
  bool inited = false;            // folders open, slot claimed
  bool forked = false;            // a fork child that has not recorded itself as holder yet
  std::int64_t timed_out_at = 0;  // when the last set-up's lock wait ran out
  UserDirs dirs;
  ProcessTable table;
  std::atomic<Object*> buckets[kBuckets];
};

// The process's one store.
Store& TheStore();

// This process's token once its set-up has published it (after the process
// table it names), 0 before and in a forked child until its first call.
extern constinit std::atomic<std::uint32_t> g_token;

// The cached object of encoded name `enc`, or null.  Takes no lock.
Object* Find(Store& s, std::string_view enc);
// Adds `o` to the cache.  Called with s.lock held.
void Insert(Store& s, Object* o);
// Calls fn(o) for every cached object.
template <class F>
void ForEachObject(Store& s, F fn) {
  for (auto& head : s.buckets)
    for (Object* o = head.load(std::memory_order_acquire); o != nullptr; o = Fields::next(o)) fn(o);
}

// Whether the file at the object's name is still the object's own (*st: its
// status), and whether it is still whole.  A file that somebody cut is not
// touched again through its mapping: that would fault.
bool SameFileAtItsName(Store& s, Object* o, struct stat* st);
bool SameFileAtItsName(Store& s, Object* o);
bool StillAtItsName(Store& s, Object* o);

// Opens the folders and claims a slot unless that is done (a set-up whose
// lock wait ran out is not tried again for a while).  Called with s.lock
// held.  object_store.cpp.
Error EnsureInit(Store& s);

// In a forked child, at its first call: records the child as a holder of
// everything it inherited that still exists.  Called under the namespace
// lock, right after the child claimed its slot.  object_fork.cpp.
void HoldInherited(Store& s);

}  // namespace store

}  // namespace ravelin::platform

#endif
