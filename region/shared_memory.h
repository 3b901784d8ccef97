// CSharedMemory: one process's attachment to a channel's named region, and
// the ring buffer in the region's data area.
//
// Binding layout of a region (every process of every build relies on it):
//   offset 0    SharedMemoryHeader: seven signed 32-bit little-endian fields
//   offset 28   the loss flag (see below)
//   offset 32   the listener-unresponsive mark (see below)
//   offset 36   the listener's drain count (see below)
//   offset 40   the reset count (see below)
//   offset 44   reserved bytes, zero when new
//   offset 784  the data area, m_lMaxSize (131072) bytes
//   behind it   the combining area, on a 64-byte boundary (combine_area.h)
//
// The ring keeps the newest bytes: a write that does not fit beside the held
// bytes overwrites the oldest and counts one overflow in m_lWrap; a drain
// hands over every held byte, oldest first, and leaves the ring empty.
//
// The header is outside input: any process of the user can write it, and a
// writer killed between two stores leaves it half-updated.  Every ring
// operation therefore checks the fields (a handful of compares) before it
// copies anything; a header that breaks the ring's invariants is brought
// back to an empty ring, and the loss is remembered in the loss flag, which
// IsWrapped reports until the next drain.
//
// The listener's liveness, as writers see it.  The listener's notification
// thread counts its drains in the drain count (wrapping), so that a writer
// that pauses for a drain can tell one from a signal that was pending.  A
// writer whose pause ran out without the count moving sets the
// listener-unresponsive mark; while it is set, writers do not pause, until
// the listener's next drain clears it.  Both words are written under the
// channel mutex; the drain count is also read without it, as a hint.
//
// The listener may drain in two steps, so that writers go on appending
// while it copies: under the mutex it claims the bytes an unwrapped ring
// holds, copies them without the mutex (writers store only behind them),
// and under the mutex again takes what came since and empties the ring.
// The reset count, which every operation that removes or overwrites held
// bytes moves (a drain, an overflowing write, a repair), tells the second
// step whether the claimed bytes are still the oldest held; when they are
// not, the copy is forgotten and the step drains as Read does.
//
// The ring operations take no lock: the channel holds the channel mutex
// around every call, except CopyClaimed.
//
// The region asks the system for capacity + 28 + kCombineReserve bytes, so
// that the combining area fits behind the data area.
//
// The attachment is shared_memory.cpp's, the ring operations ring.cpp's, the
// dump dump.cpp's.
#ifndef RAVELIN_REGION_SHARED_MEMORY_H
#define RAVELIN_REGION_SHARED_MEMORY_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "region/combine_area.h"

static_assert(std::endian::native == std::endian::little,
              "the region header is little-endian on every platform");

struct SharedMemoryHeader {
  std::int32_t m_lMaxSize;       // capacity of the data area, set by the creator
  std::int32_t m_lSize;          // bytes held
  std::int32_t m_lStart;         // oldest held byte once wrapped, else 0
  std::int32_t m_lEnd;           // where the next byte goes
  std::int32_t m_lWrap;          // overflowing writes since the last drain
  std::int32_t m_lReaderActive;  // 1 while a listener is attached
  std::int32_t m_lCreatorData;   // low 32 bits of the creator's data address
};
static_assert(sizeof(SharedMemoryHeader) == 28);
static_assert(offsetof(SharedMemoryHeader, m_lMaxSize) == 0);
static_assert(offsetof(SharedMemoryHeader, m_lSize) == 4);
static_assert(offsetof(SharedMemoryHeader, m_lStart) == 8);
static_assert(offsetof(SharedMemoryHeader, m_lEnd) == 12);
static_assert(offsetof(SharedMemoryHeader, m_lWrap) == 16);
static_assert(offsetof(SharedMemoryHeader, m_lReaderActive) == 20);
static_assert(offsetof(SharedMemoryHeader, m_lCreatorData) == 24);

namespace ravelin::platform {
class Object;
}

namespace ravelin::region {

// Where the data area starts, from the start of the region: 784 (0x310), in
// every process of every build that shares the channel.  It is not derived
// from the header's size: the 28 header bytes are followed by 756 reserved
// bytes, and every party reads and writes the ring's bytes at this fixed
// offset, so it is a number of the shared layout, like the field offsets,
// and can never change.  The reserved words below the data area that this
// release uses lie between the header and it.
inline constexpr std::size_t kDataOffset = 784;
// The header's bytes.  The region size asked of the system is capacity +
// these + kCombineReserve (combine_area.h); the system rounds it up to
// pages, which leaves the whole data area and the combining area inside.
inline constexpr std::size_t kHeaderBytes = sizeof(SharedMemoryHeader);
// Offset of the loss flag, the first reserved word: non-zero after a repair
// emptied a corrupt ring, until the next drain.
inline constexpr std::size_t kLossFlagOffset = kHeaderBytes;
// Offset of the listener-unresponsive mark: non-zero once a writer's pause
// for a drain ran out, until the listener drains again.
inline constexpr std::size_t kUnresponsiveOffset = 32;
// Offset of the listener's drain count.
inline constexpr std::size_t kDrainCountOffset = 36;
// Offset of the reset count.
inline constexpr std::size_t kResetCountOffset = 40;
static_assert(kUnresponsiveOffset == kLossFlagOffset + 4);
static_assert(kDrainCountOffset == kUnresponsiveOffset + 4);
static_assert(kResetCountOffset == kDrainCountOffset + 4);
static_assert(kLossFlagOffset == 28);
static_assert(kResetCountOffset + 4 <= kDataOffset);

inline constexpr long kOk = 0;

}  // namespace ravelin::region

