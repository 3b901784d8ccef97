#include "platform/failure.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ids.h"
#include "platform/name_encoding.h"
#include "platform/object_file.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "platform/sys.h"
#include "platform/user_dir.h"

namespace ravelin::platform {
namespace {

thread_local Error t_last_failure = Error::kNone;
thread_local long t_folder_owner = -1;
thread_local FailureDetail t_detail;

template <std::size_t N>
void CopyCut(char (&to)[N], std::string_view from) {
  const std::size_t n = from.size() < N - 1 ? from.size() : N - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// What is wrong with the entry `st` where a folder (or else a file) of the
// user's own belongs, in the order in which the checks refuse it.
Found Classify(const struct stat& st, bool folder) {
  if (S_ISLNK(st.st_mode)) return Found::kSymlink;
  if (S_ISFIFO(st.st_mode)) return Found::kFifo;
  if (S_ISSOCK(st.st_mode)) return Found::kSocket;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Found::kDevice;
  if (folder && !S_ISDIR(st.st_mode)) return Found::kRegularFile;
  if (!folder && S_ISDIR(st.st_mode)) return Found::kDirectory;
  if (st.st_uid != sys::Geteuid()) return Found::kForeignOwner;
  if ((st.st_mode & 077) != 0) return Found::kOpenMode;
  if (!folder && st.st_nlink != 1) return Found::kExtraLinks;
  return Found::kNothing;
}

// Records what stands at `name` in `dir` (never following a link).
void Look(int dir, const char* name, bool folder) {
  struct stat st;
  if (sys::FstatAt(dir, name, &st) != Error::kNone) return;
  t_detail.found = Classify(st, folder);
  t_detail.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  t_detail.links = static_cast<std::uint32_t>(st.st_nlink);
  t_detail.owner = static_cast<long>(st.st_uid);
}

// Reads the holder's pid and command name; true when both were read while
// `holder` held the lock throughout.
bool ReadHolder(const ObjectFileHeader* h, unsigned index, std::uint32_t holder, long* pid,
                char (&command)[sizeof FailureDetail::command]) {
  // Sequentially consistent, as the taker's stores: a pid that a later taker
  // wrote is only seen once its lock word has changed too.
  if (LoadSeqCst(&h->lock_pid_tokens[index]) != holder) return false;
  const std::uint32_t p = LoadSeqCst(&h->lock_pids[index]);
  if (p == 0) return false;
  if (!ProcessCommandName(p, command, sizeof command)) command[0] = '\0';
  if (LoadSeqCst(&h->lock_pids[index]) != p || LoadSeqCst(&h->lock_pid_tokens[index]) != holder ||
      LoadSeqCst(&h->locks[index]) != holder || !TokenAlive(holder))
    return false;
  *pid = static_cast<long>(p);
  return true;
}

}  // namespace

Error LastFailure(long* folder_owner) {
  if (folder_owner != nullptr) *folder_owner = t_folder_owner;
  return t_last_failure;
}

const FailureDetail& LastFailureDetail() { return t_detail; }

namespace internal {

Error NoteFailure(Error e, long folder_owner) {
  t_last_failure = e;
  t_folder_owner = folder_owner;
  return e;
}

void NoteFolderOwner(long folder_owner) { t_folder_owner = folder_owner; }

Error NoteResult(Error e) {
  t_last_failure = e;
  return e;
}

void ClearFailureDetail() { t_detail = FailureDetail{}; }

void NoteFolderFailure(int dir, const char* name) {
  ClearFailureDetail();
  t_detail.subject = FailureSubject::kFolder;
  try {
    CopyCut(t_detail.path, name[0] == '/' ? std::string(name) : NamespacePath() + "/" + name);
  } catch (...) {
  }
  Look(dir, name, true);
}

void NoteObjectFailure(Kind kind, std::string_view name, int dir) {
  ClearFailureDetail();
  t_detail.subject = FailureSubject::kObject;
  t_detail.kind = kind;
  CopyCut(t_detail.name, name);
  try {
    std::string enc;
    if (!EncodeName(name, &enc)) return;
    CopyCut(t_detail.path, NamespacePath() + "/" + kLayoutFolder + "/" + enc);
    if (dir >= 0) Look(dir, enc.c_str(), false);
  } catch (...) {
  }
}

void NoteRoleHeld(Object* o, unsigned index, std::uint32_t holder) {
  ClearFailureDetail();
  t_detail.subject = FailureSubject::kRole;
  t_detail.kind = o->kind();
  t_detail.role = index;
  try {
    std::string name;
    if (DecodeName(o->encoded_name(), &name)) CopyCut(t_detail.name, name);
  } catch (...) {
  }
  long pid = -1;
  char command[sizeof t_detail.command] = {};
  // A taker records its pid right after it took the lock: one that has not
  // yet is given a moment.
  for (int attempt = 0; attempt < 2 && pid < 0; ++attempt) {
    if (attempt > 0) sys::Nanosleep(1000000);
    if (ReadHolder(o->header(), index, holder, &pid, command)) break;
    pid = -1;
  }
  if (pid < 0) return;
  t_detail.pid = pid;
  std::memcpy(t_detail.command, command, sizeof command);
}

}  // namespace internal

}  // namespace ravelin::platform
