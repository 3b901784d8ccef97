#include "tools/channel_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <utility>

#include "ravelin/ravelin.h"

namespace ravelin::tools {

std::string ChannelWatch::LayoutFolder() {
  return "/dev/shm/ravelin-" + std::to_string(::geteuid()) + "/v" +
         std::to_string(RAVELIN_OBJECT_LAYOUT);
}

ChannelWatch::ChannelWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { Arm(); }

ChannelWatch::~ChannelWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ChannelWatch::Arm() {
  if (fd_ < 0) return;
  const std::string layout = LayoutFolder();
  const std::string user = layout.substr(0, layout.find_last_of('/'));
  // Adding a watch again returns the one there is, and makes no event.
  layout_ = ::inotify_add_watch(fd_, layout.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (layout_ >= 0) {
    // Removing a watch makes an IN_IGNORED event, which Drain passes over.
    for (int* w : {&user_, &shm_})
      if (*w >= 0) ::inotify_rm_watch(fd_, std::exchange(*w, -1));
    return;
  }
  user_ = ::inotify_add_watch(fd_, user.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (user_ < 0) shm_ = ::inotify_add_watch(fd_, "/dev/shm", IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
}

bool ChannelWatch::Drain() {
  if (fd_ < 0) return false;
  bool any = false;
  alignas(struct inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      // A watch that went (its folder was removed, or Arm moved on): no news.
      if (e->mask & IN_IGNORED) {
        for (int* w : {&layout_, &user_, &shm_})
          if (*w == e->wd) *w = -1;
      } else {
        any = true;
      }
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  Arm();
  return any;
}

}  // namespace ravelin::tools
