// One wrapper per system call the library makes: no other file calls the
// system directly (thread start and the fork handlers' registration go
// through the threads library, in thread.cpp and fork.cpp).  Each retries on
// EINTR where the call may be interrupted and reports failures as Error;
// values come back through out-parameters.
#ifndef RAVELIN_PLATFORM_SYS_H
#define RAVELIN_PLATFORM_SYS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/error.h"

namespace ravelin::platform::sys {

// The raw descriptor: the library opens through platform::OpenAt (owned.h),
// which hands it to its owner at once.
Error OpenAt(int dir, const char* name, int flags, mode_t mode, int* fd);
Error Close(int fd);
Error Fstat(int fd, struct stat* st);
Error FstatAt(int dir, const char* name, struct stat* st);  // never follows links
// Files are never shrunk (a process may have them mapped): there is no
// truncation here.
// Reserves the backing store of bytes [0, size) (allocating the pages of a
// shared-memory file, extending it when shorter): after success no store
// into a mapping of that range can fault for want of memory.  kNoSpace or
// kNoMemory when the filesystem cannot provide them.
Error Fallocate(int fd, off_t size);
Error MkdirAt(int dir, const char* name, mode_t mode);  // kBusy: it exists
// Reads up to `len` bytes at `offset`; *got is the count read.
Error Pread(int fd, void* buf, std::size_t len, off_t offset, std::size_t* got);
// Reads directory entries (struct linux_dirent64 records) from the
// descriptor's position; *got 0 at the end.
Error Getdents(int fd, void* buf, std::size_t len, std::size_t* got);
// Sleeps for `ns` nanoseconds; an interrupted sleep simply ends early.
void Nanosleep(std::int64_t ns);
std::uint32_t Geteuid();
std::uint32_t Getpid();
std::uint32_t Gettid();
Error UnlinkAt(int dir, const char* name, int flags);
Error LinkAt(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags);
Error Map(int fd, std::size_t size, void** addr);  // shared, read-write
Error Unmap(void* addr, std::size_t size);
Error Flock(int fd, int op);

// Open-file-description locks: owned by the open file description, released
// by the kernel when its last reference goes, also when the process dies.
// `type` is F_RDLCK, F_WRLCK or F_UNLCK.  Never waits: a conflict gives
// kBusy.
Error OfdLock(int fd, short type, off_t start, off_t len);
// True when an open file description other than fd's holds a lock on the
// range that conflicts with a write lock, i.e. when anybody else holds it.
Error OfdHeldByOthers(int fd, off_t start, off_t len, bool* held);

// Futexes on shared memory (never FUTEX_PRIVATE_FLAG: the words are shared
// between processes).  A timeout below 0 waits without bound; timeouts are
// measured on the monotonic clock.  Wait gives kTimedOut, kBusy (the word did
// not hold `expected`) or kNone (woken, possibly spuriously).
Error FutexWait(std::uint32_t* word, std::uint32_t expected, std::int64_t timeout_ns);
Error FutexWake(std::uint32_t* word, int count);

std::int64_t MonotonicNanos();

}  // namespace ravelin::platform::sys

#endif
