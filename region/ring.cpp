// The ring operations of CSharedMemory (shared_memory.h): the checks and the
// repair of the header, the write's fit and overflow paths, the drain in one
// step and in two, and the queries.  Callers hold the channel mutex, except
// around CopyClaimed.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"
#include "region/header_fields.h"
#include "region/shared_memory.h"

using ravelin::region::kOk;
using ravelin::region::LoadField;
using ravelin::region::StoreField;

namespace {

namespace pf = ravelin::platform;

// How far ahead of the ring's end a write asks for the lines the next
// writes go to.  The lines after a drain sit in the listener's cache, and
// taking one back costs a cross-core transfer (a few hundred nanoseconds)
// that a small write cannot hide on its own: asking this far ahead lets the
// transfers of a dozen records run while they are written.
constexpr std::int32_t kPrefetchAhead = 1024;
constexpr std::int32_t kLine = 64;

// Asks for write ownership of the lines of [from, to) in the data area of
// `capacity` bytes: a hint, nothing is read or written.
inline void PrefetchLinesForWrite(unsigned char* data, std::int32_t from, std::int32_t to,
                                  std::int32_t capacity) {
  if (to > capacity) to = capacity;
  for (std::int32_t i = from & ~(kLine - 1); i < to; i += kLine) pf::PrefetchForWrite(data + i);
}

}  // namespace

void CSharedMemory::Repair() {
  SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  StoreField(h.m_lMaxSize, m_lMaxSize);
  StoreField(h.m_lStart, 0);
  StoreField(h.m_lEnd, 0);
  StoreField(h.m_lWrap, 0);
  StoreField(h.m_lSize, 0);
  StoreField(*loss_flag(), 1);
  CountReset();
}

CSharedMemory::Snapshot CSharedMemory::Load() {
  SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  const std::int32_t m = m_lMaxSize;
  Snapshot s{LoadField(h.m_lSize), LoadField(h.m_lStart), LoadField(h.m_lEnd),
             LoadField(h.m_lWrap)};
  bool ok = LoadField(h.m_lMaxSize) == m && s.size >= 0 && s.size <= m && s.start >= 0 &&
            s.start <= m && s.end >= 0 && s.end <= m && s.wrap >= 0;
  if (ok) {
    if (s.wrap == 0)
      ok = s.start == 0 && (s.end == s.size || (s.size == m && s.end == 0));
    else
      ok = s.size == m && s.start == s.end;
  }
  if (!ok) {
    Repair();
    s = Snapshot{0, 0, 0, 0};
  }
  return s;
}

long CSharedMemory::Write(const void* source, std::int64_t length, std::int32_t* written) {
  *written = 0;
  if (m_pSharedMemoryHeader == nullptr) return E_SHAREDMEMORY;
  SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  const Snapshot s = Load();
  const std::int32_t m = m_lMaxSize;
  if (length < 0 || length > m) return E_SHAREDMEMORY;
  const auto len = static_cast<std::int32_t>(length);
  const std::int32_t e = s.end;
  unsigned char* data = m_puUserData;
  const auto* src = static_cast<const unsigned char*>(source);
  if (static_cast<std::int64_t>(s.size) + len <= m) {
    // Fit path.  In an unwrapped ring end == size (or 0 when full, and then
    // only a zero-length write gets here), so the bytes fit behind end.
    if (len > 0) std::memcpy(data + e, src, static_cast<std::size_t>(len));
    std::int32_t end = e + len;
    if (end >= m) end -= m;
    StoreField(h.m_lEnd, end);
    if (s.wrap != 0) StoreField(h.m_lStart, end);
    StoreField(h.m_lSize, s.size + len);
    // The next records most likely go right behind this one, into lines
    // that a drain left in the reader's cache.  Each write asks for the
    // lines that enter the window kPrefetchAhead beyond its end (the
    // first write after a drain for the whole window), so that their
    // transfers overlap with the writes before them instead of stalling
    // each copy.
    if (end != 0) {
      const std::int32_t from = e == 0 ? end : std::max(end, e + kPrefetchAhead);
      PrefetchLinesForWrite(data, from, end + kPrefetchAhead, m);
    }
  } else {
    // Overflow path: the oldest bytes make room.  The count saturates rather
    // than turning negative after 2^31 overflows.
    StoreField(h.m_lWrap, s.wrap == INT32_MAX ? s.wrap : s.wrap + 1);
    CountReset();
    const std::int32_t k = (m - e < len) ? m - e : len;
    if (k > 0) std::memcpy(data + e, src, static_cast<std::size_t>(k));
    if (k < len) std::memcpy(data, src + k, static_cast<std::size_t>(len - k));
    std::int32_t end = e + len;
    if (end > m) end -= m;
    StoreField(h.m_lEnd, end);
    StoreField(h.m_lStart, end);
    StoreField(h.m_lSize, m);
  }
  *written = len;
  return kOk;
}

