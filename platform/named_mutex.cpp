#include "platform/named_mutex.h"

#include <new>
#include <thread>

#include "platform/cpu.h"
#include "platform/deadline.h"
#include "platform/sys.h"

namespace ravelin::platform {
namespace {

// The spin before a sleep.  A waiter spins while the owner makes progress:
// it gives up after kStallNs without the lock word changing (the owner holds
// it for long, or is not running), and after kSpinBoundNs in all.  The
// longest hold in the channel, a full drain of the ring, takes a few
// microseconds; a sleep and a wake-up on another core cost 20 to 60.
constexpr int kQuickSpins = 64;
constexpr std::int64_t kStallNs = 10 * 1000;
constexpr std::int64_t kSpinBoundNs = 40 * 1000;
// How long a waiter sleeps before it checks whether the owner still lives.
constexpr std::int64_t kLivenessSliceNs = 20 * kNanosPerMilli;

// The mutex's second word: sleepers in the low half, spinners in the high
// half.  Both are hints (a process that dies inside a wait leaves its count
// raised, which costs wake-ups or spins, never correctness).
constexpr std::uint32_t kSleeper = 1;
constexpr std::uint32_t kSpinner = 1u << 16;
inline std::uint32_t Sleepers(std::uint32_t c) { return c & 0xFFFFu; }
inline std::uint32_t Spinners(std::uint32_t c) { return c >> 16; }

// Counted at load: a function-local static would put a guard on the lock
// path that the child of a fork could find taken by a parent thread.
const std::uint32_t g_cores = [] {
  unsigned c = std::thread::hardware_concurrency();
  return c == 0 ? 1u : static_cast<std::uint32_t>(c);
}();

}  // namespace

Error NamedMutex::Open(std::string_view name, NamedMutex** out) {
  return OpenObjectView(
      Kind::kMutex, name, [](Object* o) -> void* { return new (std::nothrow) NamedMutex(o); }, out);
}

// The waiters bit is set while some thread sleeps on the word, and only
// then, so that an unlock with nobody asleep makes no system call.  A
// sleeper counts itself before it sets the bit and sleeps on a word that
// has the bit set: the unlock that clears the word sees the bit.  A thread
// that takes a free word sets the bit again when others still sleep.
NamedMutex::LockResult NamedMutex::LockSlow(const Deadline& deadline) {
  const std::uint32_t me = token();
  if (me == 0) return LockResult::kTimedOut;
  // The word is taken first and the bit set after, from the sleepers'
  // count: a count read before the exchange would bring the line over
  // shared, and the exchange would then wait for it a second time.  A
  // thread that starts to sleep in between sets the bit itself.
  auto take_free = [&](std::uint32_t v) {
    if (!CompareExchangeSeqCst(word_, &v, me)) return false;
    if (Sleepers(LoadSeqCst(count_)) != 0) FetchOrSeqCst(word_, kWaitersBit);
    return true;
  };
  // A short spin first, without counting ourselves: most holds last a
  // memcpy, and a count written into the lock's cache line would cost the
  // owner a transfer at its release.
  for (int i = 0; i < kQuickSpins; ++i) {
    CpuRelax();
    std::uint32_t v = LoadRelaxed(word_);
    if (v == 0 && take_free(v)) return LockResult::kAcquired;
  }
  // Then spin while the owner makes progress, unless the spinners, this
  // thread with them, would take every core: spinning would then only take
  // the owner's CPU.
  if (Spinners(FetchAddRelaxed(count_, kSpinner)) + 1 < g_cores) {
    const std::int64_t start = sys::MonotonicNanos();
    std::int64_t changed = start;
    std::uint32_t last = LoadRelaxed(word_);
    for (unsigned i = 0;; ++i) {
      std::uint32_t v = LoadRelaxed(word_);
      if (v == 0 && take_free(v)) {
        FetchSubRelaxed(count_, kSpinner);
        return LockResult::kAcquired;
      }
      if ((i & 15) == 15) {
        const std::int64_t now = sys::MonotonicNanos();
        if ((v & ~kWaitersBit) != (last & ~kWaitersBit)) {
          last = v;
          changed = now;
        }
        if (now - changed > kStallNs || now - start > kSpinBoundNs) break;
      }
      CpuRelax();
    }
  }
  FetchSubRelaxed(count_, kSpinner);

  for (;;) {
    std::uint32_t v = LoadRelaxed(word_);
    if (v == 0) {
      if (take_free(v)) return LockResult::kAcquired;
      continue;
    }
    const std::int64_t slice = deadline.SliceNs(kLivenessSliceNs);
    if (slice == 0) return LockResult::kTimedOut;
    FetchAddSeqCst(count_, kSleeper);
    v = LoadSeqCst(word_);
    bool sleep = v != 0;
    if (sleep && !(v & kWaitersBit)) {
      sleep = CompareExchangeSeqCst(word_, &v, v | kWaitersBit);
      v |= kWaitersBit;
    }
    Error e = sleep ? sys::FutexWait(word_, v, slice) : Error::kBusy;
    FetchSubSeqCst(count_, kSleeper);
    if (e == Error::kTimedOut) {
      std::uint32_t cur = LoadAcquire(word_);
      if (cur == v && !TokenAlive(cur & ~kWaitersBit)) {
        const std::uint32_t bit = Sleepers(LoadSeqCst(count_)) != 0 ? kWaitersBit : 0;
        if (CompareExchangeAcquire(word_, &cur, me | bit)) return LockResult::kOwnerDied;
      }
    }
  }
}

NamedMutex::LockResult NamedMutex::LockUnlessStalledSlow(std::int64_t* budget_ns) {
  const std::uint32_t me = token();
  if (me == 0) return LockResult::kTimedOut;
  std::uint32_t stalled = stalled_.load(std::memory_order_relaxed);
  if (stalled != 0) {
    if (LoadAcquire(word_) == stalled && TokenAlive(stalled & ~kWaitersBit))
      return LockResult::kTimedOut;
    // Released since, or dead: forget it, unless another thread has just
    // remembered a newer word.
    stalled_.compare_exchange_strong(stalled, 0, std::memory_order_relaxed);
  }
  const std::int64_t start = sys::MonotonicNanos();
  const LockResult result = LockSlow(Deadline::AfterNs(*budget_ns));
  *budget_ns -= sys::MonotonicNanos() - start;
  if (result != LockResult::kTimedOut) {
    if (stalled_.load(std::memory_order_relaxed) != 0) stalled_.store(0, std::memory_order_relaxed);
    return result;
  }
  // The owner outlasted the whole wait.  Not our own process: a thread of
  // ours that holds the mutex that long is only descheduled.
  const std::uint32_t word = LoadAcquire(word_);
  if (word != 0 && (word & ~kWaitersBit) != me) stalled_.store(word, std::memory_order_relaxed);
  return result;
}

// A wake-up fails only for a word that is not mapped: ours always is.
void NamedMutex::Wake() { (void)sys::FutexWake(word_, 1); }

}  // namespace ravelin::platform
