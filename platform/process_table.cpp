#include "platform/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/object_file.h"
#include "platform/shared_atomic.h"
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

// A second description of the table at `st`, for the hold byte's lock: a
// lock belongs to its description, and this one must outlive the slot
// byte's in a forked child.
Error OpenHoldsDescription(int dir, const struct stat& st, UniqueFd* out) {
  UniqueFd fd;
  Error e = OpenAt(dir, kProcessTableName, O_RDWR | O_NOFOLLOW, 0, &fd);
  if (e != Error::kNone) return e;
  struct stat again;
  if ((e = sys::Fstat(fd.get(), &again)) != Error::kNone) return e;
  if (again.st_ino != st.st_ino || again.st_dev != st.st_dev) return Error::kSystem;
  *out = std::move(fd);
  return Error::kNone;
}

}  // namespace

const std::uint32_t* ProcessTable::generations() const {
  return reinterpret_cast<const std::uint32_t*>(map_.data() + kPageSize);
}

Error ProcessTable::OpenAndClaim(int dir) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    UniqueFd fd;
    bool fresh = false;
    Error e = OpenAt(dir, kProcessTableName, O_RDWR | O_NOFOLLOW, 0, &fd);
    if (e == Error::kNotFound) {
      e = OpenAt(dir, kProcessTableName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
      fresh = true;
    }
    if (e != Error::kNone) return e;
    struct stat st;
    if ((e = sys::Fstat(fd.get(), &st)) != Error::kNone || (e = CheckOwnFile(st)) != Error::kNone)
      return e;
    if (!fresh) {
      bool held = true;
      // Slot bytes and hold bytes: a descendant that carries a dead
      // process's holds keeps the table as much as a live process does.
      if (sys::OfdHeldByOthers(fd.get(), kSlotLockBase, kTableLockBytes, &held) != Error::kNone)
        held = true;
      if (!held) {
        // Nobody lives: the leftover of processes that died.  It is replaced,
        // never truncated, since a process that is still exiting may have it
        // mapped.
        UnlinkIfPossible(dir, kProcessTableName);
        continue;
      }
      if (static_cast<std::size_t>(st.st_size) != kTableSize) return Error::kCorrupt;
    }
    // Every page is reserved before any is touched: a slot's page that the
    // filesystem cannot supply would otherwise fault at the first store.
    Mapping map;
    if ((e = sys::Fallocate(fd.get(), kTableSize)) != Error::kNone ||
        (e = Mapping::Map(fd.get(), kTableSize, &map)) != Error::kNone) {
      if (fresh) UnlinkIfPossible(dir, kProcessTableName);
      return e;
    }
    auto* hdr = reinterpret_cast<ObjectFileHeader*>(map.data());
    if (fresh) {
      hdr->magic = kObjectMagic;
      hdr->layout = kObjectLayout;
      hdr->kind = static_cast<std::uint16_t>(Kind::kProcessTable);
      hdr->payload_size = kSlots * sizeof(std::uint32_t);
      StoreRelease(&hdr->ready, 1u);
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
      // A slot whose process died may still have its holds carried by a
      // forked descendant: its token must stay that process's.
      bool carried = true;
      if (sys::OfdHeldByOthers(fd.get(), kHoldLockBase + slot, 1, &carried) != Error::kNone ||
          carried) {
        (void)sys::OfdLock(fd.get(), F_UNLCK, kSlotLockBase + slot, 1);
        continue;
      }
      UniqueFd holds;
      if ((e = OpenHoldsDescription(dir, st, &holds)) != Error::kNone ||
          (e = sys::OfdLock(holds.get(), F_WRLCK, kHoldLockBase + slot, 1)) != Error::kNone) {
        (void)sys::OfdLock(fd.get(), F_UNLCK, kSlotLockBase + slot, 1);
        return e;
      }
      const std::uint32_t gen = (LoadAcquire(&gens[slot]) & kGenerationMask) % kGenerationMask + 1;
      StoreRelease(&gens[slot], gen);
      fd_ = std::move(fd);
      holds_fd_ = std::move(holds);
      map_ = std::move(map);
      token_ = (gen << kGenerationShift) | slot;
      return Error::kNone;
    }
    return Error::kBusy;
  }
  return Error::kSystem;
}

bool ProcessTable::ByteHeld(std::uint32_t token, off_t base) const {
  const std::uint32_t slot = TokenSlot(token), gen = TokenGeneration(token);
  if (slot == 0 || gen == 0) return false;  // never a token of a live process
  if (!map_) return true;
  if ((LoadAcquire(&generations()[slot]) & kGenerationMask) != gen) return false;
  bool held = true;
  if (sys::OfdHeldByOthers(fd_.get(), base + slot, 1, &held) != Error::kNone) return true;
  return held;
}

bool ProcessTable::Alive(std::uint32_t token) const {
  if (token != 0 && token == token_) return true;
  return ByteHeld(token, kSlotLockBase);
}

bool ProcessTable::HolderAlive(std::uint32_t token) const {
  if (token != 0 && token == token_ && holds_fd_) return true;
  return ByteHeld(token, kHoldLockBase);
}

bool ProcessTable::OthersAlive() const {
  bool held = true;
  if (!fd_ ||
      sys::OfdHeldByOthers(fd_.get(), kSlotLockBase, kTableLockBytes, &held) != Error::kNone)
    return true;
  return held;
}

bool ProcessTable::LetGoOfHolds() {
  if (!holds_fd_) return false;
  holds_fd_.reset();
  // Our slot byte is locked through fd_, another description: what the
  // query finds at the hold byte is a descendant's reference.
  bool carried = true;
  if (sys::OfdHeldByOthers(fd_.get(), kHoldLockBase + TokenSlot(token_), 1, &carried) !=
      Error::kNone)
    return true;
  return carried;
}

void ProcessTable::ForgetAfterFork() {
  // Closing our reference leaves the parent's slot lock with the parent;
  // its hold byte we carry until we hold what we inherited ourselves (an
  // ancestor's, when we forked before our first call).
  fd_.reset();
  map_.reset();
  if (holds_fd_) inherited_holds_ = std::move(holds_fd_);
  token_ = 0;
}

namespace {

bool ByteHeldInTable(int table_fd, std::uint32_t token, off_t base) {
  const std::uint32_t slot = TokenSlot(token), gen = TokenGeneration(token);
  if (slot == 0 || gen == 0) return false;
  std::uint32_t stored = 0;
  std::size_t got = 0;
  if (sys::Pread(table_fd, &stored, sizeof stored,
                 static_cast<off_t>(kPageSize + slot * sizeof stored), &got) != Error::kNone ||
      got != sizeof stored)
    return true;
  if ((stored & kGenerationMask) != gen) return false;
  bool held = true;
  if (sys::OfdHeldByOthers(table_fd, base + slot, 1, &held) != Error::kNone) return true;
  return held;
}

}  // namespace

bool TokenAliveInTable(int table_fd, std::uint32_t token) {
  return ByteHeldInTable(table_fd, token, kSlotLockBase);
}

bool HolderAliveInTable(int table_fd, std::uint32_t token) {
  return ByteHeldInTable(table_fd, token, kHoldLockBase);
}

}  // namespace ravelin::platform
