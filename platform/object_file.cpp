#include "platform/object_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/shared_atomic.h"
#include "platform/sys.h"

namespace ravelin::platform {
namespace {

// The byte that processes of the first layout read-lock while they hold an
// object of theirs.
constexpr off_t kFirstLayoutHoldByte = 0;

// Holders are read and written under the namespace lock, one 32-bit
// access each.
std::uint32_t HolderAt(const ObjectFileHeader* h, std::size_t i) {
  return LoadRelaxed(&h->holders[i]);
}

}  // namespace

bool AnyLiveHolder(const ObjectFileHeader& h, std::uint32_t except, const ProcessTable& table) {
  for (std::size_t i = 0; i < kMaxHolders; ++i) {
    const std::uint32_t t = HolderAt(&h, i);
    if (t != 0 && t != except && table.HolderAlive(t)) return true;
  }
  return false;
}

// Records `me` among the holders, in a free entry or in one of a dead
// process; kBusy when every entry holds a live process.
Error AddHolder(ObjectFileHeader* h, std::uint32_t me, const ProcessTable& table) {
  std::size_t free = kMaxHolders;
  for (std::size_t i = 0; i < kMaxHolders; ++i) {
    const std::uint32_t t = HolderAt(h, i);
    if (t == me) return Error::kNone;
    if (t == 0 && free == kMaxHolders) free = i;
  }
  for (std::size_t i = 0; free == kMaxHolders && i < kMaxHolders; ++i)
    if (!table.HolderAlive(HolderAt(h, i))) free = i;
  if (free == kMaxHolders) return Error::kBusy;
  StoreRelaxed(&h->holders[free], me);
  return Error::kNone;
}

void RemoveHolder(ObjectFileHeader* h, std::uint32_t me) {
  for (std::size_t i = 0; i < kMaxHolders; ++i)
    if (HolderAt(h, i) == me) StoreRelaxed(&h->holders[i], 0u);
}

namespace {

// Whether a process of the first layout holds a file of this name in the
// user's folder: the channel is then theirs, and not ours to shadow.
bool HeldByFirstLayout(const UserDirs& dirs, const std::string& enc) {
  UniqueFd fd;
  struct stat st;
  bool held = false;
  return OpenOwnFileForReading(dirs.folder.get(), enc.c_str(), &fd, &st) == Error::kNone &&
         sys::OfdHeldByOthers(fd.get(), kFirstLayoutHoldByte, 1, &held) == Error::kNone && held;
}

// The folder and the layout of the release before this one: layout 2,
// whose objects live in "v2" beside ours and record their holders in the
// header as ours do, judged by the process table in that folder.
constexpr char kPreviousLayoutFolder[] = "v2";
constexpr std::uint16_t kPreviousLayout = 2;
static_assert(kPreviousLayout + 1 == kObjectLayout);

// Whether a live process of the previous layout holds a region of this
// name: the channel is then theirs, as with the first layout.  Read only,
// through descriptors of our own: their files are never changed.
bool HeldByPreviousLayout(const UserDirs& dirs, const std::string& enc) {
  UniqueFd folder, table, file;
  struct stat st;
  if (OpenAt(dirs.folder.get(), kPreviousLayoutFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
             &folder) != Error::kNone ||
      OpenOwnFileForReading(folder.get(), enc.c_str(), &file, &st) != Error::kNone ||
      OpenOwnFileForReading(folder.get(), kProcessTableName, &table, &st) != Error::kNone)
    return false;
  ObjectFileHeader h{};
  if (!ReadObjectHeader(file.get(), &h) || h.magic != kObjectMagic || h.layout != kPreviousLayout ||
      h.kind != static_cast<std::uint16_t>(Kind::kRegion))
    return false;
  for (std::size_t i = 0; i < kMaxHolders; ++i)
    if (h.holders[i] != 0 && HolderAliveInTable(table.get(), h.holders[i])) return true;
  return false;
}

// Creates the object's file complete, pages reserved and us recorded as its
// one holder, and only then gives it its name: a file at a name is never
// half-made, whatever happens to its creator.  Without /proc (which the
// naming of an unnamed file needs) the file is made at its name directly.
// Called under the namespace lock, with no file at the name.
Error CreateFile(const UserDirs& dirs, const ProcessTable& table, Kind kind, const std::string& enc,
                 std::uint32_t payload_size, Mapping* map, struct stat* st, bool unnamed = true) {
  const int dir = dirs.objects.get();
  UniqueFd fd;
  bool named = false;
  Error e = Error::kSystem;
  if (unnamed) e = OpenAt(dir, ".", O_RDWR | O_TMPFILE, 0600, &fd);
  if (e != Error::kNone) {
    e = OpenAt(dir, enc.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
    named = true;
  }
  if (e != Error::kNone) return e;
  auto fail = [&](Error err) {
    if (named) UnlinkIfPossible(dir, enc.c_str());  // never held: not an object
    map->reset();
    return err;
  };
  const std::size_t size = kPayloadOffset + RoundToPages(payload_size);
  // The pages are reserved before the header is written: a full filesystem
  // is an ordinary failure, never a fault in the caller.
  if ((e = sys::Fallocate(fd.get(), static_cast<off_t>(size))) != Error::kNone ||
      (e = Mapping::Map(fd.get(), size, map)) != Error::kNone)
    return fail(e);
  auto* h = reinterpret_cast<ObjectFileHeader*>(map->data());
  h->magic = kObjectMagic;
  h->layout = kObjectLayout;
  h->kind = static_cast<std::uint16_t>(kind);
  h->payload_size = payload_size;
  StoreRelaxed(&h->holders[0], table.token());
  StoreRelease(&h->ready, 1u);
  if (!named) {
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
    if ((e = sys::LinkAt(AT_FDCWD, proc, dir, enc.c_str(), AT_SYMLINK_FOLLOW)) != Error::kNone) {
      map->reset();
      fd.reset();
      return CreateFile(dirs, table, kind, enc, payload_size, map, st, false);
    }
  }
  if ((e = sys::Fstat(fd.get(), st)) != Error::kNone) return fail(e);
  return Error::kNone;
}

}  // namespace

// What a file at the name is:
//  * a header of another layout: another release's, refused and untouched;
//  * with a live holder: the object, if its header is what we expect;
//  * without one (a file shorter than a header has none): the leftover of
//    processes that died, whatever its size or contents: it does not exist
//    as an object any more, and is replaced.
Error OpenObjectFile(const UserDirs& dirs, const ProcessTable& table, Kind kind,
                     const std::string& enc, std::uint32_t payload_size, bool create, Mapping* map,
                     struct stat* st, bool* created) {
  const int dir = dirs.objects.get();
  if (kind == Kind::kRegion && (HeldByFirstLayout(dirs, enc) || HeldByPreviousLayout(dirs, enc)))
    return Error::kIncompatible;
  *created = false;
  UniqueFd fd;
  Error e = OpenAt(dir, enc.c_str(), O_RDWR | O_NOFOLLOW, 0, &fd);
  if (e == Error::kNone) {
    if ((e = sys::Fstat(fd.get(), st)) != Error::kNone || (e = CheckOwnFile(*st)) != Error::kNone)
      return e;
    ObjectFileHeader h{};
    std::size_t got = 0;
    if ((e = sys::Pread(fd.get(), &h, sizeof h, 0, &got)) != Error::kNone) return e;
    // A file shorter than a header records no holder: whatever cut it, it
    // is nobody's object now (h stays zero behind the bytes read).
    if (got == sizeof h && h.magic == kObjectMagic && h.layout != kObjectLayout)
      return Error::kIncompatible;
    if (got != sizeof h || !AnyLiveHolder(h, 0, table)) {
      // Replaced, never truncated: an exiting process may still have it
      // mapped.
      UnlinkIfPossible(dir, enc.c_str());
      e = Error::kNotFound;
    } else {
      const auto size = static_cast<std::size_t>(st->st_size);
      if ((e = CheckObjectHeader(h, kind, payload_size, size)) != Error::kNone) return e;
      // Its creator reserved the pages; one that did not left holes, which
      // we fill now, or refuse the object.
      if ((e = sys::Fallocate(fd.get(), static_cast<off_t>(size))) != Error::kNone ||
          (e = Mapping::Map(fd.get(), size, map)) != Error::kNone)
        return e;
      auto* mapped = reinterpret_cast<ObjectFileHeader*>(map->data());
      if ((e = AddHolder(mapped, table.token(), table)) != Error::kNone) return e;
    }
  }
  if (e == Error::kNotFound) {
    if (!create) return e;
    if ((e = CreateFile(dirs, table, kind, enc, payload_size, map, st)) != Error::kNone) return e;
    *created = true;
    return Error::kNone;
  }
  return e;
}

bool ReadObjectHeader(int fd, ObjectFileHeader* h) {
  std::size_t got = 0;
  return sys::Pread(fd, h, sizeof *h, 0, &got) == Error::kNone && got == sizeof *h;
}

// Removes the file at `name` in the layout folder when no live process but
// `except` holds it: an object of ours, or a damaged file of ours (cut
// short, or a header we never wrote), which records no live holder.
// Another layout's file is left alone.  Reads the file, never a mapping: a
// mapping of a file somebody cut would fault.
void RemoveIfUnheld(int dir, const char* name, const ProcessTable& table, std::uint32_t except) {
  UniqueFd fd;
  struct stat st;
  if (OpenOwnFileForReading(dir, name, &fd, &st) != Error::kNone) return;
  ObjectFileHeader h{};
  std::size_t got = 0;
  if (sys::Pread(fd.get(), &h, sizeof h, 0, &got) != Error::kNone) return;
  if (got == sizeof h) {
    if (h.magic == kObjectMagic && h.layout != kObjectLayout) return;
    if (AnyLiveHolder(h, except, table)) return;
  }
  UnlinkIfPossible(dir, name);
}

}  // namespace ravelin::platform
