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
    if (HoldersOf(v) == 0) return;  // not held: a count that a dead party left low
    std::uint32_t nv = v - kOneHolder;
    if (HoldersOf(nv) == 0) nv &= ~kSignalledBit;  // the last holder takes the signal with it
    if (CompareExchangeSeqCst(word_, &v, nv)) return;
  }
}

void NamedEvent::SignalSlow() {
  std::uint32_t v = LoadSeqCst(word_);
  for (;;) {
    if ((v & kSignalledBit) || HoldersOf(v) == 0) return;
    if (CompareExchangeSeqCst(word_, &v, v | kSignalledBit)) break;
  }
  // A wake-up fails only for a word that is not mapped: ours always is.
  if (LoadSeqCst(waiters_) != 0) (void)sys::FutexWake(word_, 1);
}

bool NamedEvent::TryConsume() {
  std::uint32_t v = LoadSeqCst(word_);
  while (v & kSignalledBit) {
    if (CompareExchangeSeqCst(word_, &v, v & ~kSignalledBit)) return true;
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
    if (!(v & kSignalledBit)) {
      // Woken, timed out or the word changed: the loop looks again.
      (void)sys::FutexWait(word_, v, slice);
      for (int i = 0; i < count; ++i) PrefetchForWrite(lines[i]);
    }
    FetchSubSeqCst(waiters_, 1u);
  }
}

void NamedEvent::Reset() { FetchAndSeqCst(word_, ~kSignalledBit); }

}  // namespace ravelin::platform
