#include "platform/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/sys.h"

namespace ravelin::platform {

// Lets the store's functions reach Object's private members.
class ObjectStoreAccess {
 public:
  static Object* New() { return new (std::nothrow) Object(); }
  static int& fd(Object* o) { return o->fd_; }
  static bool& held(Object* o) { return o->held_; }
  static void*& view(Object* o) { return o->view_; }
  static std::uint64_t& dev(Object* o) { return o->dev_; }
  static std::uint64_t& ino(Object* o) { return o->ino_; }
  static void Set(Object* o, Kind kind, void* base, std::size_t map_size, std::string enc) {
    o->kind_ = kind;
    o->header_ = static_cast<ObjectFileHeader*>(base);
    o->payload_ = static_cast<unsigned char*>(base) + kPayloadOffset;
    o->payload_capacity_ = map_size - kPayloadOffset;
    o->map_size_ = map_size;
    o->encoded_ = std::move(enc);
  }
};

namespace {

using A = ObjectStoreAccess;

constexpr char kProcsName[] = ".procs";
constexpr std::uint32_t kSlots = 65536;          // slot 0 unused
constexpr off_t kSlotLockBase = 1 << 20;         // lock byte of slot s: base + s
constexpr std::size_t kProcsSize = kPageSize + kSlots * sizeof(std::uint32_t);
constexpr std::uint32_t kGenMask = 0x7FFF;       // 15 bits: tokens fit in 31 bits

std::size_t RoundToPages(std::size_t n) { return (n + kPageSize - 1) / kPageSize * kPageSize; }

bool PlainByte(unsigned char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '-') return true;
  return c == '.' && !first;
}

struct Store {
  std::mutex mu;  // guards all below; taken by the fork handlers too
  bool inited = false;
  std::string path;
  int dirfd = -1;
  int procs_fd = -1;
  std::uint32_t* gens = nullptr;  // the process table's generation per slot
  std::unordered_map<std::string, Object*> objects;  // by encoded name
};

Store& S() {
  // Never destroyed: threads may still use objects while the process exits.
  static Store* s = new Store;
  return *s;
}

std::atomic<std::uint32_t> g_token{0};

// This thread's last failure, for LastFailure.
thread_local Error t_last_failure = Error::kNone;
thread_local long t_folder_owner = -1;

Error Note(Error e) {
  t_last_failure = e;
  if (e != Error::kAccess) t_folder_owner = -1;
  return e;
}

// Every file we accept: a regular file of ours, no other permission, one link.
Error CheckOwnFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Error::kAccess;
  if (st.st_uid != ::geteuid()) return Error::kAccess;
  if ((st.st_mode & 077) != 0) return Error::kAccess;
  if (st.st_nlink != 1) return Error::kAccess;
  return Error::kNone;
}

// How long a process waits for the namespace lock.  A holder keeps it for
// the microseconds of one open or of one process's clean-up; one that keeps
// it longer has been stopped (SIGSTOP, a debugger), and waiting for it would
// hang every process of the user in its opens and at its exit.
constexpr std::int64_t kNamespaceLockTimeoutMs = 1000;

// Takes the flock on the folder, waiting at most timeout_ms (-1: no bound).
Error LockFolder(int fd, std::int64_t timeout_ms) {
  Error e = sys::Flock(fd, LOCK_EX | LOCK_NB);
  if (e != Error::kBusy) return e;
  if (timeout_ms < 0) return sys::Flock(fd, LOCK_EX);
  const std::int64_t deadline = sys::MonotonicNanos() + timeout_ms * 1000000;
  long nap_ns = 20000;
  for (;;) {
    struct timespec nap {0, nap_ns};
    ::nanosleep(&nap, nullptr);
    e = sys::Flock(fd, LOCK_EX | LOCK_NB);
    if (e != Error::kBusy) return e;
    if (sys::MonotonicNanos() >= deadline) return Error::kTimedOut;
    if (nap_ns < 1000000) nap_ns *= 2;
  }
}

