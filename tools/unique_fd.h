// The ravelin command's owner of a file descriptor: closed when the owner
// goes, so that no path through a subcommand, an early return included,
// closes one by hand or leaks it.  release() hands the descriptor over.
//
// The library has an owner of its own (platform/owned.h), which closes
// through the library's system-call wrapper; the command uses the public
// API only, so it keeps this one, which calls close(2) itself.
#ifndef RAVELIN_TOOLS_UNIQUE_FD_H
#define RAVELIN_TOOLS_UNIQUE_FD_H

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace ravelin::tools {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes what is owned (not retried: on Linux the descriptor is gone even
  // when close reports EINTR) and owns `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe with both ends owned, close-on-exec; false (errno set, nothing
// owned) when it cannot be made.
inline bool MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end->reset(ends[0]);
  write_end->reset(ends[1]);
  return true;
}

}  // namespace ravelin::tools

#endif
