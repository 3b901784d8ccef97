#include "region/shared_memory.h"

#include <algorithm>
#include <cstring>

#include "platform/cpu.h"
#include "platform/object_store.h"

using ravelin::region::kDataOffset;
using ravelin::region::kHeaderBytes;
using ravelin::region::kOk;

namespace {

namespace pf = ravelin::platform;

// The header lives in memory that other processes write: every field is read
// and written exactly once per use, as a 32-bit atomic access, so that the
// compiler never re-reads a value after it was checked.
inline std::int32_t Get(const std::int32_t& f) { return pf::LoadRelaxed(&f); }
inline void Put(std::int32_t& f, std::int32_t v) { pf::StoreRelaxed(&f, v); }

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

CSharedMemory::CSharedMemory()
    : m_aHandle(nullptr),
      m_lMaxSize(0),
      m_lMappingSize(0),
      m_pSharedMemoryHeader(nullptr),
      m_puUserData(nullptr) {}

long CSharedMemory::Create(const char* name, std::int32_t capacity) {
  if (name == nullptr || capacity <= 0 ||
      static_cast<std::uint64_t>(capacity) + kDataOffset > pf::kMaxPayload)
    return E_SHAREDMEMORY;
  pf::Object* object = nullptr;
  bool created = false;
  const auto mapping_size = static_cast<std::uint32_t>(capacity) + kHeaderBytes;
  if (pf::AcquireObject(pf::Kind::kRegion, name, static_cast<std::uint32_t>(mapping_size), &object,
                        &created) != pf::Error::kNone)
    return E_SHAREDMEMORY;
  // The data area must lie inside the mapping.
  if (object->payload_capacity() < kDataOffset + static_cast<std::size_t>(capacity))
    return Detach();
  m_aHandle = object;
  m_pSharedMemoryHeader = reinterpret_cast<SharedMemoryHeader*>(object->payload());
  m_szName = name;
  m_lMaxSize = capacity;
  m_lMappingSize = static_cast<std::int32_t>(mapping_size);
  m_puUserData = object->payload() + kDataOffset;
  if (created) {
    // A created object is a new file, all zero: the ring starts empty
    // without a store into its pages, which stay untouched until used.
    m_pSharedMemoryHeader->m_lMaxSize = capacity;
    m_pSharedMemoryHeader->m_lCreatorData =
        static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(m_puUserData) & 0xFFFFFFFFu);
  }
  return kOk;
}

long CSharedMemory::Open(const char* name) {
  if (name == nullptr) return E_SHAREDMEMORY;
  pf::Object* object = nullptr;
  if (pf::OpenExistingObject(pf::Kind::kRegion, name, &object) != pf::Error::kNone) return E_SHAREDMEMORY;
  const std::uint32_t mapping_size = object->header()->payload_size;
  if (mapping_size <= kHeaderBytes ||
      object->payload_capacity() < kDataOffset + (mapping_size - kHeaderBytes))
    return Detach();
  m_aHandle = object;
  m_pSharedMemoryHeader = reinterpret_cast<SharedMemoryHeader*>(object->payload());
  m_puUserData = object->payload() + kDataOffset;
  m_szName = name;
  // The capacity is the one the creator asked for; a header that says
  // otherwise is repaired by the first ring operation.
  m_lMaxSize = static_cast<std::int32_t>(mapping_size - kHeaderBytes);
  m_lMappingSize = static_cast<std::int32_t>(mapping_size);
  return kOk;
}

long CSharedMemory::Detach() {
  m_szName.clear();
  m_aHandle = nullptr;
  m_pSharedMemoryHeader = nullptr;
  m_puUserData = nullptr;
  m_lMaxSize = 0;
  m_lMappingSize = 0;
  return E_SHAREDMEMORY;
}

unsigned char* CSharedMemory::GetUserData() {
  return m_pSharedMemoryHeader ? reinterpret_cast<unsigned char*>(m_pSharedMemoryHeader) + kDataOffset
                               : nullptr;
}

long CSharedMemory::GetMaxSize(std::int32_t* size) {
  if (m_pSharedMemoryHeader == nullptr) {
    *size = 0;
    return E_SHAREDMEMORY;
  }
  *size = Get(m_pSharedMemoryHeader->m_lMaxSize);
  return kOk;
}

void CSharedMemory::SetReaderActive() { Put(m_pSharedMemoryHeader->m_lReaderActive, 1); }
void CSharedMemory::ClearReaderActive() { Put(m_pSharedMemoryHeader->m_lReaderActive, 0); }
int CSharedMemory::IsReaderActive() { return Get(m_pSharedMemoryHeader->m_lReaderActive) != 0; }

void CSharedMemory::MarkListenerUnresponsive() {
  pf::StoreRelaxed(reserved_word(ravelin::region::kUnresponsiveOffset), 1u);
}
int CSharedMemory::IsListenerUnresponsive() {
  return pf::LoadRelaxed(reserved_word(ravelin::region::kUnresponsiveOffset)) != 0;
}
void CSharedMemory::NoteListenerDrain() {
  std::uint32_t* mark = reserved_word(ravelin::region::kUnresponsiveOffset);
  if (pf::LoadRelaxed(mark) != 0) pf::StoreRelaxed(mark, 0u);
  // Release: a writer that sees the new count without the mutex sees the
  // emptied ring with it.
  pf::FetchAddRelease(reserved_word(ravelin::region::kDrainCountOffset), 1u);
}

