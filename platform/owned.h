// Owning types for the system's resources: a descriptor and a mapping.  The
// owner releases on destruction, so that no error path closes or unmaps by
// hand; release() hands the resource over (a mapping kept for the life of
// the process).  Every descriptor of the library is opened by OpenAt into a
// UniqueFd, and every mapping by Mapping::Map.
#ifndef RAVELIN_PLATFORM_OWNED_H
#define RAVELIN_PLATFORM_OWNED_H

#include <cstddef>
#include <utility>

#include "platform/sys.h"

namespace ravelin::platform {

class UniqueFd {
 public:
  constexpr UniqueFd() = default;
  constexpr explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // The descriptor is gone whatever close() says: nothing is left to do.
    if (fd_ >= 0) (void)sys::Close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens `name` in `dir` as sys::OpenAt does, into *out, which then owns the
// descriptor (and closes the one it held); *out is left alone on failure.
inline Error OpenAt(int dir, const char* name, int flags, mode_t mode, UniqueFd* out) {
  int fd = -1;
  const Error e = sys::OpenAt(dir, name, flags, mode, &fd);
  if (e == Error::kNone) out->reset(fd);
  return e;
}

// A shared read-write mapping of a whole file (or of its first `size` bytes).
class Mapping {
 public:
  constexpr Mapping() = default;
  Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), size_(o.size_) {}
  Mapping& operator=(Mapping&& o) noexcept {
    if (this != &o) {
      reset();
      addr_ = std::exchange(o.addr_, nullptr);
      size_ = o.size_;
    }
    return *this;
  }
  ~Mapping() { reset(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  static Error Map(int fd, std::size_t size, Mapping* out) {
    void* addr = nullptr;
    Error e = sys::Map(fd, size, &addr);
    if (e != Error::kNone) return e;
    out->reset();
    out->addr_ = addr;
    out->size_ = size;
    return Error::kNone;
  }

  unsigned char* data() const { return static_cast<unsigned char*>(addr_); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return addr_ != nullptr; }
  // Keeps the bytes mapped for good; the caller holds the address.
  void* release() { return std::exchange(addr_, nullptr); }
  void reset() {
    // An unmap fails only for a range that is not a mapping; ours is one.
    if (addr_ != nullptr) (void)sys::Unmap(addr_, size_);
    addr_ = nullptr;
  }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ravelin::platform

#endif
