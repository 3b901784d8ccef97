/*
 * Works out the default store path from the environment and creates the folders leading to it.
 * DefaultStorePath only builds the string; MakeDefaultStoreFolder then takes that path, cuts off
 * the file name with FolderOf and makes what is missing from the top down.
 */
#include "tools/store_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/escape.h"

namespace ravelin::tools {
namespace {

constexpr char kStoreFile[] = "ravelin/capture.sqlite";

// Rejects an unset, empty or relative value alike.
bool Absolute(const char* value) { return value != nullptr && value[0] == '/'; }

// mkdir -p for the missing folders of `folder`, each with mode 0700.
bool MakeFolders(const std::string& folder, std::string* why) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *why = "'" + EscapeText(folder) + "' is not a folder";
    return false;
  }
  if (errno != ENOENT) {
    *why = "cannot look at '" + EscapeText(folder) + "': " + std::strerror(errno);
    return false;
  }
  const std::string parent = FolderOf(folder);
  // Parents come first: for /home/u/.local/state with only /home/u present, the calls climb to
  // /home/u, then make .local and state on the way back. "/" and "." are their own parents, which
  // ends the climb.
  if (parent != folder && !MakeFolders(parent, why)) return false;
  // EEXIST is accepted because another process may make the folder between the stat and this call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot make the folder '" + EscapeText(folder) + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string DefaultStorePath(std::string* why) {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (Absolute(state)) return std::string(state) + "/" + kStoreFile;
  const char* home = std::getenv("HOME");
  if (Absolute(home)) return std::string(home) + "/.local/state/" + kStoreFile;
  *why =
      "neither XDG_STATE_HOME nor HOME names an absolute folder for the store; name one with "
      "--store PATH";
  return {};
}

bool MakeDefaultStoreFolder(const std::string& path, std::string* why) {
  return MakeFolders(FolderOf(path), why);
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the cut below would leave an empty string instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace ravelin::tools
