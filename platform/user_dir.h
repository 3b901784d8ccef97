// The user's folder of named objects, /dev/shm/ravelin-<euid>, with the
// folder of this layout's objects inside it; the namespace lock that
// serialises opens and closes across processes; and the checks that keep
// every file the user's own.
//
// Objects of this layout live in the sub-folder "v3".  Processes of the
// first layout (an older release) keep their files and their process table
// in the user's folder itself, and those of layout 2 (the release before
// this one) in the sub-folder "v2": none of them opens a name inside "v3"
// or lists anything there, and this layout only reads theirs (to refuse a
// channel they hold), so no two layouts touch each other's files.  All take
// the same namespace lock.
#ifndef RAVELIN_PLATFORM_USER_DIR_H
#define RAVELIN_PLATFORM_USER_DIR_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/deadline.h"
#include "platform/error.h"
#include "platform/owned.h"
#include "platform/sys.h"

namespace ravelin::platform {

inline constexpr char kLayoutFolder[] = "v3";
// How long a process waits for the namespace lock.  A holder keeps it for
// the microseconds of one open or of one process's clean-up; one that keeps
// it longer has been stopped (SIGSTOP, a debugger), and waiting for it would
// hang every process of the user in its opens and at its exit.
inline constexpr std::int64_t kNamespaceLockTimeoutMs = 1000;

// "/dev/shm/ravelin-<euid>".
std::string NamespacePath();

// Removes the entry `name` of `dir` (`flags` as for unlinkat) as a
// clean-up: a removal that fails (the entry is gone already, a folder is not
// empty, a file is not ours to remove) leaves what stays to the next opener,
// which replaces a leftover, or to the next clean-up; there is nothing to
// do about it now.
void UnlinkIfPossible(int dir, const char* name, int flags = 0);

// A regular file of the user's, without group or other permission, with one
// link: anything else is kAccess.
Error CheckOwnFile(const struct stat& st);

// Opens `name` in `dir` for reading, never following a link nor blocking on
// a FIFO, and checks it with CheckOwnFile; *st receives its status.
Error OpenOwnFileForReading(int dir, const char* name, UniqueFd* fd, struct stat* st);

// The user's folder (which carries the namespace lock) and the layout's
// folder, each checked to be the user's, owner-only, and no link.
struct UserDirs {
  UniqueFd folder;
  UniqueFd objects;
};

// Opens the user's folders, creating them owner-only where missing, and
// returns with the namespace lock held (release it with UnlockNamespace).
// A folder removed by the last process of an earlier generation while we
// waited for its lock is opened anew.  A folder that is not the user's is
// kAccess, with its owner's uid in *foreign_owner.
Error OpenUserDirsAndLock(UserDirs* out, long* foreign_owner);
// Opens the existing folders for reading, without the lock: kNotFound when
// the user has none.
Error OpenUserDirsForListing(UserDirs* out, long* foreign_owner);

// Takes the namespace lock on the user's folder, waiting until `deadline`:
// kTimedOut when it runs out.
Error LockNamespace(int folder_fd, Deadline deadline);
void UnlockNamespace(int folder_fd);

// Holds the namespace lock for one scope, waiting at most
// kNamespaceLockTimeoutMs.
class NamespaceLock {
 public:
  explicit NamespaceLock(int folder_fd)
      : fd_(folder_fd),
        result_(LockNamespace(folder_fd, Deadline::AfterMs(kNamespaceLockTimeoutMs))) {}
  ~NamespaceLock() {
    if (ok()) UnlockNamespace(fd_);
  }
  bool ok() const { return result_ == Error::kNone; }
  Error result() const { return result_; }
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;

 private:
  int fd_;
  Error result_;
};

// Calls fn(name) for every entry of the folder but "." and "..", until fn
// returns false.  Reads through a description of its own, so concurrent
// scans of one folder never disturb each other.
template <class F>
Error ForEachEntry(int dir_fd, F fn) {
  UniqueFd scan;
  Error e = OpenAt(dir_fd, ".", O_RDONLY | O_DIRECTORY, 0, &scan);
  if (e != Error::kNone) return e;
  alignas(8) unsigned char buf[8192];
  for (;;) {
    std::size_t got = 0;
    if ((e = sys::Getdents(scan.get(), buf, sizeof buf, &got)) != Error::kNone) return e;
    if (got == 0) return Error::kNone;
    for (std::size_t at = 0; at < got;) {
      // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name.
      std::uint16_t reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = reinterpret_cast<const char*>(buf + at + 19);
      at += reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (!fn(name)) return Error::kNone;
    }
  }
}

}  // namespace ravelin::platform

#endif
