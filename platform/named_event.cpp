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
  std::uint32_t v = LoadSeqCst(word_);
  for (;;) {
    if ((v >> 1) == 0) return;  // not held: a count that a dead party left low
    std::uint32_t nv = v - 2;
    if ((nv >> 1) == 0) nv &= ~1u;  // the last holder takes the signal with it
    if (CompareExchangeSeqCst(word_, &v, nv))
      return;
  }
}

void NamedEvent::SignalSlow() {
  std::uint32_t v = LoadSeqCst(word_);
  for (;;) {
    if ((v & 1u) || (v >> 1) == 0) return;
    if (CompareExchangeSeqCst(word_, &v, v | 1u))
      break;
  }
  if (LoadSeqCst(waiters_) != 0) sys::FutexWake(word_, 1);
}

bool NamedEvent::TryConsume() {
  std::uint32_t v = LoadSeqCst(word_);
  while (v & 1u) {
    if (CompareExchangeSeqCst(word_, &v, v & ~1u))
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
    FetchAddSeqCst(waiters_, 1u);
    std::uint32_t v = LoadSeqCst(word_);
    if (!(v & 1u)) {
      sys::FutexWait(word_, v, slice);
      for (int i = 0; i < count; ++i) PrefetchForWrite(lines[i]);
    }
    FetchSubSeqCst(waiters_, 1u);
  }
}

void NamedEvent::Reset() { FetchAndSeqCst(word_, ~1u); }

}  // namespace ravelin::platform
