/*
 * Turns errno values into the platform layer's Error codes, and those codes into short fixed
 * phrases. Several errno values share one code, so the number cannot be recovered from the result.
 */
#include "platform/error.h"

#include <cerrno>

namespace ravelin::platform {

const char* ErrorName(Error e) {
  switch (e) {
    case Error::kNone: return "none";
    case Error::kInvalidName: return "invalid name";
    case Error::kNotFound: return "not found";
    case Error::kWrongKind: return "name held by an object of another kind";
    case Error::kAccess: return "access refused";
    case Error::kCorrupt: return "corrupt object";
    case Error::kNoMemory: return "out of memory";
    case Error::kNoSpace: return "no space left in /dev/shm";
    case Error::kIncompatible: return "object of an incompatible Ravelin version";
    case Error::kTooManyFiles: return "too many open files";
    case Error::kBusy: return "busy";
    case Error::kTimedOut: return "timed out";
    case Error::kSystem: return "system error";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new enumerator has no phrase.
  return "unknown";
}

Error ErrorFromErrno(int err) {
  switch (err) {
    case 0: return Error::kNone;
    case ENOENT: return Error::kNotFound;
    // ELOOP, which open gives for a symlink under O_NOFOLLOW, counts as refusal, as do entries of
    // the wrong type.
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENOTDIR:
    case EISDIR: return Error::kAccess;
    case ENAMETOOLONG: return Error::kInvalidName;
    case ENOMEM: return Error::kNoMemory;
    case ENOSPC:
    case EDQUOT: return Error::kNoSpace;
    case EMFILE:
    case ENFILE: return Error::kTooManyFiles;
    // On Linux EWOULDBLOCK equals EAGAIN, so it lands here too.
    case EAGAIN:
    case EBUSY: return Error::kBusy;
    case ETIMEDOUT: return Error::kTimedOut;
    default: return Error::kSystem;
  }
}

}  // namespace ravelin::platform
