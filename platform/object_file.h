// The binary layout of every object file of the user's layout folder.
// Shared by processes of every build (32- and 64-bit): fixed-width fields
// only, no libc types.
#ifndef RAVELIN_PLATFORM_OBJECT_FILE_H
#define RAVELIN_PLATFORM_OBJECT_FILE_H

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include <string>

#include "platform/error.h"
#include "platform/owned.h"
#include "platform/process_table.h"
#include "platform/user_dir.h"
#include "ravelin/version.h"

namespace ravelin::platform {

enum class Kind : std::uint16_t { kRegion = 1, kMutex = 2, kEvent = 3, kProcessTable = 4 };

inline constexpr std::uint32_t kObjectMagic = 0x4E4C5652;  // "RVLN"
// 1: held through a lock on the file; 2: holders recorded in the header;
// 3: regions carry the combining area behind the data area.
// The public header gives the number, which `ravelin --version` prints.
inline constexpr std::uint16_t kObjectLayout = RAVELIN_OBJECT_LAYOUT;
static_assert(kLayoutFolder[0] == 'v' && kLayoutFolder[1] == '0' + kObjectLayout &&
                  kLayoutFolder[2] == '\0',
              "the layout folder is named after the layout");
inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kPayloadOffset = kPageSize;
// Largest payload an object may ask for; bounds what a foreign header can
// make us map.
inline constexpr std::uint32_t kMaxPayload = 64u << 20;
// Processes that may hold one object at the same time.
inline constexpr std::size_t kMaxHolders = 960;
// Exclusive roles an object offers (object_lock.h).
inline constexpr unsigned kObjectLocks = 4;

// The first page of every object file.  The holders are the tokens of the
// processes that hold the object (0: a free entry); they change only under
// the namespace lock.  A lock word holds the token of the process that took
// that role, 0 when free.  Beside each lock word its taker records its pid,
// and then its token in lock_pid_tokens: a pid counts only while its token
// is the lock word's, so that nobody names the pid of an earlier taker (the
// words are zero in files of builds that did not record them).
struct ObjectFileHeader {
  std::uint32_t magic;         // kObjectMagic
  std::uint16_t layout;        // kObjectLayout
  std::uint16_t kind;          // Kind
  std::uint32_t payload_size;  // bytes asked for by the creator
  std::uint32_t ready;         // 1 once initialised
  std::uint32_t word;          // mutex: owner token | waiters bit; event: state
  std::uint32_t waiters;       // event: threads inside a wait; mutex: sleepers and spinners
  std::uint32_t locks[kObjectLocks];
  std::uint32_t reserved[46];
  std::uint32_t lock_pids[kObjectLocks];        // pid of the taker of locks[i]
  std::uint32_t lock_pid_tokens[kObjectLocks];  // token of whoever wrote lock_pids[i]
  std::uint32_t holders[kMaxHolders];
};
static_assert(sizeof(ObjectFileHeader) == kPageSize);
static_assert(offsetof(ObjectFileHeader, magic) == 0);
static_assert(offsetof(ObjectFileHeader, layout) == 4);
static_assert(offsetof(ObjectFileHeader, kind) == 6);
static_assert(offsetof(ObjectFileHeader, payload_size) == 8);
static_assert(offsetof(ObjectFileHeader, ready) == 12);
static_assert(offsetof(ObjectFileHeader, word) == 16);
static_assert(offsetof(ObjectFileHeader, waiters) == 20);
static_assert(offsetof(ObjectFileHeader, locks) == 24);
static_assert(offsetof(ObjectFileHeader, reserved) == 40);
static_assert(offsetof(ObjectFileHeader, lock_pids) == 224);
static_assert(offsetof(ObjectFileHeader, lock_pid_tokens) == 240);
static_assert(offsetof(ObjectFileHeader, holders) == 256);

inline std::size_t RoundToPages(std::size_t n) {
  return (n + kPageSize - 1) / kPageSize * kPageSize;
}

// Validates the header of an object against what the caller expects
// (payload_size 0: any) and the size of its file.
inline Error CheckObjectHeader(const ObjectFileHeader& h, Kind kind, std::uint32_t payload_size,
                               std::size_t file_size) {
  if (h.magic != kObjectMagic) return Error::kCorrupt;
  if (h.layout != kObjectLayout) return Error::kIncompatible;
  if (h.ready != 1) return Error::kCorrupt;
  if (h.kind != static_cast<std::uint16_t>(kind)) return Error::kWrongKind;
  if (h.payload_size > kMaxPayload) return Error::kCorrupt;
  if (payload_size != 0 && h.payload_size != payload_size) return Error::kCorrupt;
  if (file_size != kPayloadOffset + RoundToPages(h.payload_size)) return Error::kCorrupt;
  return Error::kNone;
}

// Reads the header of the object file open at `fd`; false when the file is
// shorter than a header or cannot be read.
bool ReadObjectHeader(int fd, ObjectFileHeader* h);

// The operations on object files, all called under the namespace lock.

// Whether any holder but `except` is alive.
bool AnyLiveHolder(const ObjectFileHeader& h, std::uint32_t except, const ProcessTable& table);
// Records `me` among the holders, in a free entry or in one of a dead
// process; kBusy when every entry holds a live process.
Error AddHolder(ObjectFileHeader* h, std::uint32_t me, const ProcessTable& table);
void RemoveHolder(ObjectFileHeader* h, std::uint32_t me);

// Opens the object file of the encoded name `enc` in the layout folder,
// checks it, reserves its pages, maps it whole into *map and records this
// process (table.token()) as a holder; or, with `create`, makes it when
// there is none (*created).  payload_size 0: the size of the existing
// object.  *st is the file's status.
Error OpenObjectFile(const UserDirs& dirs, const ProcessTable& table, Kind kind,
                     const std::string& enc, std::uint32_t payload_size, bool create, Mapping* map,
                     struct stat* st, bool* created);

// Removes the file `name` of the folder `dir` when no live process but
// `except` holds it, whatever its size or contents (another layout's file
// aside).
void RemoveIfUnheld(int dir, const char* name, const ProcessTable& table, std::uint32_t except = 0);

}  // namespace ravelin::platform

#endif
