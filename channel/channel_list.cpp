// ListChannels: the user's regions, as the object store lists them.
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
  if (object.kind != platform::Kind::kRegion || !object.valid) return;
  const Forward& f = *static_cast<const Forward*>(arg);
  ChannelInfo info;
  try {
    info.name = object.name;
  } catch (...) {
    return;
  }
  // region_header holds the header fields in declaration order: capacity,
  // size, start, end, wrap, reader flag, creator data.
  info.bytes_held = object.region_header[1];
  info.wrap_count = object.region_header[4];
  info.reader_flag = object.region_header[5] != 0;
  info.listener_alive = object.listener_alive;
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
