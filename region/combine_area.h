// The combining area of a region: where a writer that finds the channel
// mutex held leaves its record for the holder, and where a holder records
// the batch it is writing so that the batch is finished exactly once if the
// holder dies.  This file is the area's binary layout and the operations on
// its words; the protocol that uses them is channel/combine.h's.
//
// Layout (binding for every process of this layout), behind the data area
// at CombineOffset(capacity), 64-byte aligned:
//   line 0      CombineHeader: the batch counters (committed, marked,
//               announced), which only owners of the mutex use
//   line 1      what writers watch: the drainer mark, the marks counter,
//               the in-use hint
//   lines 2-3   CombineIntent: the batch being written
//   then        kSlots slots of 64 + kSlotPayload bytes each
//
// A slot's state is one 64-bit word: the state in bits 63-61, the token of
// the writer that owns the record in bits 60-30, and 30 bits that depend on
// the state (the batch number of a taken slot, the result of a done one).
//   FREE                      nobody's; a writer claims it with a CAS
//   FILLING(token)            the writer copies its record in
//   READY(token)              the record waits for a holder
//   TAKEN(token, batch)       a holder has it in batch `batch`: nobody but a
//                             holder of the mutex changes the slot now
//   DONE(token, result)       written; the writer reads its result and frees
// The ABANDONED bit (bit 29 of a TAKEN word) is set by a writer that gave up
// waiting on a stopped holder: whoever marks the slot done frees it instead.
//
// A holder finds the waiting records by looking at every slot's word: a
// set of waiting slots in one word would be one more line that every
// writer writes and the holder reads in turn.
//
// The area is outside input like the region header: every operation checks
// what it reads (lengths, slot indices, states) before it uses it, and an
// area of arbitrary contents costs at most the records in it.
#ifndef RAVELIN_REGION_COMBINE_AREA_H
#define RAVELIN_REGION_COMBINE_AREA_H

#include <cstddef>
#include <cstdint>

#include "platform/shared_atomic.h"

