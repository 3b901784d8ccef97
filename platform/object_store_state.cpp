// The object store's state and its cache of objects (object_store_state.h).
#include "platform/object_store_state.h"

#include <sys/stat.h>

#include "platform/sys.h"

namespace ravelin::platform::store {
namespace {

// Never destroyed: threads may still use objects while the process exits,
// and the exit clean-up runs after the destructors of static objects.
union StoreHolder {
  constexpr StoreHolder() : store() {}
  ~StoreHolder() {}
  Store store;
};
constinit StoreHolder g_holder;

std::size_t BucketOf(std::string_view enc) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : enc) h = (h ^ c) * 1099511628211ull;
  return static_cast<std::size_t>(h) & (kBuckets - 1);
}

}  // namespace

constinit std::atomic<std::uint32_t> g_token{0};

Store& TheStore() { return g_holder.store; }

Object* Find(Store& s, std::string_view enc) {
  for (Object* o = s.buckets[BucketOf(enc)].load(std::memory_order_acquire); o != nullptr;
       o = Fields::next(o))
    if (o->encoded_name() == enc) return o;
  return nullptr;
}

void Insert(Store& s, Object* o) {
  std::atomic<Object*>& head = s.buckets[BucketOf(o->encoded_name())];
  Fields::next(o) = head.load(std::memory_order_relaxed);
  head.store(o, std::memory_order_release);
}

bool SameFileAtItsName(Store& s, Object* o, struct stat* st) {
  return sys::FstatAt(s.dirs.objects.get(), o->encoded_name().c_str(), st) == Error::kNone &&
         st->st_ino == Fields::ino(o) && st->st_dev == Fields::dev(o);
}
bool SameFileAtItsName(Store& s, Object* o) {
  struct stat st;
  return SameFileAtItsName(s, o, &st);
}
bool StillAtItsName(Store& s, Object* o) {
  struct stat st;
  return SameFileAtItsName(s, o, &st) &&
         static_cast<std::size_t>(st.st_size) >= kPayloadOffset + o->payload_capacity();
}

}  // namespace ravelin::platform::store
