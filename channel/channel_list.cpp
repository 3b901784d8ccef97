// ListChannels: the user's regions, as the object store lists them; and
// the words for why a channel could not be opened.
#include <pwd.h>

#include <cstdio>

#include "channel/link.h"
#include "platform/object_store.h"
#include "platform/sys.h"
#include "ravelin/ravelin.h"

namespace ravelin {
namespace {

struct Forward {
  void (*fn)(const ChannelInfo&, void*);
  void* ctx;
};

void OnObject(const platform::ObjectInfo& object, void* arg) {
  // Mutexes and events share the folder; a file we cannot read as a region
  // of ours is not a channel.
  if (object.kind != platform::Kind::kRegion || !object.valid) return;
  const Forward& f = *static_cast<const Forward*>(arg);
  ChannelInfo info;
  try {
    info.name = object.name;
  } catch (...) {
    return;
  }
  // The first payload words of a region are its header fields, in
  // declaration order: capacity, size, start, end, wrap, reader flag,
  // creator data.
  info.bytes_held = object.payload_words[1];
  info.wrap_count = object.payload_words[4];
  info.reader_flag = object.payload_words[5] != 0;
  info.listener_alive = object.lock_alive[channel::kListenerLock];
  info.stale = !object.live;
  f.fn(info, f.ctx);
}

}  // namespace

long ListChannels(void (*fn)(const ChannelInfo& info, void* ctx), void* ctx) {
  if (fn == nullptr) return E_FAIL;
  Forward f{fn, ctx};
  return platform::ListObjects(&OnObject, &f) == platform::Error::kNone ? 0 : E_FAIL;
}

const char* ChannelFailureText() {
  thread_local char text[192];
  long owner = -1;
  switch (platform::LastFailure(&owner)) {
    case platform::Error::kNoSpace: return "/dev/shm is full";
    case platform::Error::kIncompatible:
      return "the channel belongs to an incompatible Ravelin version";
    case platform::Error::kAccess: {
      if (owner < 0 || owner == static_cast<long>(platform::sys::Geteuid())) return nullptr;
      // Another user made the folder that should be ours: name them.
      char user[64];
      struct passwd pw, *found = nullptr;
      char buf[1024];
      if (::getpwuid_r(static_cast<uid_t>(owner), &pw, buf, sizeof buf, &found) == 0 &&
          found != nullptr)
        std::snprintf(user, sizeof user, "user %s (uid %ld)", found->pw_name, owner);
      else
        std::snprintf(user, sizeof user, "uid %ld", owner);
      std::snprintf(text, sizeof text,
                    "the channel folder %s belongs to %s, not to you; it must be removed "
                    "before you can trace",
                    platform::NamespacePath().c_str(), user);
      return text;
    }
    default: return nullptr;
  }
}

}  // namespace ravelin
