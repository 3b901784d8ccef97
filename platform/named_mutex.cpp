#include "platform/named_mutex.h"

#include <new>

#include "platform/sys.h"

namespace ravelin::platform {
namespace {

constexpr int kSpins = 100;
// How long a waiter sleeps before it checks whether the owner still lives.
constexpr std::int64_t kLivenessSliceNs = 20 * 1000000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void* NamedMutex::Make(Object* o) { return new (std::nothrow) NamedMutex(o); }

Error NamedMutex::Open(std::string_view name, NamedMutex** out) {
  *out = nullptr;
  Object* o;
  bool created;
  Error e = AcquireObject(Kind::kMutex, name, 0, &o, &created);
  if (e != Error::kNone) return e;
  auto* m = static_cast<NamedMutex*>(ObjectView(o, &NamedMutex::Make));
  if (m == nullptr) return Error::kNoMemory;
  *out = m;
  return Error::kNone;
}

NamedMutex::LockResult NamedMutex::LockSlow(std::int64_t timeout_ms) {
  const std::uint32_t me = token();
  for (int i = 0; i < kSpins; ++i) {
    CpuRelax();
    std::uint32_t v = __atomic_load_n(word_, __ATOMIC_RELAXED);
    if (v == 0 && __atomic_compare_exchange_n(word_, &v, me, false, __ATOMIC_ACQUIRE,
                                              __ATOMIC_RELAXED))
      return LockResult::kAcquired;
  }
  const std::int64_t deadline =
      timeout_ms < 0 ? -1 : sys::MonotonicNanos() + timeout_ms * 1000000;
  for (;;) {
    std::uint32_t v = __atomic_load_n(word_, __ATOMIC_RELAXED);
    if (v == 0) {
      // Others may still sleep: keep the waiters bit so that our unlock
      // wakes them.
      if (__atomic_compare_exchange_n(word_, &v, me | kWaitersBit, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED))
        return LockResult::kAcquired;
      continue;
    }
    if (!(v & kWaitersBit)) {
      if (!__atomic_compare_exchange_n(word_, &v, v | kWaitersBit, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED))
        continue;
      v |= kWaitersBit;
    }
    std::int64_t slice = kLivenessSliceNs;
    if (deadline >= 0) {
      std::int64_t left = deadline - sys::MonotonicNanos();
      if (left <= 0) return LockResult::kTimedOut;
      if (left < slice) slice = left;
    }
    Error e = sys::FutexWait(word_, v, slice);
    if (e == Error::kTimedOut) {
      std::uint32_t cur = __atomic_load_n(word_, __ATOMIC_ACQUIRE);
      if (cur == v && !TokenAlive(cur & ~kWaitersBit)) {
        if (__atomic_compare_exchange_n(word_, &cur, me | kWaitersBit, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
          return LockResult::kOwnerDied;
      }
    }
  }
}

void NamedMutex::Wake() { sys::FutexWake(word_, 1); }

}  // namespace ravelin::platform
