// The object store in the child of a fork: the fork handler's part, which
// forgets the parent's identity, and the child's first call, which records
// the child as a holder of what it inherited (object_store.h, Fork).
#include <atomic>

#include "platform/object_store.h"
#include "platform/object_store_state.h"

namespace ravelin::platform {

namespace store {

void HoldInherited(Store& s) {
  ForEachObject(s, [&](Object* o) {
    if (!Fields::held(o)) return;
    Fields::held(o) =
        StillAtItsName(s, o) && AddHolder(o->header(), s.table.token(), s.table) == Error::kNone;
  });
}

}  // namespace store

namespace internal {

// The child of a fork shares its parent's open file descriptions, and with
// them the parent's namespace lock and slot: it closes its references and
// forgets its token, keeping the objects as memory.  Its first call that
// needs the store opens everything anew and records it as a holder.
void ObjectStoreAfterForkInChild() {
  store::Store& s = store::TheStore();
  s.lock.Reset();
  if (s.inited) s.forked = true;
  s.inited = false;
  s.timed_out_at = 0;
  s.dirs = UserDirs{};
  s.table.ForgetAfterFork();
  store::g_token.store(0, std::memory_order_relaxed);
}

}  // namespace internal

}  // namespace ravelin::platform
