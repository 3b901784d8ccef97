// A named mutex shared by every process of the user.
//
// The lock is one 32-bit word in the mutex's object file: 0 when free,
// otherwise the owner process's token (31 bits) and a waiters bit, set while
// some thread sleeps on the word.  A second word counts the sleeping and the
// spinning threads.  Taking a free mutex is one compare-and-swap, releasing
// it one exchange, with a wake-up call only when a thread sleeps.  A
// contended lock spins while the owner makes progress (the word changes),
// for tens of microseconds at most and not at all when the spinners would
// leave the owner no core, then sleeps on a futex.
//
// Dead owners.  A process that dies while it owns the mutex (SIGKILL
// included) never blocks anyone: a waiter whose futex wait has seen no change
// for a short slice checks whether the owner's token is still alive and, if
// not, takes the mutex over and learns it through kOwnerDied, so that it can
// check what the dead owner may have left half-done.  A live owner that is
// stopped (SIGSTOP) keeps the mutex: bounded waits run out.
//
// Stalled owners.  LockUnlessStalled is the wait of a caller that must not
// hang on a stopped owner and must not pay a full wait per call either: once
// such a wait has run out, the process remembers the lock word it gave up on
// (the owner's token with the waiters bit, which the wait itself set), and
// its later waits give up at once while the word stays that value and its
// owner lives.  A release clears the word, and a later hold of the same
// owner carries the bit again only while somebody sleeps on the mutex: once
// the owner runs again, a wait gives up wrongly only inside such a hold, and
// the first wait that finds any other word, or a dead owner, forgets it.
//
// The mutex is not recursive and does not know which thread of the owner
// process holds it.  Instances live for the life of the process; they are
// neither copyable nor movable.
#ifndef RAVELIN_PLATFORM_NAMED_MUTEX_H
#define RAVELIN_PLATFORM_NAMED_MUTEX_H

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/deadline.h"
#include "platform/error.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"

namespace ravelin::platform {

class NamedMutex {
 public:
  enum class [[nodiscard]] LockResult{kAcquired, kOwnerDied, kTimedOut};
  static constexpr std::int64_t kInfinite = kInfiniteMs;

  // Creates the named mutex, not owned, or opens the existing one.
  static Error Open(std::string_view name, NamedMutex** out);

  // Waits at most timeout_ms (kInfinite: no bound) on the monotonic clock.
  // A process without a token (it could not claim one) owns nothing: its
  // locks run out at once.
  LockResult Lock(std::int64_t timeout_ms) {
    std::uint32_t expected = 0;
    const std::uint32_t me = token();
    if (me != 0 && CompareExchangeAcquire(word_, &expected, me)) return LockResult::kAcquired;
    return LockSlow(Deadline::AfterMs(timeout_ms));
  }
  // Waits at most *budget_ns, and deducts the time it waited, so that one
  // budget bounds several waits; gives up at once, without deducting, while
  // the owner that made such a wait of this process run out still holds the
  // mutex (see above).  A dead owner is taken over as by Lock.
  LockResult LockUnlessStalled(std::int64_t* budget_ns) {
    std::uint32_t expected = 0;
    const std::uint32_t me = token();
    if (me != 0 && CompareExchangeAcquire(word_, &expected, me)) {
      // The mutex was free: any owner remembered has released it.
      if (stalled_.load(std::memory_order_relaxed) != 0)
        stalled_.store(0, std::memory_order_relaxed);
      return LockResult::kAcquired;
    }
    return LockUnlessStalledSlow(budget_ns);
  }
  // Takes the mutex only if it is free: one compare-and-swap, no wait.
  [[nodiscard]] bool TryLock() {
    std::uint32_t expected = 0;
    const std::uint32_t me = token();
    if (me == 0 || !CompareExchangeAcquire(word_, &expected, me)) return false;
    // The mutex was free: any owner remembered has released it.
    if (stalled_.load(std::memory_order_relaxed) != 0) stalled_.store(0, std::memory_order_relaxed);
    return true;
  }
  void Unlock() {
    std::uint32_t old = ExchangeRelease(word_, 0u);
    if (old & kWaitersBit) Wake();
  }

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // The raw lock word and the sleepers/spinners word, for tests and
  // diagnostics.
  std::uint32_t* word() const { return word_; }
  std::uint32_t* count_word() const { return count_; }
  // The lock word that LockUnlessStalled last gave up on, 0 when none is
  // remembered.
  std::uint32_t stalled_word() const { return stalled_.load(std::memory_order_relaxed); }
  static constexpr std::uint32_t kWaitersBit = 0x80000000u;

 private:
  explicit NamedMutex(Object* o) : word_(&o->header()->word), count_(&o->header()->waiters) {}
  static std::uint32_t token() { return ProcessToken(); }
  LockResult LockSlow(const Deadline& deadline);
  LockResult LockUnlessStalledSlow(std::int64_t* budget_ns);
  void Wake();
  std::uint32_t* word_;
  std::uint32_t* count_;  // sleepers (low 16 bits) and spinners (high 16 bits)
  // This process's remembrance of a stalled owner: the lock word a wait of
  // LockUnlessStalled gave up on.
  std::atomic<std::uint32_t> stalled_{0};
};

// Holds a NamedMutex for one scope.
class MutexGuard {
 public:
  MutexGuard(NamedMutex& m, std::int64_t timeout_ms) : m_(m), result_(m.Lock(timeout_ms)) {}
  ~MutexGuard() {
    if (owns()) m_.Unlock();
  }
  bool owns() const { return result_ != NamedMutex::LockResult::kTimedOut; }
  // Whether the last lock took the mutex over from an owner that died.
  bool owner_died() const { return result_ == NamedMutex::LockResult::kOwnerDied; }
  void Unlock() {
    if (owns()) m_.Unlock();
    result_ = NamedMutex::LockResult::kTimedOut;
  }
  // Takes the mutex again after Unlock (or a lock that ran out); false when
  // this wait runs out too.
  bool Relock(std::int64_t timeout_ms) {
    if (!owns()) result_ = m_.Lock(timeout_ms);
    return owns();
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  NamedMutex& m_;
  NamedMutex::LockResult result_;
};

}  // namespace ravelin::platform

#endif