// Serialises opens and closes of the user's objects across processes.
class NamespaceLock {
 public:
  explicit NamespaceLock(int dirfd, std::int64_t timeout_ms = kNamespaceLockTimeoutMs) : fd_(dirfd) {
    ok_ = LockFolder(fd_, timeout_ms) == Error::kNone;
  }
  ~NamespaceLock() {
    if (ok_) sys::Flock(fd_, LOCK_UN);
  }
  bool ok() const { return ok_; }
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;

 private:
  int fd_;
  bool ok_;
};

// Opens the user's folder, creating it owner-only, and takes the namespace
// lock on it; refuses a folder that is not ours.  A folder removed by the
// last process of an earlier generation while we waited for its lock is
// opened anew.
Error OpenFolder(Store& s) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/shm/ravelin-%u", static_cast<unsigned>(::geteuid()));
  s.path = path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    Error e = sys::Mkdir(path, 0700);
    if (e != Error::kNone && e != Error::kBusy) return e;
    int fd;
    e = sys::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd);
    if (e == Error::kNotFound) continue;
    if (e != Error::kNone) return e;
    struct stat st;
    if (sys::Fstat(fd, &st) != Error::kNone || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      sys::Close(fd);
      t_folder_owner = static_cast<long>(st.st_uid);
      return Error::kAccess;
    }
    if ((e = LockFolder(fd, kNamespaceLockTimeoutMs)) != Error::kNone) {
      sys::Close(fd);
      return e;
    }
    if (sys::Fstat(fd, &st) == Error::kNone && st.st_nlink == 0) {  // removed meanwhile
      sys::Close(fd);
      continue;
    }
    // Returned locked: the caller claims its slot before anybody can find
    // the folder empty of live processes and remove it.
    s.dirfd = fd;
    return Error::kNone;
  }
  return Error::kSystem;
}

// Opens (or creates) the process table and claims a slot for this process.
// Called with the namespace lock held.
Error ClaimSlot(Store& s) {
  int fd;
  Error e = sys::OpenAt(s.dirfd, kProcsName, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, &fd);
  if (e != Error::kNone) return e;
  struct stat st;
  if ((e = sys::Fstat(fd, &st)) != Error::kNone || (e = CheckOwnFile(st)) != Error::kNone) {
    sys::Close(fd);
    return e;
  }
  bool held = false;
  if (sys::OfdHeldByOthers(fd, kSlotLockBase, kSlots, &held) != Error::kNone) held = true;
  if (!held || static_cast<std::size_t>(st.st_size) != kProcsSize) {
    if (held) {  // a live table of the wrong size: not ours to repair
      sys::Close(fd);
      return Error::kCorrupt;
    }
    if (sys::Ftruncate(fd, 0) != Error::kNone || sys::Ftruncate(fd, kProcsSize) != Error::kNone) {
      sys::Close(fd);
      return Error::kNoMemory;
    }
  }
  // Every page of the table is reserved before any is touched: a slot's page
  // that the filesystem cannot supply would otherwise fault (SIGBUS) at the
  // first store into it.
  if ((e = sys::Fallocate(fd, kProcsSize)) != Error::kNone) {
    sys::Close(fd);
    return e;
  }
  void* base;
  if ((e = sys::Map(fd, kProcsSize, &base)) != Error::kNone) {
    sys::Close(fd);
    return e;
  }
  auto* hdr = static_cast<ObjectFileHeader*>(base);
  if (!held) {
    hdr->magic = kObjectMagic;
    hdr->layout = kObjectLayout;
    hdr->kind = static_cast<std::uint16_t>(Kind::kProcessTable);
    hdr->payload_size = kSlots * sizeof(std::uint32_t);
    hdr->ready = 1;
  } else if (hdr->magic != kObjectMagic || hdr->layout != kObjectLayout ||
             hdr->kind != static_cast<std::uint16_t>(Kind::kProcessTable)) {
    sys::Unmap(base, kProcsSize);
    sys::Close(fd);
    return Error::kCorrupt;
  }
  auto* gens = reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(base) + kPageSize);
  std::uint32_t start = (static_cast<std::uint32_t>(::getpid()) * 2654435761u) % (kSlots - 1);
  for (std::uint32_t i = 0; i < kSlots - 1; ++i) {
    std::uint32_t slot = (start + i) % (kSlots - 1) + 1;
    if (sys::OfdLock(fd, F_WRLCK, kSlotLockBase + slot, 1, false) != Error::kNone) continue;
    std::uint32_t gen = (__atomic_load_n(&gens[slot], __ATOMIC_ACQUIRE) & kGenMask) % kGenMask + 1;
    __atomic_store_n(&gens[slot], gen, __ATOMIC_RELEASE);
    if (s.gens != nullptr) sys::Unmap(reinterpret_cast<unsigned char*>(s.gens) - kPageSize, kProcsSize);
    if (s.procs_fd >= 0) sys::Close(s.procs_fd);
    s.procs_fd = fd;
    s.gens = gens;
    g_token.store((gen << 16) | slot, std::memory_order_release);
    return Error::kNone;
  }
  sys::Unmap(base, kProcsSize);
  sys::Close(fd);
  return Error::kBusy;
}

