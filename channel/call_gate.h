// A gate in front of a callback that another thread may shut: open until
// Close, and counting the calls inside it, in one atomic word (the open bit
// and the count), so that a call and a close never miss each other and no
// lock is taken (a fork may come at any moment).
//
// A caller brackets every call with Enter and Leave and makes the call only
// when Enter says the gate is open.  After Close no call begins: the calls
// that entered before it are the ones still running, and Close tells whether
// there are any; the Leave of the last of them says so, for work that must
// wait until no call runs (releasing what the callback uses).
//
// The listener's thread passes each callback call of a drained block through
// the gate of its listener, which a stop shuts; the C API's listener slots
// keep one of their own for their contexts.
#ifndef RAVELIN_CHANNEL_CALL_GATE_H
#define RAVELIN_CHANNEL_CALL_GATE_H

#include <atomic>
#include <cstdint>

namespace ravelin::channel {

class CallGate {
 public:
  // Closed, with no call inside.
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Opens a gate that no call is inside.
  void Open() { word_.store(kOpen, std::memory_order_release); }
  // Shuts the gate.  True when no call is inside: none will ever run again.
  bool Close() { return (word_.fetch_and(~kOpen, std::memory_order_acq_rel) & kCalls) == 0; }

  // Before a call: true when the gate is open, and the call may be made.
  // Either way Leave must follow.
  bool Enter() { return (word_.fetch_add(1, std::memory_order_acq_rel) & kOpen) != 0; }
  // After the call (or after an Enter that found the gate shut): true when
  // this was the last call inside a shut gate.
  bool Leave() { return word_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  static constexpr std::uint32_t kOpen = 0x80000000u;
  static constexpr std::uint32_t kCalls = 0x7FFFFFFFu;
  std::atomic<std::uint32_t> word_{0};
};

}  // namespace ravelin::channel

#endif
