// ProcessLock: a lock between the threads of this process that a fork may
// cut through.
//
// A plain word rather than a mutex: the object store holds it across the
// namespace lock's bounded wait, so the child of a fork may inherit it taken
// by a thread that does not exist there, and the child's fork handler simply
// clears it (Reset).  The word: 0 free, 1 taken, 2 taken with sleepers; a
// waiter sleeps on a futex, so that nothing of a runtime's own (a waiter
// table) is involved either.  Meets the Lockable requirements, for
// std::lock_guard.
#ifndef RAVELIN_PLATFORM_PROCESS_LOCK_H
#define RAVELIN_PLATFORM_PROCESS_LOCK_H

#include <cstdint>

#include "platform/shared_atomic.h"
#include "platform/sys.h"

namespace ravelin::platform {

class ProcessLock {
 public:
  constexpr ProcessLock() = default;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  void lock() {
    std::uint32_t v = 0;
    if (CompareExchangeAcquire(&word_, &v, 1u)) return;
    if (v != 2) v = ExchangeAcquire(&word_, 2u);
    while (v != 0) {
      // Woken, refused or interrupted: the exchange below tells which.
      (void)sys::FutexWait(&word_, 2, -1);
      v = ExchangeAcquire(&word_, 2u);
    }
  }
  void unlock() {
    // A wake-up fails only for a word that is not mapped: ours always is.
    if (ExchangeRelease(&word_, 0u) == 2) (void)sys::FutexWake(&word_, 1);
  }
  // In the child of a fork: free, whoever held it in the parent.  The word
  // is read with acquire first: when no thread held it at the fork, what
  // the last holder wrote under it happened before what the child's handler
  // writes next (the fork itself orders nothing for other threads); when a
  // thread held it, the fields it guards are descriptors, a mapping and
  // flags, which the child's handler drops whatever their state (at worst
  // closing a number twice, harmless with the child's one thread).
  void Reset() {
    (void)LoadAcquire(&word_);
    StoreRelaxed(&word_, 0u);
  }

 private:
  std::uint32_t word_ = 0;
};

}  // namespace ravelin::platform

#endif
