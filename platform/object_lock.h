// Exclusive roles on a named object (for example "the listener" of a
// region): lock word `index` (< kObjectLocks) of the object's header holds
// the token of the process that took the role, 0 while it is free.
//
// Two parties of one process exclude each other too.  The role ends with
// ReleaseObjectLock or with the process, however it ends: a word that names
// a dead token is free to take.  A forked child does not inherit it.  Beside
// the lock word its taker records its pid (ObjectFileHeader), so that a
// party refused the role can be told who holds it.
#ifndef RAVELIN_PLATFORM_OBJECT_LOCK_H
#define RAVELIN_PLATFORM_OBJECT_LOCK_H

#include <cstdint>

#include "platform/error.h"
#include "platform/object_store.h"

namespace ravelin::platform {

struct ObjectLock {
  Object* object = nullptr;
  unsigned index = 0;
  std::uint32_t token = 0;
};

// Takes the role.  kBusy when a live party holds it, noted for LastFailure
// with the holder's pid and command name (failure.h).
Error TakeObjectLock(Object* o, unsigned index, ObjectLock* out);
// Ends the role if this process still has it; does nothing otherwise (an
// empty lock, or one that a forked child inherited).
void ReleaseObjectLock(ObjectLock* lock);
// Whether some live party (of any process) holds lock `index` of `o`.  No
// system call while nobody holds it; errors count as alive.
bool ObjectLockAlive(Object* o, unsigned index);

}  // namespace ravelin::platform

#endif
