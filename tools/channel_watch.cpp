#include "tools/channel_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "ravelin/ravelin.h"

namespace ravelin::tools {

std::string ChannelWatch::LayoutFolder() {
  return "/dev/shm/ravelin-" + std::to_string(::geteuid()) + "/v" + std::to_string(RAVELIN_OBJECT_LAYOUT);
}

ChannelWatch::ChannelWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { Arm(); }

ChannelWatch::~ChannelWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ChannelWatch::Arm() {
  if (fd_ < 0 || on_layout_) return;
  const std::string layout = LayoutFolder();
  const std::string user = layout.substr(0, layout.find_last_of('/'));
  if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
  watch_ = ::inotify_add_watch(fd_, layout.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR);
  on_layout_ = watch_ >= 0;
  if (on_layout_) return;
  // Wait for the folders to be made.
  watch_ = ::inotify_add_watch(fd_, user.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR);
  if (watch_ < 0) watch_ = ::inotify_add_watch(fd_, "/dev/shm", IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
}

bool ChannelWatch::Drain() {
  if (fd_ < 0) return false;
  bool any = false;
  alignas(struct inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      // The folder went (a /dev/shm emptied by hand): look for it anew.
      if ((e->mask & (IN_DELETE_SELF | IN_IGNORED)) && e->wd == watch_) {
        on_layout_ = false;
        if (e->mask & IN_IGNORED) watch_ = -1;
      }
      any = true;
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  if (!on_layout_) Arm();
  return any;
}

}  // namespace ravelin::tools