void AtForkPrepare() { S().mu.lock(); }
void AtForkParent() { S().mu.unlock(); }
void AtForkChild();

// Called with s.mu held.
Error EnsureInit(Store& s) {
  if (s.inited) return Error::kNone;
  Error e = OpenFolder(s);  // returns with the namespace lock held
  if (e != Error::kNone) return e;
  e = ClaimSlot(s);
  sys::Flock(s.dirfd, LOCK_UN);
  if (e != Error::kNone) {
    sys::Close(s.dirfd);
    s.dirfd = -1;
    return e;
  }
  static bool registered = false;
  if (!registered) {
    ::pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
    registered = true;
  }
  s.inited = true;
  return Error::kNone;
}

// Validates the header of a held object against what the caller expects.
Error CheckHeader(const ObjectFileHeader* h, Kind kind, std::uint32_t payload_size,
                  std::size_t file_size) {
  if (h->magic != kObjectMagic || h->layout != kObjectLayout || h->ready != 1) return Error::kCorrupt;
  if (h->kind != static_cast<std::uint16_t>(kind)) return Error::kWrongKind;
  if (h->payload_size > kMaxPayload) return Error::kCorrupt;
  if (payload_size != 0 && h->payload_size != payload_size) return Error::kCorrupt;
  if (file_size != kPayloadOffset + RoundToPages(h->payload_size)) return Error::kCorrupt;
  return Error::kNone;
}

