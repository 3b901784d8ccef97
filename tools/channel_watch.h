// Notice of new channels, for `ravelin capture --all`.
//
// A channel's objects are files in the user's layout folder
// (/dev/shm/ravelin-<euid>/v<layout>, the README's "Where channels live").
// The watch tells, through an inotify descriptor, when files appear there,
// so that the collector lists the channels (ListChannels) at once instead
// of at its next regular look.  Where the folder does not exist yet (no
// channel since boot), the nearest folder above it that exists is watched
// until it does.  The listing itself stays the public API's: the watch only
// says when to look.
#ifndef RAVELIN_TOOLS_CHANNEL_WATCH_H
#define RAVELIN_TOOLS_CHANNEL_WATCH_H

#include <string>

namespace ravelin::tools {

class ChannelWatch {
 public:
  ChannelWatch();
  ~ChannelWatch();
  ChannelWatch(const ChannelWatch&) = delete;
  ChannelWatch& operator=(const ChannelWatch&) = delete;

  // The descriptor to poll; -1 when inotify is not available (the regular
  // look then does all the work).
  int fd() const { return fd_; }

  // Consumes the events; true when something may have appeared.
  bool Drain();

  // The user's layout folder.
  static std::string LayoutFolder();

 private:
  // Watches the layout folder when it exists, else the folders above it
  // that exist, for it to be made.
  void Arm();

  int fd_ = -1;
  int layout_ = -1, user_ = -1, shm_ = -1;  // watch descriptors; -1: none
};

}  // namespace ravelin::tools

#endif
