// This thread's last failure of an open, a listing or a role, and the
// detail behind it, from which a sentence for a person can say why: which
// folder or named object it was, what stood at its path instead of a folder
// or file of the user's own, or which process holds the role that was
// refused.
//
// LastFailure is the Error; the FailureDetail record describes it.  Both
// are set where an open (or a listing) starts and filled where the failure
// happens, so they never describe an earlier call; callers read the detail
// only beside a LastFailure that is not kNone.  Each thread has its own.
#ifndef RAVELIN_PLATFORM_FAILURE_H
#define RAVELIN_PLATFORM_FAILURE_H

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace ravelin::platform {

enum class Kind : std::uint16_t;  // object_file.h
class Object;                     // object_store.h

// What the failure was about.
enum class FailureSubject : std::uint8_t {
  kNone,    // nothing recorded
  kFolder,  // the user's folder or the layout folder: path
  kObject,  // the file of a named object: kind, name, path
  kRole,    // an exclusive role of an object, held by a live process:
            // kind, name, role, pid, command
};

// What stood at the path, when that is why it was refused.
enum class Found : std::uint8_t {
  kNothing,  // nothing wrong with the entry, or no entry: the Error says why
  kSymlink,
  kFifo,
  kSocket,
  kDevice,
  kDirectory,     // where a file belongs
  kRegularFile,   // where a folder belongs
  kForeignOwner,  // the right kind, of another user: owner
  kOpenMode,      // the right kind, with group or other permission: mode
  kExtraLinks,    // a file with more than one name: links
};

struct FailureDetail {
  FailureSubject subject = FailureSubject::kNone;
  Found found = Found::kNothing;
  Kind kind{};
  unsigned role = 0;        // kRole: the lock index
  std::uint32_t mode = 0;   // the entry's permission bits
  std::uint32_t links = 0;  // the entry's link count
  long owner = -1;          // the entry's owner
  long pid = -1;            // kRole: the holder's pid; -1 when it cannot be told
  char command[17] = {};    // kRole: the holder's command name; empty when unknown
  char name[256] = {};      // the object's name as the caller gave it (cut to fit)
  char path[320] = {};      // the folder's or the file's path (cut to fit)
};

// Why this thread's last open of an object (AcquireObject,
// OpenExistingObject), listing or refused TakeObjectLock failed: kNone after
// a successful open or listing.  For a folder refused as not the user's,
// *folder_owner (when given) is the uid that owns it, else -1.
Error LastFailure(long* folder_owner = nullptr);
// This thread's record.
const FailureDetail& LastFailureDetail();

namespace internal {
// Records a failure of this thread for LastFailure; returns it.
Error NoteFailure(Error e, long folder_owner = -1);
// The two halves of NoteFailure, for an open whose set-up finds the
// folder's owner on its way: the owner (-1 as the open starts), then the
// open's result, kNone included, which is returned.
void NoteFolderOwner(long folder_owner);
Error NoteResult(Error e);
void ClearFailureDetail();
// The folder `name` in `dir` (AT_FDCWD with an absolute path, else the
// user's folder) was refused: records what stands there.
void NoteFolderFailure(int dir, const char* name);
// The file of the object `name` of `kind` could not be opened in the layout
// folder `dir` (-1: without looking at the file): records what stands there.
void NoteObjectFailure(Kind kind, std::string_view name, int dir);
// Lock `index` of `o` is held by the live party of token `holder`: records
// the pid that its taker wrote beside the lock word and that process's
// command name, both only while `holder` still holds the lock and is alive
// after they were read, so that a pid the system gave to another process
// meanwhile is never named.
void NoteRoleHeld(Object* o, unsigned index, std::uint32_t holder);
}  // namespace internal

}  // namespace ravelin::platform

#endif
