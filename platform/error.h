// Errors of the platform layer.  Every system call goes through one wrapper
// in sys.h that retries on EINTR and maps errno to one of these names, so
// the layers above never see errno.
#ifndef RAVELIN_PLATFORM_ERROR_H
#define RAVELIN_PLATFORM_ERROR_H

namespace ravelin::platform {

enum class [[nodiscard]] Error : int{
    kNone = 0,
    kInvalidName,   // null, empty, or not representable in the namespace
    kNotFound,      // no such object (open-only calls)
    kWrongKind,     // the name is held by an object of another kind
    kAccess,        // not ours: foreign owner, loose mode, link, not a file
    kCorrupt,       // an object of ours whose header we cannot accept
    kNoMemory,      // allocation or mapping refused
    kNoSpace,       // the shared-memory filesystem is full (or the user's quota)
    kIncompatible,  // an object of another layout: a different Ravelin release
    kTooManyFiles,  // descriptor limit reached
    kBusy,          // held by someone else (non-blocking lock)
    kTimedOut,      // a bounded wait ran out
    kSystem,        // any other failure of the system
};

const char* ErrorName(Error e);
Error ErrorFromErrno(int err);

}  // namespace ravelin::platform

#endif
