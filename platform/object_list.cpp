// ListObjects: the user's objects as their files show them, read without
// holding, opening as an object, or changing any of them.
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/failure.h"
#include "platform/object_store.h"
#include "platform/owned.h"
#include "platform/process_table.h"
#include "platform/sys.h"

namespace ravelin::platform {
namespace {

// The fields of one object file; false when it is not a file of ours.  A
// file of ours that is no whole object of this layout (cut short, grown, a
// header we never wrote) is damaged: the leftover of a process killed while
// it made the file, or of somebody's tampering.
bool ReadObject(int dir, int table_fd, const char* name, ObjectInfo* info) {
  UniqueFd fd;
  struct stat st;
  if (OpenOwnFileForReading(dir, name, &fd, &st) != Error::kNone) return false;
  ObjectFileHeader h{};
  std::size_t read = 0;
  if (sys::Pread(fd.get(), &h, sizeof h, 0, &read) != Error::kNone) return false;
  if (read != sizeof h) {
    info->damaged = true;  // no holder recorded: nobody's
    return true;
  }
  auto alive = [&](std::uint32_t token) {
    return token != 0 && table_fd >= 0 && TokenAliveInTable(table_fd, token);
  };
  auto holds = [&](std::uint32_t token) {
    return token != 0 && table_fd >= 0 && HolderAliveInTable(table_fd, token);
  };
  info->kind = static_cast<Kind>(h.kind);
  const Error check = CheckObjectHeader(h, info->kind, 0, static_cast<std::size_t>(st.st_size));
  if (check == Error::kIncompatible) return true;  // another release's: not ours to judge
  info->valid = check == Error::kNone;
  info->damaged = !info->valid;
  for (std::uint32_t t : h.holders) {
    if (holds(t)) {
      info->live = true;
      break;
    }
  }
  if (info->damaged) return true;
  for (unsigned i = 0; i < kObjectLocks; ++i) info->lock_alive[i] = alive(h.locks[i]);
  std::size_t got = 0;
  if (sys::Pread(fd.get(), info->payload_words, sizeof info->payload_words, kPayloadOffset, &got) !=
          Error::kNone ||
      got != sizeof info->payload_words)
    for (auto& w : info->payload_words) w = 0;
  return true;
}

// *owner: the owner of a folder refused as not the user's.
Error List(void (*fn)(const ObjectInfo&, void*), void* ctx, long* owner) {
  UserDirs dirs;
  Error e = OpenUserDirsForListing(&dirs, owner);
  if (e == Error::kNotFound) return Error::kNone;  // nothing exists
  if (e != Error::kNone) return e;
  const int dir = dirs.objects.get();
  // Without a table no process lives: every object is a leftover.
  UniqueFd table;
  (void)OpenAt(dir, kProcessTableName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &table);
  e = ForEachEntry(dir, [&](const char* name) {
    if (name[0] == '.') return true;  // the store's own files
    ObjectInfo info{};
    if (!DecodeName(name, &info.name)) return true;
    if (ReadObject(dir, table.get(), name, &info)) fn(info, ctx);
    return true;
  });
  return e == Error::kNone ? Error::kNone : Error::kSystem;
}

}  // namespace

std::string ObjectFolderPath() { return NamespacePath() + "/" + kLayoutFolder; }

std::string ObjectFilePath(std::string_view name) {
  std::string enc;
  if (!EncodeName(name, &enc)) return {};
  return ObjectFolderPath() + "/" + enc;
}

Error ListObjects(void (*fn)(const ObjectInfo&, void*), void* ctx) {
  internal::ClearFailureDetail();
  long owner = -1;
  Error e = List(fn, ctx, &owner);
  return internal::NoteFailure(e, e == Error::kAccess ? owner : -1);
}

}  // namespace ravelin::platform
