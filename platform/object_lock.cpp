/*
 * A role is won by swapping this process's token into a header word, and that word alone decides
 * who holds it.
 */
#include "platform/object_lock.h"

#include "platform/failure.h"
#include "platform/ids.h"
#include "platform/object_file.h"
#include "platform/shared_atomic.h"

namespace ravelin::platform {

Error TakeObjectLock(Object* o, unsigned index, ObjectLock* out) {
  *out = ObjectLock{};
  if (index >= kObjectLocks) return Error::kInvalidName;
  const std::uint32_t me = ProcessToken();
  // Token 0 would mark the word free, so a failed set-up must stop here.
  if (me == 0) return Error::kSystem;
  ObjectFileHeader* h = o->header();
  std::uint32_t* word = &h->locks[index];
  std::uint32_t cur = LoadAcquire(word);
  for (;;) {
    if (cur != 0 && TokenAlive(cur)) {
      internal::NoteRoleHeld(o, index, cur);
      return internal::NoteFailure(Error::kBusy);
    }
    // A failed exchange reloads cur: if 8 and 9 both find dead 7 and 8 wins, 9 then sees 8 and
    // returns kBusy.
    if (CompareExchangeSeqCst(word, &cur, me)) break;
  }
  // Who took it, for a refused party's message (see ObjectFileHeader).
  StoreSeqCst(&h->lock_pids[index], ProcessId());
  // Written after the pid, else a reader could match this token to an earlier taker's pid.
  StoreSeqCst(&h->lock_pid_tokens[index], me);
  *out = ObjectLock{o, index, me};
  return Error::kNone;
}

void ReleaseObjectLock(ObjectLock* lock) {
  // In a forked child the claimed token is 0 or its own, so an inherited lock never matches.
  if (lock->object != nullptr && lock->token == internal::ClaimedToken()) {
    std::uint32_t expected = lock->token;
    CompareExchangeRelease(&lock->object->header()->locks[lock->index], &expected, 0u);
  }
  *lock = ObjectLock{};
}

bool ObjectLockAlive(Object* o, unsigned index) {
  if (index >= kObjectLocks) return false;
  const std::uint32_t cur = LoadAcquire(&o->header()->locks[index]);
  return cur != 0 && TokenAlive(cur);
}

}  // namespace ravelin::platform
