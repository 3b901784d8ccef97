// Named kernel objects of the user, emulated on files in a per-user folder
// of the shared-memory filesystem.
//
// Every named object (a shared region, a mutex, an event) is one file
//   /dev/shm/ravelin-<euid>/<encoded name>
// that starts with an ObjectFileHeader page and continues with the object's
// payload.  All kinds share one namespace: a name held by an object of one
// kind cannot be opened as another kind.
//
// Lifetime.  A process holds an object while it keeps a read lock on byte 0
// of the object's file (an open-file-description lock, which the kernel drops
// when the process dies, SIGKILL included).  Objects are opened once per
// process and cached for the life of the process, so that operations that
// open an object by name at every use pay the open only once.  Opens and
// closes are serialised across processes by an flock on the folder, waited
// for at most a second (a holder that was stopped must hang nobody; the
// open then fails, an exit then leaves its files to their next openers):
//  * the first opener of a name creates and initialises the file;
//  * an existing file that nobody holds is the leftover of a process that
//    died: the next opener reinitialises it, as if it were new;
//  * at exit (or ReleaseProcessObjects) a process removes every file of
//    which it is the last holder, so nothing remains once every process that
//    used an object has ended normally.
//
// Security.  The folder and every file must belong to the effective user and
// carry no group or other permission; links are never followed.  Anything
// else is refused with Error::kAccess.
#ifndef RAVELIN_PLATFORM_OBJECT_STORE_H
#define RAVELIN_PLATFORM_OBJECT_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ravelin::platform {

enum class Kind : std::uint16_t { kRegion = 1, kMutex = 2, kEvent = 3, kProcessTable = 4 };

// The first page of every object file.  Shared by processes of every build
// (32- and 64-bit): fixed-width fields only, no libc types.
struct ObjectFileHeader {
  std::uint32_t magic;         // kObjectMagic
  std::uint16_t layout;        // kObjectLayout
  std::uint16_t kind;          // Kind
  std::uint32_t payload_size;  // bytes asked for by the creator
  std::uint32_t ready;         // 1 once initialised
  std::uint32_t word;          // mutex: owner token | waiters bit; event: state
  std::uint32_t waiters;       // event: threads inside a wait
  std::uint32_t reserved[58];
};
static_assert(sizeof(ObjectFileHeader) == 256);
static_assert(offsetof(ObjectFileHeader, magic) == 0);
static_assert(offsetof(ObjectFileHeader, layout) == 4);
static_assert(offsetof(ObjectFileHeader, kind) == 6);
static_assert(offsetof(ObjectFileHeader, payload_size) == 8);
static_assert(offsetof(ObjectFileHeader, ready) == 12);
static_assert(offsetof(ObjectFileHeader, word) == 16);
static_assert(offsetof(ObjectFileHeader, waiters) == 20);

inline constexpr std::uint32_t kObjectMagic = 0x4E4C5652;  // "RVLN"
inline constexpr std::uint16_t kObjectLayout = 1;
inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kPayloadOffset = kPageSize;
// Largest payload an object may ask for; bounds what a foreign header can
// make us map.
inline constexpr std::uint32_t kMaxPayload = 64u << 20;
// Longest encoded file name.
inline constexpr std::size_t kMaxEncodedName = 255;

// Byte offsets of the lock ranges in an object file.
inline constexpr long kHoldLockByte = 0;      // read-locked by every holder
inline constexpr long kListenerLockByte = 1;  // write-locked by a live listener

// Maps a name (any bytes) to its file name: ASCII letters, digits, '_', '-'
// and '.' (except as the first byte) stand for themselves, every other byte
// becomes "%XX".  The mapping is injective, never yields "." or "..", never a
// '/', and never a leading '.' (reserved for the store's own files).  Fails
// for an empty name and for a result longer than kMaxEncodedName.
bool EncodeName(std::string_view name, std::string* out);
// The inverse, for listing; false for anything EncodeName cannot produce.
bool DecodeName(std::string_view encoded, std::string* out);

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
  int fd_ = -1;
  bool held_ = false;
  std::uint64_t dev_ = 0, ino_ = 0;
  ObjectFileHeader* header_ = nullptr;
  unsigned char* payload_ = nullptr;
  std::size_t payload_capacity_ = 0;
  std::size_t map_size_ = 0;
  void* view_ = nullptr;
  std::string encoded_;
};

// Opens the named object of `kind`, creating it when no live process holds
// it.  *created tells whether the caller brought it into being (a fresh
// file, or the reinitialised leftover of dead processes); an object that
// another holder keeps is returned with its bytes untouched.  A process opens
// each name once; later calls return the same Object.
Error AcquireObject(Kind kind, std::string_view name, std::uint32_t payload_size,
                    Object** out, bool* created);
// The one typed view (a NamedMutex, a NamedEvent) of an object: made by
// `make` on first use, under the store's lock, and kept for the life of the
// process.  Null when `make` fails.
void* ObjectView(Object* o, void* (*make)(Object*));

// Opens the named object only if some process holds it; kNotFound otherwise.
// The payload size is the one of the existing object.
Error OpenExistingObject(Kind kind, std::string_view name, Object** out);

// This process's owner token: non-zero, at most 31 bits, distinct from the
// token of every other live process of the user.  Valid after any object was
// acquired.
std::uint32_t ProcessToken();
// Whether the process that owns `token` is still alive.  Errors count as
// alive: waiting a little longer is safer than taking a live owner's lock.
bool TokenAlive(std::uint32_t token);

// Listener exclusivity on a region: an exclusive lock on the region file,
// taken through an open file description of its own so that two listeners
// of one process exclude each other too.  kBusy when a live listener holds
// it.  The lock ends with ReleaseListenerLock or with the process.
Error TakeListenerLock(Object* region, int* token_fd);
void ReleaseListenerLock(int token_fd);
// Whether some live listener (of any process) holds the region's listener
// lock.  One system call; errors count as alive.
bool ListenerAlive(Object* region);

// Drops every hold of this process and removes the files of which it was the
// last holder.  Runs by itself at exit; a forked child that leaves through
// _exit calls it first.  Objects stay mapped (and usable as memory) but are
// no longer held.
void ReleaseProcessObjects();

// Why this thread's last open of an object (AcquireObject,
// OpenExistingObject) or listing failed: kNone after a success.  For a
// folder refused as not the user's, *folder_owner (when given) is the uid
// that owns the entry, else -1.
Error LastFailure(long* folder_owner = nullptr);

// The folder of the user's objects, for diagnostics.
std::string NamespacePath();

// One entry of the user's folder, for listing.
struct ObjectInfo {
  std::string name;  // decoded
  Kind kind;
  bool live;   // some process holds it
  bool valid;  // a readable object of ours
  bool listener_alive;  // regions: a live listener holds the listener lock
  std::int32_t region_header[7];  // regions: the seven shared header fields
};
// Lists the objects of the user's folder without changing any of them.
Error ListObjects(void (*fn)(const ObjectInfo&, void*), void* ctx);

}  // namespace ravelin::platform

#endif