// Opens, validates, initialises when fresh, maps and holds one object file.
// Called with s.mu and the namespace lock held.  payload_size 0: open only.
Error OpenFile(Store& s, Kind kind, const std::string& enc, std::uint32_t payload_size,
               bool create, Object** out, bool* created) {
  int fd;
  bool fresh = false;
  Error e = sys::OpenAt(s.dirfd, enc.c_str(), O_RDWR | O_NOFOLLOW, 0, &fd);
  if (e == Error::kNotFound) {
    if (!create) return e;
    e = sys::OpenAt(s.dirfd, enc.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
    fresh = true;
  }
  if (e != Error::kNone) return e;
  struct stat st;
  if ((e = sys::Fstat(fd, &st)) != Error::kNone || (e = CheckOwnFile(st)) != Error::kNone) {
    sys::Close(fd);
    return e;
  }
  if (!fresh) {
    bool held = true;
    sys::OfdHeldByOthers(fd, kHoldLockByte, 1, &held);
    if (!held) {
      // Left behind by processes that died: nobody holds it, so it does not
      // exist as an object any more.
      if (!create) {
        sys::UnlinkAt(s.dirfd, enc.c_str(), 0);
        sys::Close(fd);
        return Error::kNotFound;
      }
      fresh = true;
    }
  }
  std::size_t map_size;
  void* base = nullptr;
  if (fresh) {
    map_size = kPayloadOffset + RoundToPages(payload_size);
    // The pages are reserved before the header is written: a full
    // filesystem is an ordinary failure, never a fault in the caller.
    if (sys::Ftruncate(fd, 0) != Error::kNone ||
        (e = sys::Fallocate(fd, static_cast<off_t>(map_size))) != Error::kNone) {
      sys::UnlinkAt(s.dirfd, enc.c_str(), 0);  // nobody holds it: not an object
      sys::Close(fd);
      return e == Error::kNone ? Error::kNoMemory : e;
    }
    if ((e = sys::Map(fd, map_size, &base)) != Error::kNone) {
      sys::Close(fd);
      return e;
    }
    auto* h = static_cast<ObjectFileHeader*>(base);
    h->magic = kObjectMagic;
    h->layout = kObjectLayout;
    h->kind = static_cast<std::uint16_t>(kind);
    h->payload_size = payload_size;
    __atomic_store_n(&h->ready, 1u, __ATOMIC_RELEASE);
  } else {
    if (static_cast<std::size_t>(st.st_size) < kPageSize ||
        static_cast<std::size_t>(st.st_size) > kPayloadOffset + kMaxPayload) {
      sys::Close(fd);
      return Error::kCorrupt;
    }
    map_size = static_cast<std::size_t>(st.st_size);
    // Its creator reserved the pages; one that did not (an older release)
    // left holes that we fill now, or refuse the object.
    if ((e = sys::Fallocate(fd, static_cast<off_t>(map_size))) != Error::kNone ||
        (e = sys::Map(fd, map_size, &base)) != Error::kNone) {
      sys::Close(fd);
      return e;
    }
    e = CheckHeader(static_cast<ObjectFileHeader*>(base), kind, payload_size, map_size);
    if (e != Error::kNone) {
      sys::Unmap(base, map_size);
      sys::Close(fd);
      return e;
    }
  }
  if ((e = sys::OfdLock(fd, F_RDLCK, kHoldLockByte, 1, false)) != Error::kNone) {
    sys::Unmap(base, map_size);
    sys::Close(fd);
    return e;
  }
  Object* o = A::New();
  if (o == nullptr) {
    sys::Unmap(base, map_size);
    sys::Close(fd);
    return Error::kNoMemory;
  }
  A::Set(o, kind, base, map_size, enc);
  A::fd(o) = fd;
  A::held(o) = true;
  A::dev(o) = st.st_dev;
  A::ino(o) = st.st_ino;
  *out = o;
  if (created) *created = fresh;
  return Error::kNone;
}

Error AcquireNoted(Kind kind, std::string_view name, std::uint32_t payload_size, bool create,
                   Object** out, bool* created) {
  *out = nullptr;
  if (created) *created = false;
  std::string enc;
  if (!EncodeName(name, &enc)) return Error::kInvalidName;
  if (payload_size > kMaxPayload) return Error::kInvalidName;
  Store& s = S();
  std::lock_guard<std::mutex> guard(s.mu);
  Error e = EnsureInit(s);
  if (e != Error::kNone) return e;
  auto it = s.objects.find(enc);
  if (it != s.objects.end()) {
    Object* o = it->second;
    if (o->kind() != kind) return Error::kWrongKind;
    if (payload_size != 0 && o->header()->payload_size != payload_size) return Error::kCorrupt;
    if (!A::held(o)) return Error::kNotFound;  // released at exit
    *out = o;
    return Error::kNone;
  }
  NamespaceLock lock(s.dirfd);
  if (!lock.ok()) return Error::kSystem;
  Object* o = nullptr;
  e = OpenFile(s, kind, enc, payload_size, create, &o, created);
  if (e != Error::kNone) return e;
  try {
    s.objects.emplace(enc, o);
  } catch (...) {
    return Error::kNoMemory;  // the object stays held until the process ends
  }
  *out = o;
  return Error::kNone;
}

Error Acquire(Kind kind, std::string_view name, std::uint32_t payload_size, bool create,
              Object** out, bool* created) {
  t_folder_owner = -1;
  return Note(AcquireNoted(kind, name, payload_size, create, out, created));
}

// The child of a fork shares its parent's open file descriptions, and with
// them the parent's locks: it must hold everything through descriptions of
// its own, and claim a token of its own.  Runs single-threaded in the child.
void AtForkChild() {
  Store& s = S();
  if (s.inited) {
    int dirfd;
    if (sys::Open(s.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &dirfd) == Error::kNone) {
      sys::Close(s.dirfd);
      s.dirfd = dirfd;
      NamespaceLock lock(s.dirfd, -1);  // the holds must be taken again, whatever it takes
      for (auto& [enc, o] : s.objects) {
        if (!A::held(o)) continue;
        int fd;
        struct stat st;
        A::held(o) = false;
        if (sys::OpenAt(s.dirfd, enc.c_str(), O_RDWR | O_NOFOLLOW, 0, &fd) != Error::kNone) continue;
        if (sys::Fstat(fd, &st) != Error::kNone || st.st_ino != A::ino(o) ||
            st.st_dev != A::dev(o) ||
            sys::OfdLock(fd, F_RDLCK, kHoldLockByte, 1, false) != Error::kNone) {
          sys::Close(fd);
          continue;
        }
        sys::Close(A::fd(o));
        A::fd(o) = fd;
        A::held(o) = true;
      }
      if (ClaimSlot(s) != Error::kNone) g_token.store(0);
    }
  }
  s.mu.unlock();
}

// Calls fn with the name of every entry of the folder but "." and "..",
// until fn returns false.  False when the folder cannot be read.
template <class F>
bool ForEachEntry(int dirfd, F fn) {
  int fd = ::dup(dirfd);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  ::rewinddir(d);
  while (struct dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if (!fn(static_cast<const char*>(ent->d_name))) break;
  }
  ::closedir(d);
  return true;
}

// The user's folder holds only the process table: nothing else lives.
bool FolderOnlyHoldsTable(int dirfd) {
  bool only = true;
  bool read = ForEachEntry(dirfd, [&](const char* name) {
    only = std::strcmp(name, kProcsName) == 0;
    return only;
  });
  return read && only;
}

// Removes the files of other objects of the regions this process held that
// no live process holds: leftovers of processes that died.  The next opener
// of a name reclaims its file, but a name that nobody opens again (the
// events of a crashed listener, when only writers come back) would stay
// forever.  The objects of a channel are named after its region: the
// region's name, '_', a suffix.  Called with the namespace lock held, under
// which every open takes its hold, so an unheld file is never one that
// somebody is opening.
void RemoveStaleSiblings(int dirfd, const std::vector<std::string>& regions) {
  if (regions.empty()) return;
  ForEachEntry(dirfd, [&](const char* name) {
    std::string_view file(name);
    bool sibling = false;
    for (const auto& r : regions)
      sibling = sibling || (file.size() > r.size() + 1 && file.compare(0, r.size(), r) == 0 &&
                            file[r.size()] == '_');
    if (!sibling) return true;
    int ofd;
    if (sys::OpenAt(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &ofd) != Error::kNone)
      return true;
    struct stat st;
    bool held = true;
    if (sys::Fstat(ofd, &st) == Error::kNone && CheckOwnFile(st) == Error::kNone &&
        sys::OfdHeldByOthers(ofd, kHoldLockByte, 1, &held) == Error::kNone && !held)
      sys::UnlinkAt(dirfd, name, 0);
    sys::Close(ofd);
    return true;
  });
}

__attribute__((destructor)) void ReleaseAtExit() { ReleaseProcessObjects(); }

}  // namespace