void CSharedMemory::Repair() {
  SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  Put(h.m_lMaxSize, m_lMaxSize);
  Put(h.m_lStart, 0);
  Put(h.m_lEnd, 0);
  Put(h.m_lWrap, 0);
  Put(h.m_lSize, 0);
  Put(*loss_flag(), 1);
  CountReset();
}

CSharedMemory::Snapshot CSharedMemory::Load() {
  SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  const std::int32_t m = m_lMaxSize;
  Snapshot s{Get(h.m_lSize), Get(h.m_lStart), Get(h.m_lEnd), Get(h.m_lWrap)};
  bool ok = Get(h.m_lMaxSize) == m && s.size >= 0 && s.size <= m && s.start >= 0 &&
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
    Put(h.m_lEnd, end);
    if (s.wrap != 0) Put(h.m_lStart, end);
    Put(h.m_lSize, s.size + len);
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
    Put(h.m_lWrap, s.wrap == INT32_MAX ? s.wrap : s.wrap + 1);
    CountReset();
    const std::int32_t k = (m - e < len) ? m - e : len;
    if (k > 0) std::memcpy(data + e, src, static_cast<std::size_t>(k));
    if (k < len) std::memcpy(data, src + k, static_cast<std::size_t>(len - k));
    std::int32_t end = e + len;
    if (end > m) end -= m;
    Put(h.m_lEnd, end);
    Put(h.m_lStart, end);
    Put(h.m_lSize, m);
  }
  *written = len;
  return kOk;
}

void CSharedMemory::Emptied(bool was_wrapped) {
  SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  Put(h.m_lStart, 0);
  Put(h.m_lEnd, 0);
  if (was_wrapped) Put(h.m_lWrap, 0);
  Put(h.m_lSize, 0);
  CountReset();
  if (Get(*loss_flag()) != 0) Put(*loss_flag(), 0);
}

long CSharedMemory::Read(unsigned char* destination, std::int64_t length, std::int32_t* read) {
  *read = 0;
  if (m_pSharedMemoryHeader == nullptr) return E_SHAREDMEMORY;
  if (length < 0) return E_SHAREDMEMORY;
  const Snapshot s = Load();
  const unsigned char* data = m_puUserData;
  if (s.size > length) return E_SHAREDMEMORY;
  if (s.size == 0) {
    if (Get(*loss_flag()) != 0) Put(*loss_flag(), 0);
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
    std::memcpy(destination + claim.bytes, m_puUserData + claim.bytes, static_cast<std::size_t>(more));
  *read = s.size;
  Emptied(false);
  return kOk;
}

int CSharedMemory::IsWrapped() {
  if (m_pSharedMemoryHeader == nullptr) return 0;
  const Snapshot s = Load();
  return s.wrap != 0 || Get(*loss_flag()) != 0;
}

int CSharedMemory::WouldOverflow(std::int64_t length) {
  const Snapshot s = Load();
  return static_cast<std::int64_t>(s.size) + length > Get(m_pSharedMemoryHeader->m_lMaxSize);
}

void CSharedMemory::Dump(FILE* stream, const char* title) {
  if (title != nullptr) std::fprintf(stream, "CSharedMemory::%s\n", title);
  if (m_pSharedMemoryHeader == nullptr) {
    std::fprintf(stream, "CSharedMemory:: NULL \n");
    return;
  }
  const SharedMemoryHeader& h = *m_pSharedMemoryHeader;
  std::fprintf(stream, "CSharedMemory::m_szName\t %s\n", m_szName.c_str());
  std::fprintf(stream, "CSharedMemory::m_aHandle\t %p\n", static_cast<void*>(m_aHandle));
  std::fprintf(stream, "CSharedMemory::m_lMaxSize\t %d\n", m_lMaxSize);
  std::fprintf(stream, "CSharedMemory::m_puUserData  %p\n", static_cast<void*>(m_puUserData));
  std::fprintf(stream, "CSharedMemory::Dump Section \n");
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lMaxSize %d \n", Get(h.m_lMaxSize));
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lSize %d \n", Get(h.m_lSize));
  // Printed twice on purpose: dump readers of every build expect this line twice.
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lSize %d \n", Get(h.m_lSize));
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lStart %d \n", Get(h.m_lStart));
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lEnd %d \n", Get(h.m_lEnd));
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lWrap %d \n", Get(h.m_lWrap));
  std::fprintf(stream, "CSharedMemory::char data follows\n");
  // The bound is re-read before every byte and clamped to the data area, so
  // that a header written meanwhile (the dump takes no lock) never leads
  // outside it.
  auto bound = [&] {
    std::int32_t n = Get(h.m_lSize);
    return n < 0 ? 0 : (n > m_lMaxSize ? m_lMaxSize : n);
  };
  for (std::int32_t i = 0; i < bound(); ++i) std::fprintf(stream, "%c", m_puUserData[i]);
  std::fprintf(stream, "\n");
  std::fprintf(stream, "CSharedMemory::hex data follows\n");
  for (std::int32_t i = 0; i < bound(); ++i)
    std::fprintf(stream, "%02x", static_cast<unsigned>(m_puUserData[i]));
  std::fprintf(stream, "\n");
  std::fprintf(stream, "\n");
}
