// Thread start.
#ifndef RAVELIN_PLATFORM_THREAD_H
#define RAVELIN_PLATFORM_THREAD_H

#include "platform/error.h"

namespace ravelin::platform {

// Starts `fn(arg)` on a new detached thread with the default stack size and
// priority.  The thread is not kept: it ends when fn returns.  Fails (and
// never calls fn) when the system refuses a thread.
Error StartThread(void (*fn)(void*), void* arg);

}  // namespace ravelin::platform

#endif
