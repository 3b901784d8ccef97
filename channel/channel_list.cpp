// ListChannels: the user's regions, as the object store lists them.
#include "channel/channel_names.h"
#include "platform/object_store.h"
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
  // A damaged file is shown whatever it was meant to be: it keeps its name
  // from being used until it is reclaimed, which opening the name does once
  // no live process holds it.
  if (!object.damaged && (object.kind != platform::Kind::kRegion || !object.valid)) return;
  const Forward& f = *static_cast<const Forward*>(arg);
  ChannelInfo info;
  try {
    info.name = object.name;
  } catch (...) {
    return;
  }
  if (object.damaged) {
    info.damaged = true;
    info.stale = !object.live;
    f.fn(info, f.ctx);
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

}  // namespace ravelin
