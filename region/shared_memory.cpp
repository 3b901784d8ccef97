// CSharedMemory's attachment to its region (shared_memory.h): Create, Open,
// the addresses, the reader flag and the listener's liveness words.  The
// ring operations are ring.cpp's, the dump dump.cpp's.
#include "region/shared_memory.h"

#include <cstdint>

#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "region/header_fields.h"

using ravelin::region::kDataOffset;
using ravelin::region::kHeaderBytes;
using ravelin::region::kOk;
using ravelin::region::LoadField;
using ravelin::region::StoreField;

namespace pf = ravelin::platform;

namespace {
// What a region asks for beyond its data bytes: the header bytes and the
// reserve that holds the combining area.
constexpr auto kOverhead =
    static_cast<std::uint32_t>(kHeaderBytes) + ravelin::region::kCombineReserve;
// Where the combining area of a region of `capacity` data bytes ends.
std::size_t CombineEnd(std::size_t capacity) {
  return ravelin::region::CombineOffset(capacity) + ravelin::region::kCombineBytes;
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
      CombineEnd(static_cast<std::size_t>(capacity)) > pf::kMaxPayload)
    return E_SHAREDMEMORY;
  pf::Object* object = nullptr;
  bool created = false;
  const auto mapping_size = static_cast<std::uint32_t>(capacity) + kOverhead;
  if (pf::AcquireObject(pf::Kind::kRegion, name, static_cast<std::uint32_t>(mapping_size), &object,
                        &created) != pf::Error::kNone)
    return E_SHAREDMEMORY;
  // The data area and the combining area must lie inside the mapping.
  if (object->payload_capacity() < CombineEnd(capacity)) return Detach();
  m_aHandle = object;
  m_pSharedMemoryHeader = reinterpret_cast<SharedMemoryHeader*>(object->payload());
  m_szName = name;
  m_lMaxSize = capacity;
  m_lMappingSize = static_cast<std::int32_t>(mapping_size);
  m_puUserData = object->payload() + kDataOffset;
  combine_ = reinterpret_cast<ravelin::region::CombineArea*>(
      object->payload() + ravelin::region::CombineOffset(static_cast<std::size_t>(capacity)));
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
  if (pf::OpenExistingObject(pf::Kind::kRegion, name, &object) != pf::Error::kNone)
    return E_SHAREDMEMORY;
  const std::uint32_t mapping_size = object->header()->payload_size;
  if (mapping_size <= kOverhead ||
      object->payload_capacity() < CombineEnd(mapping_size - kOverhead))
    return Detach();
  m_aHandle = object;
  m_pSharedMemoryHeader = reinterpret_cast<SharedMemoryHeader*>(object->payload());
  m_puUserData = object->payload() + kDataOffset;
  m_szName = name;
  // The capacity is the one the creator asked for; a header that says
  // otherwise is repaired by the first ring operation.
  m_lMaxSize = static_cast<std::int32_t>(mapping_size - kOverhead);
  m_lMappingSize = static_cast<std::int32_t>(mapping_size);
  combine_ = reinterpret_cast<ravelin::region::CombineArea*>(
      object->payload() + ravelin::region::CombineOffset(static_cast<std::size_t>(m_lMaxSize)));
  return kOk;
}

long CSharedMemory::Detach() {
  m_szName.clear();
  m_aHandle = nullptr;
  m_pSharedMemoryHeader = nullptr;
  m_puUserData = nullptr;
  combine_ = nullptr;
  m_lMaxSize = 0;
  m_lMappingSize = 0;
  return E_SHAREDMEMORY;
}

unsigned char* CSharedMemory::GetUserData() {
  return m_pSharedMemoryHeader
             ? reinterpret_cast<unsigned char*>(m_pSharedMemoryHeader) + kDataOffset
             : nullptr;
}

long CSharedMemory::GetMaxSize(std::int32_t* size) {
  if (m_pSharedMemoryHeader == nullptr) {
    *size = 0;
    return E_SHAREDMEMORY;
  }
  *size = LoadField(m_pSharedMemoryHeader->m_lMaxSize);
  return kOk;
}

void CSharedMemory::SetReaderActive() { StoreField(m_pSharedMemoryHeader->m_lReaderActive, 1); }
void CSharedMemory::ClearReaderActive() { StoreField(m_pSharedMemoryHeader->m_lReaderActive, 0); }
int CSharedMemory::IsReaderActive() {
  return LoadField(m_pSharedMemoryHeader->m_lReaderActive) != 0;
}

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