// The listing itself; ListObjects notes its failure.
Error ListFolder(void (*fn)(const ObjectInfo&, void*), void* ctx);

bool EncodeName(std::string_view name, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->clear();
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (PlainByte(c, i == 0)) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
    if (out->size() > kMaxEncodedName) return false;
  }
  return true;
}

bool DecodeName(std::string_view enc, std::string* out) {
  out->clear();
  if (enc.empty()) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < enc.size(); ++i) {
    auto c = static_cast<unsigned char>(enc[i]);
    if (c == '%') {
      if (i + 2 >= enc.size()) return false;
      int hi = hex(enc[i + 1]), lo = hex(enc[i + 2]);
      if (hi < 0 || lo < 0) return false;
      auto b = static_cast<unsigned char>(hi * 16 + lo);
      if (PlainByte(b, out->empty())) return false;  // not canonical
      out->push_back(static_cast<char>(b));
      i += 2;
    } else {
      if (!PlainByte(c, out->empty())) return false;
      out->push_back(static_cast<char>(c));
    }
  }
  return true;
}

Error AcquireObject(Kind kind, std::string_view name, std::uint32_t payload_size, Object** out,
                    bool* created) {
  return Acquire(kind, name, payload_size, true, out, created);
}

Error OpenExistingObject(Kind kind, std::string_view name, Object** out) {
  return Acquire(kind, name, 0, false, out, nullptr);
}

