#include "platform/named_event.h"

#include <new>

#include "platform/cpu.h"
#include "platform/deadline.h"
#include "platform/sys.h"

namespace ravelin::platform {
namespace {

// Unbounded waits still come back now and then to look at the word: a waker
// that died between setting the signal and the wake-up cannot strand us.
constexpr std::int64_t kSliceNs = 2000 * kNanosPerMilli;

}  // namespace

Error NamedEvent::Open(std::string_view name, NamedEvent** out) {
  return OpenObjectView(
      Kind::kEvent, name, [](Object* o) -> void* { return new (std::nothrow) NamedEvent(o); }, out);
}

void NamedEvent::Release() {
  std::uint32_t v = __atomic_load_n(word_, __ATOMIC_SEQ_CST);
  for (;;) {
    if ((v >> 1) == 0) return;  // not held: a count that a dead party left low
    std::uint32_t nv = v - 2;
    if ((nv >> 1) == 0) nv &= ~1u;  // the last holder takes the signal with it
    if (__atomic_compare_exchange_n(word_, &v, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return;
  }
}

void NamedEvent::SignalSlow() {
  std::uint32_t v = __atomic_load_n(word_, __ATOMIC_SEQ_CST);
  for (;;) {
    if ((v & 1u) || (v >> 1) == 0) return;
    if (__atomic_compare_exchange_n(word_, &v, v | 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      break;
  }
  if (__atomic_load_n(waiters_, __ATOMIC_SEQ_CST) != 0) sys::FutexWake(word_, 1);
}

bool NamedEvent::TryConsume() {
  std::uint32_t v = __atomic_load_n(word_, __ATOMIC_SEQ_CST);
  while (v & 1u) {
    if (__atomic_compare_exchange_n(word_, &v, v & ~1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return true;
  }
  return false;
}

bool NamedEvent::Wait(std::int64_t timeout_ms) { return WaitUntil(Deadline::AfterMs(timeout_ms)); }

bool NamedEvent::WaitUntil(Deadline deadline, void* const* lines, int count) {
  for (;;) {
    if (TryConsume()) return true;
    const std::int64_t slice = deadline.SliceNs(kSliceNs);
    if (slice == 0) return false;
    __atomic_fetch_add(waiters_, 1u, __ATOMIC_SEQ_CST);
    std::uint32_t v = __atomic_load_n(word_, __ATOMIC_SEQ_CST);
    if (!(v & 1u)) {
      sys::FutexWait(word_, v, slice);
      for (int i = 0; i < count; ++i) PrefetchForWrite(lines[i]);
    }
    __atomic_fetch_sub(waiters_, 1u, __ATOMIC_SEQ_CST);
  }
}

void NamedEvent::Reset() { __atomic_fetch_and(word_, ~1u, __ATOMIC_SEQ_CST); }

}  // namespace ravelin::platform
