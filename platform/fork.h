// The library's fork handling, in one place that owns its order.
//
// One set of handlers is registered with pthread_atfork when the library is
// loaded, before any thread of the library can fork.  They run the
// platform's own part (ids, then the object store) and the parts that the
// layers above register here, also at load, each at its stage: prepare
// handlers from the highest stage down, parent and child handlers from the
// platform up.
//
// The rules every part follows: a prepare handler takes only in-process
// locks that are never held across a system call or a wait, so a fork
// waits for nobody; a child handler waits for nothing and takes nothing
// another thread may have held at the fork (the child has one thread), and
// leaves what needs another process (the namespace lock, a slot) to the
// child's first call.
#ifndef RAVELIN_PLATFORM_FORK_H
#define RAVELIN_PLATFORM_FORK_H

namespace ravelin::platform {

// Stages of the layers above the platform, lowest first.
inline constexpr int kForkStages = 3;

struct ForkHandlers {
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};

// Registers the handlers of stage `stage` (0 .. kForkStages - 1).  Meant
// for a namespace-scope initialiser, which runs at load; true so that it
// can initialise a constant.
bool RegisterForkHandlers(int stage, ForkHandlers handlers);

namespace internal {
// Whether the handlers are in place.  The object store asks, which also
// links them into every program that uses it.
bool ForkHandlingInstalled();
}  // namespace internal

}  // namespace ravelin::platform

#endif