void CSharedMemory::Emptied(bool was_wrapped) {
  SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  StoreField(h.m_lStart, 0);
  StoreField(h.m_lEnd, 0);
  if (was_wrapped) StoreField(h.m_lWrap, 0);
  StoreField(h.m_lSize, 0);
  CountReset();
  if (LoadField(*loss_flag()) != 0) StoreField(*loss_flag(), 0);
}

long CSharedMemory::Read(unsigned char* destination, std::int64_t length, std::int32_t* read) {
  *read = 0;
  if (m_pSharedMemoryHeader == nullptr) return E_SHAREDMEMORY;
  if (length < 0) return E_SHAREDMEMORY;
  const Snapshot s = Load();
  const unsigned char* data = m_puUserData;
  if (s.size > length) return E_SHAREDMEMORY;
  if (s.size == 0) {
    if (LoadField(*loss_flag()) != 0) StoreField(*loss_flag(), 0);
    return kOk;
  }
  if (s.wrap != 0) {
    const std::int32_t k = s.size - s.start;
    if (k > 0) std::memcpy(destination, data + s.start, static_cast<std::size_t>(k));
    if (k < s.size) std::memcpy(destination + k, data, static_cast<std::size_t>(s.start));
  } else {
    std::memcpy(destination, data, static_cast<std::size_t>(s.size));
  }
  *read = s.size;
  Emptied(s.wrap != 0);
  return kOk;
}

bool CSharedMemory::ClaimForCopy(std::int32_t min_bytes, std::int64_t length, Claim* claim) {
  *claim = Claim{0, 0};
  if (m_pSharedMemoryHeader == nullptr) return false;
  const Snapshot s = Load();
  if (s.wrap != 0 || s.size < min_bytes || s.size == 0 || s.size > length) return false;
  *claim = Claim{s.size, ResetCount()};
  return true;
}

void CSharedMemory::CopyClaimed(const Claim& claim, unsigned char* destination) const {
  // The claim came from a checked header: 0 < bytes <= the capacity.
  std::memcpy(destination, m_puUserData, static_cast<std::size_t>(claim.bytes));
}

long CSharedMemory::FinishClaimed(const Claim& claim, unsigned char* destination,
                                  std::int64_t length, std::int32_t* read) {
  *read = 0;
  if (m_pSharedMemoryHeader == nullptr) return E_SHAREDMEMORY;
  const Snapshot s = Load();  // a repair moves the reset count
  if (ResetCount() != claim.resets || s.wrap != 0 || s.size < claim.bytes || s.size > length)
    return Read(destination, length, read);
  // Writers only appended behind the claimed bytes since the claim.
  const std::int32_t more = s.size - claim.bytes;
  if (more > 0)
    std::memcpy(destination + claim.bytes, m_puUserData + claim.bytes,
                static_cast<std::size_t>(more));
  *read = s.size;
  Emptied(false);
  return kOk;
}

int CSharedMemory::IsWrapped() {
  if (m_pSharedMemoryHeader == nullptr) return 0;
  const Snapshot s = Load();
  return s.wrap != 0 || LoadField(*loss_flag()) != 0;
}

int CSharedMemory::WouldOverflow(std::int64_t length) {
  const Snapshot s = Load();
  return static_cast<std::int64_t>(s.size) + length > LoadField(m_pSharedMemoryHeader->m_lMaxSize);
}

CSharedMemory::RingState CSharedMemory::SaveRingState() {
  const Snapshot s = Load();
  return RingState{s.size, s.start, s.end, s.wrap, LoadField(*loss_flag()), ResetCount()};
}

void CSharedMemory::RestoreRingState(const RingState& state) {
  SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  StoreField(h.m_lMaxSize, m_lMaxSize);
  StoreField(h.m_lStart, state.start);
  StoreField(h.m_lEnd, state.end);
  StoreField(h.m_lWrap, state.wrap);
  StoreField(h.m_lSize, state.size);
  StoreField(*loss_flag(), state.loss);
  pf::StoreRelaxed(reserved_word(ravelin::region::kResetCountOffset), state.resets);
}
