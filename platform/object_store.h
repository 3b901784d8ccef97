// Named kernel objects of the user, emulated on files in the user's layout
// folder (user_dir.h).
//
// Every named object (a shared region, a mutex, an event) is one file
//   /dev/shm/ravelin-<euid>/v3/<encoded name>
// that starts with an ObjectFileHeader page (object_file.h) and continues
// with the object's payload.  All kinds share one namespace: a name held by
// an object of one kind cannot be opened as another kind.
//
// Descriptors.  A process keeps four descriptors open, whatever the number
// of objects: the user's folder (the namespace lock), the layout folder and
// two of the process table (its slot, and its holds, which a forked child
// carries on: process_table.h).  An object's file is open only while it is being
// opened; its mapping stays for the life of the process.
//
// Lifetime.  A process holds an object while its token (process_table.h)
// is recorded among the holders in the object's header; a holder is alive
// while its token is.  Objects are opened once per process and cached for
// the life of the process, so that operations that open an object by name
// at every use pay the open only once.  Opens and closes are serialised
// across processes by the namespace lock, waited for at most a second (a
// holder that was stopped must hang nobody; the open then fails, an exit
// then leaves its files to their next openers):
//  * the first opener of a name creates the file and reserves its pages;
//  * an existing file without a live holder is the leftover of processes
//    that died: the next opener replaces it with a new file, as if none had
//    been there (a file is never shrunk: a process may still have it mapped);
//  * at exit (or ReleaseProcessObjects) a process removes every file of
//    which it is the last live holder, so nothing remains once every process
//    that used an object has ended normally.
//
// Fork.  The child keeps the parent's objects as memory but none of its
// identity: its first call that needs a token claims a slot of its own and
// records itself as holder of what it inherited, bounded like any open.
// Until then it carries the parent's holds (process_table.h), so a parent
// that exits first leaves every object in place for the child.
//
// Security.  The folders and every file must belong to the effective user
// and carry no group or other permission; links are never followed.
// Anything else is refused with Error::kAccess.  An object of another
// layout is refused with Error::kIncompatible and never touched.
//
// Exclusive roles on an object: object_lock.h.  Why an open failed:
// LastFailure (failure.h).
#ifndef RAVELIN_PLATFORM_OBJECT_STORE_H
#define RAVELIN_PLATFORM_OBJECT_STORE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/name_encoding.h"
#include "platform/object_file.h"
#include "platform/user_dir.h"

namespace ravelin::platform {

// One named object held by this process.  Lives until the process ends:
// pointers to it stay valid, and its mapping is never removed, so that a
// thread that still runs while the process exits touches only valid memory.
class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Kind kind() const { return kind_; }
  ObjectFileHeader* header() const { return header_; }
  unsigned char* payload() const { return payload_; }
  // Bytes mapped behind payload(): the payload size rounded up to pages.
  std::size_t payload_capacity() const { return payload_capacity_; }
  const std::string& encoded_name() const { return encoded_; }

 private:
  friend class ObjectStoreAccess;
  Object() = default;
  Kind kind_ = Kind::kRegion;
  std::atomic<bool> held_{false};  // read without the store's lock
  std::uint64_t dev_ = 0, ino_ = 0;
  ObjectFileHeader* header_ = nullptr;
  unsigned char* payload_ = nullptr;
  std::size_t payload_capacity_ = 0;
  void* view_ = nullptr;
  Object* next_ = nullptr;  // the store's chain
  std::string encoded_;
  std::string family_;  // encoded prefix of the names that go with this one
};

// Opens the named object of `kind`, creating it when no live process holds
// it.  *created tells whether the caller brought it into being: a new file
// (in place of the leftover of dead processes if there was one) whose
// payload is all zero and whose pages are reserved.  An object that another
// holder keeps is returned with its bytes untouched.  A
// process opens each name once; later calls return the same Object.
Error AcquireObject(Kind kind, std::string_view name, std::uint32_t payload_size, Object** out,
                    bool* created);
// Opens the named object of `kind` (as AcquireObject, with the payload of
// the existing object) and returns its one typed view (a NamedMutex, a
// NamedEvent): made by `make` on first use and kept for the life of the
// process.  kNoMemory when `make` fails.
Error OpenObjectView(Kind kind, std::string_view name, void* (*make)(Object*), void** out);
template <class T>
Error OpenObjectView(Kind kind, std::string_view name, void* (*make)(Object*), T** out) {
  void* view = nullptr;
  const Error e = OpenObjectView(kind, name, make, &view);
  *out = static_cast<T*>(view);
  return e;
}

// Opens the named object only if some process holds it; kNotFound otherwise.
// The payload size is the one of the existing object.
Error OpenExistingObject(Kind kind, std::string_view name, Object** out);

// Names that begin with `prefix` go with `head`: when this process lets go
// of `head`, the files of those names that no live process holds (the
// leftovers of processes that died, which nobody may open again) are
// removed with it.
void SetObjectFamily(Object* head, std::string_view prefix);

// This process's owner token: non-zero, at most 31 bits, distinct from the
// token of every other live process of the user.  Claimed on first use
// (also in the child of a fork), bounded like an open; 0 when the process
// cannot get one (the namespace lock timed out, no descriptor): whoever
// needs an identity then fails.
std::uint32_t ProcessToken();
// Whether the process that owns `token` is still alive.  Errors count as
// alive: waiting a little longer is safer than taking a live owner's lock.
bool TokenAlive(std::uint32_t token);

// Drops every hold of this process and removes the files of which it was the
// last holder.  Runs by itself at exit; a forked child that leaves through
// _exit calls it first.  Objects stay mapped (and usable as memory) but are
// no longer held.  Why an open failed: LastFailure (failure.h).
void ReleaseProcessObjects();

// The path of the file of the object named `name` (empty when the name
// cannot be encoded), and of the folder of such files; for diagnostics.
std::string ObjectFilePath(std::string_view name);
std::string ObjectFolderPath();

// One entry of the user's folder, for listing.
struct ObjectInfo {
  std::string name;  // decoded
  Kind kind;
  bool live;   // some process holds it
  bool valid;  // a readable object of ours
  bool
      damaged;  // a file of ours that is no whole object: cut short, grown, a header we never wrote
  bool lock_alive[kObjectLocks];  // lock word i is held by a live party
  std::int32_t payload_words[7];  // the first seven words of the payload (zero if short)
};
// Lists the objects of the user's folder without changing any of them.
Error ListObjects(void (*fn)(const ObjectInfo&, void*), void* ctx);

namespace internal {
// The store's part of the fork child handler (fork.h).
void ObjectStoreAfterForkInChild();
// This process's token as far as it has claimed one, without claiming it:
// 0 before the first claim, and in a forked child before its first call.
// For telling whether a token handed out earlier is still this process's.
std::uint32_t ClaimedToken();
}  // namespace internal

}  // namespace ravelin::platform

#endif