void* ObjectView(Object* o, void* (*make)(Object*)) {
  std::lock_guard<std::mutex> guard(S().mu);
  if (A::view(o) == nullptr) A::view(o) = make(o);
  return A::view(o);
}

std::uint32_t ProcessToken() { return g_token.load(std::memory_order_relaxed); }

bool TokenAlive(std::uint32_t token) {
  std::uint32_t slot = token & 0xFFFF;
  std::uint32_t gen = (token >> 16) & kGenMask;
  if (token == ProcessToken()) return true;
  if (slot == 0 || gen == 0) return false;  // never a token of a live process
  Store& s = S();
  if (s.gens == nullptr) return true;
  if ((__atomic_load_n(&s.gens[slot], __ATOMIC_ACQUIRE) & kGenMask) != gen) return false;
  bool held = true;
  if (sys::OfdHeldByOthers(s.procs_fd, kSlotLockBase + slot, 1, &held) != Error::kNone) return true;
  return held;
}

Error TakeListenerLock(Object* region, int* token_fd) {
  *token_fd = -1;
  Store& s = S();
  int fd;
  Error e;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    if (!A::held(region)) return Error::kNotFound;
    e = sys::OpenAt(s.dirfd, region->encoded_name().c_str(), O_RDWR | O_NOFOLLOW, 0, &fd);
  }
  if (e != Error::kNone) return e;
  struct stat st;
  if (sys::Fstat(fd, &st) != Error::kNone || st.st_ino != A::ino(region) ||
      st.st_dev != A::dev(region)) {
    sys::Close(fd);
    return Error::kAccess;
  }
  if ((e = sys::OfdLock(fd, F_WRLCK, kListenerLockByte, 1, false)) != Error::kNone) {
    sys::Close(fd);
    return e;
  }
  *token_fd = fd;
  return Error::kNone;
}

void ReleaseListenerLock(int token_fd) {
  if (token_fd >= 0) sys::Close(token_fd);
}

bool ListenerAlive(Object* region) {
  bool held = true;
  if (sys::OfdHeldByOthers(A::fd(region), kListenerLockByte, 1, &held) != Error::kNone) return true;
  return held;
}

