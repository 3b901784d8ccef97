// ListChannels: the user's regions, as the object store lists them.
#include <cstddef>
#include <cstdint>

#include "channel/channel_names.h"
#include "platform/object_store.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"

namespace ravelin {
namespace {

struct Forward {
  void (*fn)(const ChannelInfo&, void*);
  void* ctx;
};

// The region header's field at `offset`, as the listing read it.
std::int32_t HeaderField(const platform::ObjectInfo& object, std::size_t offset) {
  static_assert(sizeof(SharedMemoryHeader) <= sizeof(platform::ObjectInfo::payload_words),
                "the listing reads the whole region header");
  return object.payload_words[offset / sizeof(std::int32_t)];
}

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
  // The first payload words of a region are its header.
  info.bytes_held = HeaderField(object, offsetof(SharedMemoryHeader, m_lSize));
  info.wrap_count = HeaderField(object, offsetof(SharedMemoryHeader, m_lWrap));
  info.reader_flag = HeaderField(object, offsetof(SharedMemoryHeader, m_lReaderActive)) != 0;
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