namespace ravelin::region {

inline constexpr unsigned kSlots = 8;
// Records up to this length go through a slot; longer ones take the mutex.
inline constexpr std::uint32_t kSlotPayload = 1024;

struct alignas(64) CombineHeader {
  std::uint64_t committed;  // the last batch whose records are all in the ring
  std::uint64_t marked;     // the last batch whose slots are all marked done
  std::uint64_t announced;  // the last batch whose intent was written
  std::uint32_t reserved[10];
  // A line of its own, which waiting writers read while the counters above
  // are written several times per batch.
  alignas(64) std::uint32_t drainer;  // 1 while a drain holds the mutex
  // Moves on after every batch's slots are marked DONE.  A hint: a waiting
  // writer watches it instead of its slot, so that the slot's line stays
  // with the holder from the take to the mark; the slot's word decides.
  std::uint32_t marks;
  // A hint: 1 while some slot may be in use, so that a holder with no
  // waiting records (a lone writer) does not look at every slot.  A writer
  // sets it after its claim, before its publish, when it finds it 0, so
  // that no record is READY under a clear hint, not even one whose writer
  // dies right after its publish; a holder clears it when it finds every
  // slot free, and looks at the slots once more.
  std::uint32_t in_use;
  std::uint32_t reserved_writer_line[13];
};
static_assert(offsetof(CombineHeader, drainer) == 64);
static_assert(sizeof(CombineHeader) == 128);

// The batch a holder writes: the ring's state before it, and the slots it
// takes, in the order they go in.  Written before any slot is taken; the
// header's `announced` = batch number is stored after it (release).  A
// batch is in flight while announced == committed + 1.
struct alignas(64) CombineIntent {
  std::int32_t size, start, end, wrap, loss;
  std::uint32_t resets;
  std::uint32_t count;  // entries in `order`, at most kSlots
  std::uint8_t order[kSlots];
  std::uint32_t results[kSlots];  // per entry of `order`, once written
  std::uint32_t reserved[15];
};
static_assert(sizeof(CombineIntent) == 128);

struct alignas(64) CombineSlot {
  std::uint64_t state;
  std::uint32_t length;  // of the record in payload
  std::uint32_t reserved[13];
  unsigned char payload[kSlotPayload];
};
static_assert(sizeof(CombineSlot) == 64 + kSlotPayload);

struct CombineArea {
  CombineHeader header;
  CombineIntent intent;
  CombineSlot slots[kSlots];
};
static_assert(offsetof(CombineArea, intent) == 128);
static_assert(offsetof(CombineArea, slots) == 256);
inline constexpr std::size_t kCombineBytes = sizeof(CombineArea);

// Where the area starts from the start of the region: behind the data area
// of `capacity` bytes (offset 784), on the next 64-byte boundary.
inline constexpr std::size_t CombineOffset(std::size_t capacity) {
  return (784 + capacity + 63) & ~std::size_t{63};
}
// What a region asks for beyond capacity + the 28 header bytes: the reserved
// bytes below the data area, the alignment and the area, in whole pages.
inline constexpr std::uint32_t kCombineReserve = 12288;
static_assert(784 + 63 + kCombineBytes <= 28 + kCombineReserve);

// The slot word.
enum class SlotState : std::uint32_t { kFree = 0, kFilling = 1, kReady = 2, kTaken = 3, kDone = 4 };
inline constexpr std::uint64_t kAbandoned = std::uint64_t{1} << 29;
inline constexpr std::uint32_t kBatchMask = (1u << 29) - 1;
inline constexpr std::uint64_t SlotWord(SlotState s, std::uint32_t token, std::uint32_t low) {
  return (std::uint64_t{static_cast<std::uint32_t>(s)} << 61) |
         (std::uint64_t{token & 0x7FFFFFFFu} << 30) | (low & ((1u << 30) - 1));
}
inline constexpr SlotState StateOf(std::uint64_t w) { return static_cast<SlotState>(w >> 61); }
inline constexpr std::uint32_t TokenOf(std::uint64_t w) {
  return static_cast<std::uint32_t>(w >> 30) & 0x7FFFFFFFu;
}
inline constexpr std::uint32_t LowOf(std::uint64_t w) {
  return static_cast<std::uint32_t>(w) & ((1u << 30) - 1);
}
inline constexpr std::uint32_t BatchOf(std::uint64_t w) { return LowOf(w) & kBatchMask; }

// A writer's result, as a done slot carries it: the count written (0 to
// kSlotPayload), the wrapped flag and the return code.
struct SlotResult {
  std::int32_t written;
  int wrapped;
  long rc;
};
std::uint32_t PackResult(const SlotResult& r);
SlotResult UnpackResult(std::uint32_t packed);

// One process's view of a region's area.  All operations are on shared
// words through platform/shared_atomic.h; the orderings are argued where
// they are used (channel/combine.cpp) and in the comments below.
class CombineView {
 public:
  explicit CombineView(CombineArea* area) : a_(area) {}

  // Writer side.  Claims a free slot for `token` (FREE -> FILLING, with a
  // sequentially consistent CAS), trying
  // from `first` on; kSlots when none is free.  When none is, slots that
  // are FILLING or DONE for a token that is no longer alive (their writers
  // died) and slots whose word names no state (garbage) are freed first,
  // and the claim is tried once more.
  unsigned Claim(std::uint32_t token, unsigned first) const;
  // Copies the record into a claimed slot and publishes it: READY,
  // sequentially consistent (the writer loads the mutex word after it; an
  // unlocker stores the mutex word and loads the slot words).
  void Publish(unsigned i, std::uint32_t token, const void* data, std::uint32_t length) const;
  // Withdraws a READY slot of ours: FREE again, the record is ours to
  // write or to give up.  False when a holder took it first.
  bool Withdraw(unsigned i, std::uint32_t token) const;
  // Frees a slot whose word is `seen` (DONE for us); the slot is free after.
  void Free(unsigned i) const;
  // Marks a TAKEN slot abandoned; false when it is no longer TAKEN (its
  // word is then in *seen).
  bool Abandon(unsigned i, std::uint64_t* seen) const;

  std::uint64_t State(unsigned i) const { return platform::LoadAcquire(&a_->slots[i].state); }

 private:
  CombineArea* a_;
};

}  // namespace ravelin::region

#endif
