/*
 * Wraps Linux calls on files, mappings, locks, futexes and clocks so that the rest of the library
 * sees Error values instead of errno. Calls that a signal may interrupt and that are simply
 * repeatable go through RetryEintr, and failures end in Fail, which translates the errno the call
 * has just left. A few outcomes that callers handle as ordinary, such as an existing folder, a
 * lock held elsewhere or a changed futex word, are singled out as kBusy before that.
 */
#include "platform/sys.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace ravelin::platform::sys {
namespace {

// Runs f again for as long as a signal interrupts it. The result is a long so that int
// descriptors, byte counts and raw syscall results all fit. The last errno is left in place for
// the caller's Fail.
template <class F>
long RetryEintr(F f) {
  long r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Reads errno, so it has to run directly after the failed call: another library call in between
// could overwrite the value.
Error Fail() { return ErrorFromErrno(errno); }

// The byte range [start, start + len) of a file, as a lock of `type`.
struct flock LockRange(short type, off_t start, off_t len) {
  // The kernel refuses open-file-description lock commands unless l_pid is 0. A length of 0 means
  // up to the end of the file, however far it grows.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  return fl;
}

}  // namespace

Error OpenAt(int dir, const char* name, int flags, mode_t mode, int* fd) {
  long r = RetryEintr([&] { return ::openat(dir, name, flags | O_CLOEXEC, mode); });
  if (r < 0) return Fail();
  *fd = static_cast<int>(r);
  return Error::kNone;
}

Error Close(int fd) {
  // close() is not retried: on Linux the descriptor is gone even on EINTR.
  return ::close(fd) == 0 || errno == EINTR ? Error::kNone : Fail();
}

Error Fstat(int fd, struct stat* st) { return ::fstat(fd, st) == 0 ? Error::kNone : Fail(); }

Error FstatAt(int dir, const char* name, struct stat* st) {
  return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? Error::kNone : Fail();
}

Error Fallocate(int fd, off_t size) {
  return RetryEintr([&] { return ::fallocate(fd, 0, 0, size); }) == 0 ? Error::kNone : Fail();
}

Error MkdirAt(int dir, const char* name, mode_t mode) {
  // EEXIST says only that the name is taken, perhaps by a file or a link, so a caller that accepts
  // kBusy still has to check what stands there.
  return ::mkdirat(dir, name, mode) == 0 ? Error::kNone : (errno == EEXIST ? Error::kBusy : Fail());
}

Error Pread(int fd, void* buf, std::size_t len, off_t offset, std::size_t* got) {
  long r = RetryEintr([&] { return ::pread(fd, buf, len, offset); });
  if (r < 0) return Fail();
  *got = static_cast<std::size_t>(r);
  return Error::kNone;
}

Error Getdents(int fd, void* buf, std::size_t len, std::size_t* got) {
  long r = RetryEintr([&] { return ::syscall(SYS_getdents64, fd, buf, len); });
  if (r < 0) return Fail();
  *got = static_cast<std::size_t>(r);
  return Error::kNone;
}

void Nanosleep(std::int64_t ns) {
  struct timespec ts {
    static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
  };
  ::nanosleep(&ts, nullptr);
}

std::uint32_t Geteuid() { return static_cast<std::uint32_t>(::geteuid()); }
std::uint32_t Getpid() { return static_cast<std::uint32_t>(::getpid()); }
std::uint32_t Gettid() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

Error LinkAt(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
  return ::linkat(old_dir, old_name, new_dir, new_name, flags) == 0 ? Error::kNone : Fail();
}

Error UnlinkAt(int dir, const char* name, int flags) {
  return ::unlinkat(dir, name, flags) == 0 ? Error::kNone : Fail();
}

Error Map(int fd, std::size_t size, void** addr) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Fail();
  *addr = p;
  return Error::kNone;
}

Error Unmap(void* addr, std::size_t size) {
  return ::munmap(addr, size) == 0 ? Error::kNone : Fail();
}

Error Flock(int fd, int op) {
  return RetryEintr([&] { return ::flock(fd, op); }) == 0 ? Error::kNone : Fail();
}

Error OfdLock(int fd, short type, off_t start, off_t len) {
  struct flock fl = LockRange(type, start, len);
  long r = RetryEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); });
  if (r == 0) return Error::kNone;
  // The lock command does not wait, and a conflicting lock may be reported under either errno.
  if (errno == EAGAIN || errno == EACCES) return Error::kBusy;
  return Fail();
}

Error OfdHeldByOthers(int fd, off_t start, off_t len, bool* held) {
  // A write lock conflicts with read and write locks alike, so probing with one finds both. The
  // kernel overwrites fl with a conflicting lock, or sets its type to F_UNLCK when there is none.
  // Nothing is acquired, so the answer may be outdated as soon as it is returned.
  struct flock fl = LockRange(F_WRLCK, start, len);
  if (RetryEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &fl); }) != 0) return Fail();
  *held = fl.l_type != F_UNLCK;
  return Error::kNone;
}

Error FutexWait(std::uint32_t* word, std::uint32_t expected, std::int64_t timeout_ns) {
  struct timespec ts;
  struct timespec* pts = nullptr;
  // 1500000000 ns becomes 1 s and 500000000 ns; a negative timeout leaves pts null, which waits
  // without bound.
  if (timeout_ns >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    pts = &ts;
  }
  // FUTEX_WAIT's relative timeout runs on CLOCK_MONOTONIC.
  long r = ::syscall(SYS_futex, word, FUTEX_WAIT, expected, pts, nullptr, 0);
  if (r == 0) return Error::kNone;
  if (errno == EAGAIN) return Error::kBusy;
  // Not retried here, because a retry would start the relative timeout afresh. The caller must
  // recheck the word and its own deadline after kNone.
  if (errno == EINTR) return Error::kNone;  // treated as a spurious wake-up
  return Fail();
}

Error FutexWake(std::uint32_t* word, int count) {
  long r = ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
  return r >= 0 ? Error::kNone : Fail();
}

std::int64_t MonotonicNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace ravelin::platform::sys
