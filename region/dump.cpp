// CSharedMemory::Dump: the region object's members, the shared header and
// the held bytes as text, without any lock.
#include <cstdint>
#include <cstdio>

#include "region/header_fields.h"
#include "region/shared_memory.h"

using ravelin::region::LoadField;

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
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lMaxSize %d \n",
               LoadField(h.m_lMaxSize));
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lSize %d \n", LoadField(h.m_lSize));
  // Printed twice on purpose: dump readers of every build expect this line twice.
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lSize %d \n", LoadField(h.m_lSize));
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lStart %d \n",
               LoadField(h.m_lStart));
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lEnd %d \n", LoadField(h.m_lEnd));
  std::fprintf(stream, "CSharedMemory::m_pSharedMemoryHeader->m_lWrap %d \n", LoadField(h.m_lWrap));
  std::fprintf(stream, "CSharedMemory::char data follows\n");
  // The bound is re-read before every byte and clamped to the data area, so
  // that a header written meanwhile (the dump takes no lock) never leads
  // outside it.
  auto bound = [&] {
    std::int32_t n = LoadField(h.m_lSize);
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
