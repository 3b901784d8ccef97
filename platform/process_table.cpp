#include "platform/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/object_file.h"
#include "platform/sys.h"
#include "platform/user_dir.h"

namespace ravelin::platform {
namespace {

constexpr std::size_t kTableSize = kPageSize + kSlots * sizeof(std::uint32_t);
// A table found without live process is replaced: at most once per claim.
constexpr int kOpenAttempts = 2;

bool ValidTableHeader(const ObjectFileHeader& h) {
  return h.magic == kObjectMagic && h.layout == kObjectLayout &&
         h.kind == static_cast<std::uint16_t>(Kind::kProcessTable) && h.ready == 1;
}

}  // namespace

const std::uint32_t* ProcessTable::generations() const {
  return reinterpret_cast<const std::uint32_t*>(map_.data() + kPageSize);
}

Error ProcessTable::OpenAndClaim(int dir) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int raw;
    bool fresh = false;
    Error e = sys::OpenAt(dir, kProcessTableName, O_RDWR | O_NOFOLLOW, 0, &raw);
    if (e == Error::kNotFound) {
      e = sys::OpenAt(dir, kProcessTableName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &raw);
      fresh = true;
    }
    if (e != Error::kNone) return e;
    UniqueFd fd(raw);
    struct stat st;
    if ((e = sys::Fstat(fd.get(), &st)) != Error::kNone || (e = CheckOwnFile(st)) != Error::kNone)
      return e;
    if (!fresh) {
      bool held = true;
      if (sys::OfdHeldByOthers(fd.get(), kSlotLockBase, kSlots, &held) != Error::kNone) held = true;
      if (!held) {
        // Nobody lives: the leftover of processes that died.  It is replaced,
        // never truncated, since a process that is still exiting may have it
        // mapped.
        sys::UnlinkAt(dir, kProcessTableName, 0);
        continue;
      }
      if (static_cast<std::size_t>(st.st_size) != kTableSize) return Error::kCorrupt;
    }
    // Every page is reserved before any is touched: a slot's page that the
    // filesystem cannot supply would otherwise fault at the first store.
    Mapping map;
    if ((e = sys::Fallocate(fd.get(), kTableSize)) != Error::kNone ||
        (e = Mapping::Map(fd.get(), kTableSize, &map)) != Error::kNone) {
      if (fresh) sys::UnlinkAt(dir, kProcessTableName, 0);
      return e;
    }
    auto* hdr = reinterpret_cast<ObjectFileHeader*>(map.data());
    if (fresh) {
      hdr->magic = kObjectMagic;
      hdr->layout = kObjectLayout;
      hdr->kind = static_cast<std::uint16_t>(Kind::kProcessTable);
      hdr->payload_size = kSlots * sizeof(std::uint32_t);
      __atomic_store_n(&hdr->ready, 1u, __ATOMIC_RELEASE);
    } else if (!ValidTableHeader(*hdr)) {
      return Error::kCorrupt;
    }
    auto* gens = reinterpret_cast<std::uint32_t*>(map.data() + kPageSize);
    const std::uint32_t start = (sys::Getpid() * kSlotHashMultiplier) % (kSlots - 1);
    for (std::uint32_t i = 0; i < kSlots - 1; ++i) {
      const std::uint32_t slot = (start + i) % (kSlots - 1) + 1;
      e = sys::OfdLock(fd.get(), F_WRLCK, kSlotLockBase + slot, 1);
      if (e == Error::kBusy) continue;
      if (e != Error::kNone) return e;
      const std::uint32_t gen =
          (__atomic_load_n(&gens[slot], __ATOMIC_ACQUIRE) & kGenerationMask) % kGenerationMask + 1;
      __atomic_store_n(&gens[slot], gen, __ATOMIC_RELEASE);
      fd_ = std::move(fd);
      map_ = std::move(map);
      token_ = (gen << kGenerationShift) | slot;
      return Error::kNone;
    }
    return Error::kBusy;
  }
  return Error::kSystem;
}

bool ProcessTable::Alive(std::uint32_t token) const {
  if (token != 0 && token == token_) return true;
  const std::uint32_t slot = TokenSlot(token), gen = TokenGeneration(token);
  if (slot == 0 || gen == 0) return false;  // never a token of a live process
  if (!map_) return true;
  if ((__atomic_load_n(&generations()[slot], __ATOMIC_ACQUIRE) & kGenerationMask) != gen) return false;
  bool held = true;
  if (sys::OfdHeldByOthers(fd_.get(), kSlotLockBase + slot, 1, &held) != Error::kNone) return true;
  return held;
}

bool ProcessTable::OthersAlive() const {
  bool held = true;
  if (!fd_ || sys::OfdHeldByOthers(fd_.get(), kSlotLockBase, kSlots, &held) != Error::kNone) return true;
  return held;
}

void ProcessTable::ForgetAfterFork() {
  // Closing our reference leaves the parent's lock with the parent.
  fd_.reset();
  map_.reset();
  token_ = 0;
}

bool TokenAliveInTable(int table_fd, std::uint32_t token) {
  const std::uint32_t slot = TokenSlot(token), gen = TokenGeneration(token);
  if (slot == 0 || gen == 0) return false;
  std::uint32_t stored = 0;
  std::size_t got = 0;
  if (sys::Pread(table_fd, &stored, sizeof stored, static_cast<off_t>(kPageSize + slot * sizeof stored),
                 &got) != Error::kNone || got != sizeof stored)
    return true;
  if ((stored & kGenerationMask) != gen) return false;
  bool held = true;
  if (sys::OfdHeldByOthers(table_fd, kSlotLockBase + slot, 1, &held) != Error::kNone) return true;
  return held;
}

}  // namespace ravelin::platform
