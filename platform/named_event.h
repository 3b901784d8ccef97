// A named auto-reset event shared by every process of the user.
//
// State word (in the event's object file): kSignalledBit is the pending
// signal, the bits above it count the holders (kOneHolder each), the parties
// that keep the event open beyond one operation (a notification thread for
// its life, a caller for the length of its wait).  A second word counts the
// threads inside a wait.
//
// Semantics, as callers of a named event expect them:
//  * Signal sets the event; it stays signalled until one wait consumes it,
//    also when nobody waits yet.  Repeated signals are not counted; one
//    signal releases one waiter.
//  * A signal lives only while some party holds the event: Signal on an
//    event that nobody holds does nothing, and the last holder's Release
//    clears a pending signal.  So a signal left by a party that has gone
//    never reaches the next party that opens the event.
//  * Signal makes no system call unless a waiter sleeps and the event was not
//    already signalled.
//
// A holder that dies without Release leaves the count raised; the only
// effect is that signals persist while other processes keep the event.
// Instances live for the life of the process, neither copyable nor movable.
#ifndef RAVELIN_PLATFORM_NAMED_EVENT_H
#define RAVELIN_PLATFORM_NAMED_EVENT_H

#include <cstdint>
#include <string_view>

#include "platform/deadline.h"
#include "platform/error.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"

namespace ravelin::platform {

class NamedEvent {
 public:
  static constexpr std::int64_t kInfinite = kInfiniteMs;

  // Creates the named event, not signalled, or opens the existing one.
  static Error Open(std::string_view name, NamedEvent** out);

  void Hold() { FetchAddSeqCst(word_, kOneHolder); }
  void Release();
  void Signal() {
    std::uint32_t v = LoadSeqCst(word_);
    if ((v & kSignalledBit) || HoldersOf(v) == 0) return;  // already pending, or nobody to see it
    SignalSlow();
  }
  // Waits at most timeout_ms (kInfinite: no bound) and consumes the signal.
  // True when signalled.  The caller holds the event for the wait.
  bool Wait(std::int64_t timeout_ms);
  // As Wait, until `deadline`.  A waker's lines are still in its cache when
  // the wait returns: the `count` lines at `lines` (a hint, any addresses)
  // are asked for, in the writable state, as soon as the thread runs again,
  // before the wait's own bookkeeping, so that their transfers overlap it.
  bool WaitUntil(Deadline deadline, void* const* lines = nullptr, int count = 0);
  bool signalled() const { return (LoadSeqCst(word_) & kSignalledBit) != 0; }
  std::uint32_t holders() const { return HoldersOf(LoadSeqCst(word_)); }
  bool has_waiters() const { return LoadSeqCst(waiters_) != 0; }
  // Forgets a pending signal; for a party that has made itself the event's
  // only user.
  void Reset();

  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // The state word's parts.
  static constexpr std::uint32_t kSignalledBit = 1u;
  static constexpr std::uint32_t kHolderShift = 1;
  static constexpr std::uint32_t kOneHolder = 1u << kHolderShift;
  static constexpr std::uint32_t HoldersOf(std::uint32_t state) { return state >> kHolderShift; }

 private:
  explicit NamedEvent(Object* o) : word_(&o->header()->word), waiters_(&o->header()->waiters) {}
  void SignalSlow();
  bool TryConsume();
  std::uint32_t* word_;
  std::uint32_t* waiters_;
};

// Holds an event for one scope.
class EventHold {
 public:
  explicit EventHold(NamedEvent& e) : e_(e) { e_.Hold(); }
  ~EventHold() { e_.Release(); }
  EventHold(const EventHold&) = delete;
  EventHold& operator=(const EventHold&) = delete;

 private:
  NamedEvent& e_;
};

}  // namespace ravelin::platform

#endif