void ReleaseProcessObjects() {
  Store& s = S();
  std::lock_guard<std::mutex> guard(s.mu);
  if (!s.inited) return;
  NamespaceLock lock(s.dirfd);
  if (!lock.ok()) {
    // Without the lock no file may be removed: drop the holds only, and
    // leave the files to be reclaimed by their next openers.
    for (auto& [enc, o] : s.objects) {
      if (A::held(o)) sys::OfdLock(A::fd(o), F_UNLCK, kHoldLockByte, 1, false);
      A::held(o) = false;
    }
    return;
  }
  std::vector<std::string> regions;
  for (auto& [enc, o] : s.objects) {
    if (!A::held(o)) continue;
    if (o->kind() == Kind::kRegion) {
      try {
        regions.push_back(enc);
      } catch (...) {
      }
    }
    bool others = true;
    sys::OfdHeldByOthers(A::fd(o), kHoldLockByte, 1, &others);
    struct stat st;
    if (!others && sys::FstatAt(s.dirfd, enc.c_str(), &st) == Error::kNone &&
        st.st_ino == A::ino(o) && st.st_dev == A::dev(o)) {
      sys::UnlinkAt(s.dirfd, enc.c_str(), 0);
    }
    sys::OfdLock(A::fd(o), F_UNLCK, kHoldLockByte, 1, false);
    A::held(o) = false;
  }
  RemoveStaleSiblings(s.dirfd, regions);
  bool others = true;
  if (s.procs_fd >= 0) sys::OfdHeldByOthers(s.procs_fd, kSlotLockBase, kSlots, &others);
  if (!others && FolderOnlyHoldsTable(s.dirfd)) {
    sys::UnlinkAt(s.dirfd, kProcsName, 0);
    sys::UnlinkAt(AT_FDCWD, s.path.c_str(), AT_REMOVEDIR);
  }
}

std::string NamespacePath() {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/shm/ravelin-%u", static_cast<unsigned>(::geteuid()));
  return path;
}

Error LastFailure(long* folder_owner) {
  if (folder_owner != nullptr) *folder_owner = t_folder_owner;
  return t_last_failure;
}

Error ListObjects(void (*fn)(const ObjectInfo&, void*), void* ctx) {
  t_folder_owner = -1;
  return Note(ListFolder(fn, ctx));
}

Error ListFolder(void (*fn)(const ObjectInfo&, void*), void* ctx) {
  std::string path = NamespacePath();
  int dirfd;
  Error e = sys::Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &dirfd);
  if (e == Error::kNotFound) return Error::kNone;  // nothing exists
  if (e != Error::kNone) return e;
  struct stat dst;
  if (sys::Fstat(dirfd, &dst) != Error::kNone || dst.st_uid != ::geteuid() ||
      (dst.st_mode & 077) != 0) {
    sys::Close(dirfd);
    t_folder_owner = static_cast<long>(dst.st_uid);
    return Error::kAccess;
  }
  const bool read = ForEachEntry(dirfd, [&](const char* name) {
    if (name[0] == '.') return true;  // the store's own files
    ObjectInfo info{};
    if (!DecodeName(name, &info.name)) return true;
    int fd;
    if (sys::OpenAt(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd) != Error::kNone)
      return true;
    struct stat st;
    if (sys::Fstat(fd, &st) == Error::kNone && CheckOwnFile(st) == Error::kNone &&
        static_cast<std::size_t>(st.st_size) >= kPageSize &&
        static_cast<std::size_t>(st.st_size) <= kPayloadOffset + kMaxPayload) {
      bool held = false;
      sys::OfdHeldByOthers(fd, kHoldLockByte, 1, &held);
      info.live = held;
      ObjectFileHeader h;
      if (::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h)) {
        info.kind = static_cast<Kind>(h.kind);
        info.valid = CheckHeader(&h, info.kind, 0, static_cast<std::size_t>(st.st_size)) ==
                     Error::kNone;
        if (info.valid && info.kind == Kind::kRegion) {
          bool listener = false;
          sys::OfdHeldByOthers(fd, kListenerLockByte, 1, &listener);
          info.listener_alive = listener;
          if (::pread(fd, info.region_header, sizeof info.region_header, kPayloadOffset) !=
              static_cast<ssize_t>(sizeof info.region_header))
            std::memset(info.region_header, 0, sizeof info.region_header);
        }
      }
      fn(info, ctx);
    }
    sys::Close(fd);
    return true;
  });
  sys::Close(dirfd);
  return read ? Error::kNone : Error::kSystem;
}

}  // namespace ravelin::platform
