/*
 * Finds, creates and checks the user's folders under /dev/shm and serialises processes through a
 * flock on the outer one. Openers create the outer folder, check it, lock it, make sure it was not
 * removed meanwhile, and only then open the layout folder inside it. Listing takes the same
 * checked opens without creating or locking. Ownership and permissions are read from open
 * descriptors, so a name that is replaced later cannot change what was checked.
 */
#include "platform/user_dir.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cstdio>

#include "platform/failure.h"

namespace ravelin::platform {
namespace {

// Attempts at opening a folder that the last process of the user removes
// again and again under our feet.
constexpr int kFolderAttempts = 16;
// The namespace lock's wait: naps from 20 us, doubling up to 1 ms.
constexpr std::int64_t kFirstNapNs = 20000;
constexpr std::int64_t kLongestNapNs = 1000000;

Error CheckOwnFolder(int fd, long* foreign_owner) {
  struct stat st;
  Error e = sys::Fstat(fd, &st);
  if (e != Error::kNone) return e;
  // Any group or other bit refuses the folder: mode 0700 passes, while 0750 leaves 050 under the
  // mask. *foreign_owner is written only when the owner differs, so a folder of ours with a loose
  // mode leaves it alone.
  if (!S_ISDIR(st.st_mode) || st.st_uid != sys::Geteuid() || (st.st_mode & 077) != 0) {
    if (foreign_owner != nullptr && st.st_uid != sys::Geteuid())
      *foreign_owner = static_cast<long>(st.st_uid);
    return Error::kAccess;
  }
  return Error::kNone;
}

// A folder refused is noted with what stands there (failure.h); one that
// is not there is not a refusal.
Error OpenFolder(int at, const char* path, UniqueFd* out, long* foreign_owner) {
  UniqueFd folder;
  Error e = OpenAt(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &folder);
  if (e == Error::kNone) {
    if ((e = CheckOwnFolder(folder.get(), foreign_owner)) == Error::kNone) {
      *out = std::move(folder);
      return Error::kNone;
    }
  }
  // Reached by a failed open and by a failed check alike; *out is untouched in both cases.
  if (e != Error::kNotFound) internal::NoteFolderFailure(at, path);
  return e;
}

}  // namespace

std::string NamespacePath() {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/shm/ravelin-%u", static_cast<unsigned>(sys::Geteuid()));
  return path;
}

Error CheckOwnFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Error::kAccess;
  if (st.st_uid != sys::Geteuid()) return Error::kAccess;
  if ((st.st_mode & 077) != 0) return Error::kAccess;
  // A second hard link would make the file reachable under another name, and a count of 0 means
  // that it has already been unlinked.
  if (st.st_nlink != 1) return Error::kAccess;
  return Error::kNone;
}

Error OpenOwnFileForReading(int dir, const char* name, UniqueFd* fd, struct stat* st) {
  UniqueFd opened;
  Error e = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &opened);
  if (e != Error::kNone) return e;
  // *st is filled before the check, so it may describe a refused file; *fd is set only on success.
  if ((e = sys::Fstat(opened.get(), st)) != Error::kNone || (e = CheckOwnFile(*st)) != Error::kNone)
    return e;
  *fd = std::move(opened);
  return Error::kNone;
}

Error LockNamespace(int folder_fd, Deadline deadline) {
  // The first try comes before any look at the deadline, so a free lock is taken even when no time
  // is left.
  Error e = sys::Flock(folder_fd, LOCK_EX | LOCK_NB);
  if (e != Error::kBusy) return e;
  // The naps run 20, 40, 80, 160, 320, 640 and then 1280 us, where they stay, each cut to what
  // SliceNs allows. Every nap is followed by another try before the deadline is consulted again.
  for (std::int64_t nap = kFirstNapNs;; nap = nap < kLongestNapNs ? nap * 2 : nap) {
    const std::int64_t slice = deadline.SliceNs(nap);
    if (slice == 0) return Error::kTimedOut;
    sys::Nanosleep(slice);
    e = sys::Flock(folder_fd, LOCK_EX | LOCK_NB);
    if (e != Error::kBusy) return e;
  }
}

// Giving back a lock we hold fails only for a descriptor that is not open,
// and the lock goes with the descriptor anyway.
void UnlockNamespace(int folder_fd) { (void)sys::Flock(folder_fd, LOCK_UN); }

void UnlinkIfPossible(int dir, const char* name, int flags) {
  (void)sys::UnlinkAt(dir, name, flags);
}

Error OpenUserDirsAndLock(UserDirs* out, long* foreign_owner) {
  const std::string path = NamespacePath();
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    Error e = sys::MkdirAt(AT_FDCWD, path.c_str(), 0700);
    if (e != Error::kNone && e != Error::kBusy) return e;
    UniqueFd folder;
    e = OpenFolder(AT_FDCWD, path.c_str(), &folder, foreign_owner);
    // The folder was removed between the mkdir and the open, so the next round creates it again.
    if (e == Error::kNotFound) continue;
    if (e != Error::kNone) return e;
    if ((e = LockNamespace(folder.get(), Deadline::AfterMs(kNamespaceLockTimeoutMs))) !=
        Error::kNone)
      return e;
    struct stat st;
    // The lock belongs to the open folder, not to its path. Once the folder is unlinked, another
    // process can create and lock a new one under the same name, and both would believe they hold
    // the namespace.
    if (sys::Fstat(folder.get(), &st) == Error::kNone && st.st_nlink == 0)
      continue;  // removed meanwhile
    UniqueFd objects;
    e = sys::MkdirAt(folder.get(), kLayoutFolder, 0700);
    if (e == Error::kNone || e == Error::kBusy)
      e = OpenFolder(folder.get(), kLayoutFolder, &objects, foreign_owner);
    if (e != Error::kNone) {
      UnlockNamespace(folder.get());
      return e;
    }
    // Moving the descriptor keeps the lock, which goes with the open description, so out->folder
    // must stay open for as long as the lock is needed.
    out->folder = std::move(folder);
    out->objects = std::move(objects);
    return Error::kNone;
  }
  return Error::kSystem;
}

Error OpenUserDirsForListing(UserDirs* out, long* foreign_owner) {
  const std::string path = NamespacePath();
  Error e = OpenFolder(AT_FDCWD, path.c_str(), &out->folder, foreign_owner);
  if (e != Error::kNone) return e;
  // When this second open fails, out->folder is already set, so a caller must go by the returned
  // Error and not by the descriptor.
  return OpenFolder(out->folder.get(), kLayoutFolder, &out->objects, foreign_owner);
}

}  // namespace ravelin::platform