class CSharedMemory {
 public:
  CSharedMemory();
  // Frees the name only: the region stays mapped for the life of the process.
  ~CSharedMemory() = default;
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // Creates the named region with `capacity` data bytes, or attaches to the
  // one that exists, leaving its bytes untouched.  0 or E_SHAREDMEMORY.
  [[nodiscard]] long Create(const char* name, std::int32_t capacity);
  // Attaches to a region that some process holds.  0 or E_SHAREDMEMORY.
  [[nodiscard]] long Open(const char* name);

  unsigned char* GetUserData();
  [[nodiscard]] long GetMaxSize(std::int32_t* size);

  // The reader flag: each one 32-bit store or load, safe without any lock.
  void SetReaderActive();
  void ClearReaderActive();
  int IsReaderActive();

  // The listener's liveness words; callers hold the channel mutex, except
  // for DrainCountHint.
  // Marks the listener unresponsive (a pause for its drain ran out).
  void MarkListenerUnresponsive();
  int IsListenerUnresponsive();
  // A drain of the listener: counts it and clears the unresponsive mark.
  void NoteListenerDrain();
  // The drain count, read without the mutex.
  std::uint32_t DrainCountHint() const {
    return ravelin::platform::LoadAcquire(reserved_word(ravelin::region::kDrainCountOffset));
  }

  // Ring operations: callers hold the channel mutex.
  // Stores all `length` bytes (0 to the capacity), overwriting the oldest
  // held bytes when they do not fit.  A negative length or one above the
  // capacity is refused with E_SHAREDMEMORY; nothing changes.
  [[nodiscard]] long Write(const void* source, std::int64_t length, std::int32_t* written);
  // Drains every held byte into `destination`, oldest first, or nothing at
  // all (E_SHAREDMEMORY) when `length` is smaller than what is held.
  [[nodiscard]] long Read(unsigned char* destination, std::int64_t length, std::int32_t* read);
  // The two-step drain into a destination of `length` bytes.  ClaimForCopy
  // (under the mutex) claims the bytes of an unwrapped ring that holds at
  // least `min_bytes` and no more than `length`, changing nothing; false,
  // with nothing claimed, otherwise.  CopyClaimed (without the mutex) copies
  // the claimed bytes into `destination`.  FinishClaimed (under the mutex)
  // completes the drain into the same destination: the bytes written since
  // the claim go behind the copy and the ring is emptied, or, when held
  // bytes were removed or overwritten since the claim, the copy is
  // forgotten and the ring drained as by Read.  `*read` is the whole count
  // either way.
  struct Claim {
    std::int32_t bytes;
    std::uint32_t resets;
  };
  [[nodiscard]] bool ClaimForCopy(std::int32_t min_bytes, std::int64_t length, Claim* claim);
  void CopyClaimed(const Claim& claim, unsigned char* destination) const;
  [[nodiscard]] long FinishClaimed(const Claim& claim, unsigned char* destination,
                                   std::int64_t length, std::int32_t* read);
  // 1 when bytes were lost since the last drain (an overflow or a repair).
  [[nodiscard]] int IsWrapped();
  // 1 when Write(length) would overwrite held bytes.
  [[nodiscard]] int WouldOverflow(std::int64_t length);

  void Dump(FILE* stream, const char* title);

  // The ring's state as a batch of combined writes records it before it
  // writes, and as the batch's resolution restores it before it writes the
  // batch again: the ring's fields, the loss flag and the reset count.
  struct RingState {
    std::int32_t size, start, end, wrap, loss;
    std::uint32_t resets;
  };
  // Callers hold the channel mutex.  Save checks the fields first, as every
  // ring operation does; Restore stores them as given, and the next ring
  // operation checks them.
  RingState SaveRingState();
  void RestoreRingState(const RingState& state);

  // The region's combining area; null without region.
  ravelin::region::CombineArea* Combining() const { return combine_; }

  // The bytes held, read without the mutex: a hint that may be stale or,
  // from a corrupt header, out of range.  Never used to copy.
  std::int32_t HeldBytesHint() const {
    return ravelin::platform::LoadRelaxed(&m_pSharedMemoryHeader->m_lSize);
  }

  std::string m_szName;
  ravelin::platform::Object* m_aHandle;  // the region's named object; null when there is none
  std::int32_t m_lMaxSize;
  std::int32_t m_lMappingSize;
  SharedMemoryHeader* m_pSharedMemoryHeader;
  unsigned char* m_puUserData;

 private:
  // Leaves the object without region, as a failed Create or Open must.
  // Returns E_SHAREDMEMORY.
  long Detach();
  struct Snapshot {
    std::int32_t size, start, end, wrap;
  };
  // Reads the ring fields once; repairs them when they break the invariants.
  Snapshot Load();
  void Repair();
  // Leaves the ring empty once a drain took every held byte; clears the
  // wrap count when the ring was wrapped.
  void Emptied(bool was_wrapped);
  // Moves the reset count: held bytes are removed or overwritten.
  void CountReset() {
    std::uint32_t* w = reserved_word(ravelin::region::kResetCountOffset);
    ravelin::platform::StoreRelaxed(w, ravelin::platform::LoadRelaxed(w) + 1);
  }
  std::uint32_t ResetCount() const {
    return ravelin::platform::LoadRelaxed(reserved_word(ravelin::region::kResetCountOffset));
  }
  ravelin::region::CombineArea* combine_ = nullptr;
  std::int32_t* loss_flag() const {
    return reinterpret_cast<std::int32_t*>(reserved_word(ravelin::region::kLossFlagOffset));
  }
  std::uint32_t* reserved_word(std::size_t offset) const {
    return reinterpret_cast<std::uint32_t*>(
        reinterpret_cast<unsigned char*>(m_pSharedMemoryHeader) + offset);
  }
};

#endif
