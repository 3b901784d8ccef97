// Where the capture store lives when no --store names it, and the making of
// its folder.
//
// The store is per user state, kept across reboots but not worth a backup:
// $XDG_STATE_HOME/ravelin/capture.sqlite, or ~/.local/state/ravelin/ when
// XDG_STATE_HOME is unset or not an absolute path (as the XDG base
// directory rules say).  The folders made for it get mode 0700: the store
// holds whatever any process of the user printed.
#ifndef RAVELIN_TOOLS_STORE_PATH_H
#define RAVELIN_TOOLS_STORE_PATH_H

#include <string>

namespace ravelin::tools {

// The default store's path, from the environment; empty, with the reason in
// *why, when neither XDG_STATE_HOME nor HOME gives an absolute folder.
std::string DefaultStorePath(std::string* why);

// Makes the folder that holds the default store at `path` (DefaultStorePath),
// and the state folder above it, where they do not exist, with mode 0700.
// False, with the reason in *why, when that fails.
bool MakeDefaultStoreFolder(const std::string& path, std::string* why);

// The folder part of a path ("." for a bare file name).
std::string FolderOf(const std::string& path);

}  // namespace ravelin::tools

#endif
