// The object store letting go at exit (ReleaseProcessObjects): this
// process's holds are dropped, the files of which it was the last live
// holder removed, and with them the leftovers that go with them: the stale
// files of its objects' families, or, when it is the user's last live
// process, the whole namespace (object_store.h, Lifetime and Fork).
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/object_file.h"
#include "platform/object_store.h"
#include "platform/object_store_state.h"
#include "platform/owned.h"
#include "platform/process_table.h"
#include "platform/sys.h"
#include "platform/user_dir.h"

namespace ravelin::platform {
namespace {

using store::Fields;
using store::Store;

// The first layout's process table, in the user's folder itself.
constexpr char kFirstLayoutTable[] = ".procs";

// Removes the files of the layout folder that `wanted` picks by name and no
// live process holds.  The names are gathered first: removing while the
// folder is read could skip entries.  Called under the namespace lock.
template <typename Wanted>
void RemoveUnheldWhere(Store& s, Wanted wanted) {
  const int dir = s.dirs.objects.get();
  std::vector<std::string> names;
  // A folder that cannot be read keeps its leftovers for a later clean-up.
  (void)ForEachEntry(dir, [&](const char* name) {
    if (wanted(std::string_view(name))) {
      try {
        names.emplace_back(name);
      } catch (...) {
      }
    }
    return true;
  });
  for (const auto& n : names) RemoveIfUnheld(dir, n.c_str(), s.table);
}

// The last live process of the user is leaving: every object file left is
// the leftover of processes that died.  Removes them, the table and the
// folders, as far as nothing else (a process of the first layout) is in
// them.  Called under the namespace lock.
void RemoveNamespace(Store& s) {
  const int dir = s.dirs.objects.get();
  RemoveUnheldWhere(s, [](std::string_view name) { return name[0] != '.'; });
  UnlinkIfPossible(dir, kProcessTableName);
  const int folder = s.dirs.folder.get();
  UnlinkIfPossible(folder, kLayoutFolder, AT_REMOVEDIR);
  // The first layout's table, when no process of that layout lives either.
  UniqueFd table;
  struct stat st;
  bool held = true;
  if (OpenOwnFileForReading(folder, kFirstLayoutTable, &table, &st) == Error::kNone &&
      sys::OfdHeldByOthers(table.get(), kSlotLockBase, kSlots, &held) == Error::kNone && !held)
    UnlinkIfPossible(folder, kFirstLayoutTable);
  UnlinkIfPossible(AT_FDCWD, NamespacePath().c_str(), AT_REMOVEDIR);  // fails unless empty
}

// Removes the unheld files whose names begin with one of the families'
// prefixes.  A process may hold thousands of families: the prefixes are
// looked up by length in a set, not compared one by one.  Called under the
// namespace lock.
void RemoveStaleFamilies(Store& s, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return;
  std::unordered_set<std::string_view> set;
  std::vector<std::size_t> lengths;
  try {
    for (const auto& p : prefixes) {
      set.insert(p);
      bool known = false;
      for (std::size_t l : lengths) known = known || l == p.size();
      if (!known) lengths.push_back(p.size());
    }
  } catch (...) {
    return;
  }
  RemoveUnheldWhere(s, [&](std::string_view n) {
    for (std::size_t l : lengths)
      if (n.size() > l && set.count(n.substr(0, l)) != 0) return true;
    return false;
  });
}

__attribute__((destructor)) void ReleaseAtExit() { ReleaseProcessObjects(); }

}  // namespace

void ReleaseProcessObjects() {
  Store& s = store::TheStore();
  std::lock_guard<ProcessLock> guard(s.lock);
  // A forked child that never called in still carries what an ancestor
  // held, which may have ended meanwhile: it records itself first, so that
  // the last of them to leave removes the files.
  if (!s.inited &&
      (!s.forked || !s.table.CarriesInheritedHolds() || store::EnsureInit(s) != Error::kNone))
    return;
  const std::uint32_t me = s.table.token();
  NamespaceLock lock(s.dirs.folder.get());
  if (!lock.ok()) {
    // Without the lock no file may be removed: the records of our holds
    // die with us, and the files go to their next openers.
    store::ForEachObject(s, [&](Object* o) { Fields::held(o) = false; });
    return;
  }
  if (s.table.LetGoOfHolds()) {
    // A forked descendant maps what we held and has not recorded itself
    // yet: our records keep every file for it until its first call.
    store::ForEachObject(s, [&](Object* o) { Fields::held(o) = false; });
    return;
  }
  std::vector<std::string> families;
  store::ForEachObject(s, [&](Object* o) {
    if (!Fields::held(o)) return;
    Fields::held(o) = false;
    if (!Fields::family(o).empty()) {
      try {
        families.push_back(Fields::family(o));
      } catch (...) {
      }
    }
    if (!store::StillAtItsName(s, o)) {
      // Somebody cut our file: its mapping is not touched again, but its
      // name goes with the last holder, as a whole file's would.
      if (store::SameFileAtItsName(s, o))
        RemoveIfUnheld(s.dirs.objects.get(), o->encoded_name().c_str(), s.table, me);
      return;
    }
    RemoveHolder(o->header(), me);
    if (!AnyLiveHolder(*o->header(), me, s.table))
      UnlinkIfPossible(s.dirs.objects.get(), o->encoded_name().c_str());
  });
  // The last process removes the whole namespace, which covers the families.
  if (s.table.OthersAlive())
    RemoveStaleFamilies(s, families);
  else
    RemoveNamespace(s);
}

}  // namespace ravelin::platform
