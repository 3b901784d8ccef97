// The attachment of CSharedMemory to its region (region/shared_memory.cpp):
// the fixed layout, a creation that initialises a new region and leaves an
// existing one alone (in this process and in another), and an object
// without region.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "support/channel_io.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;

TEST(Region, LayoutIsFixed) {
  static_assert(ravelin::region::kDataOffset == 784);
  static_assert(sizeof(SharedMemoryHeader) == 28);
  CSharedMemory shm;
  ASSERT_EQ(shm.Create(UniqueName("layout").c_str(), kCapacity), 0);
  auto* base = reinterpret_cast<unsigned char*>(shm.m_pSharedMemoryHeader);
  EXPECT_EQ(shm.m_puUserData, base + 784);
  EXPECT_EQ(shm.GetUserData(), base + 784);
  EXPECT_EQ(shm.m_lMappingSize, kCapacity + 28 + ravelin::region::kCombineReserve);
  // The combining area lies behind the data area, inside the mapping.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(shm.Combining()),
            base + ravelin::region::CombineOffset(kCapacity));
}

TEST(Region, CreateInitialisesANewRegionAndLeavesAnExistingOneAlone) {
  const std::string name = UniqueName("create");
  auto first = std::make_unique<CSharedMemory>();
  ASSERT_EQ(first->Create(name.c_str(), kCapacity), 0);
  const SharedMemoryHeader& h = *first->m_pSharedMemoryHeader;
  EXPECT_EQ(h.m_lMaxSize, kCapacity);
  EXPECT_EQ(h.m_lSize | h.m_lStart | h.m_lEnd | h.m_lWrap | h.m_lReaderActive, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(h.m_lCreatorData),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(first->m_puUserData)));
  for (std::int32_t i = 0; i < kCapacity; ++i) ASSERT_EQ(first->m_puUserData[i], 0) << i;
  EXPECT_EQ(first->m_szName, name);
  std::int32_t max = 0;
  EXPECT_EQ(first->GetMaxSize(&max), 0);
  EXPECT_EQ(max, kCapacity);

  // Fill it and mark a listener; a second Create (here and in another
  // process) sees the same bytes and changes nothing.
  std::int32_t written = 0;
  ASSERT_EQ(first->Write("abc", 3, &written), 0);
  first->SetReaderActive();
  CSharedMemory second;
  ASSERT_EQ(second.Create(name.c_str(), kCapacity), 0);
  EXPECT_EQ(second.m_pSharedMemoryHeader->m_lSize, 3);
  EXPECT_EQ(second.IsReaderActive(), 1);
  EXPECT_EQ(std::memcmp(second.m_puUserData, "abc", 3), 0);
  EXPECT_EQ(RunChild([&] {
              CSharedMemory child;
              if (child.Create(name.c_str(), kCapacity) != 0) return 1;
              if (child.m_pSharedMemoryHeader->m_lSize != 3 || !child.IsReaderActive()) return 2;
              std::int32_t w = 0;
              return child.Write("de", 2, &w) == 0 ? 0 : 3;
            }),
            0);
  EXPECT_EQ(first->m_pSharedMemoryHeader->m_lSize, 5);

  // The region outlives the objects on it while this process runs.
  first.reset();
  CSharedMemory third;
  ASSERT_EQ(third.Create(name.c_str(), kCapacity), 0);
  EXPECT_EQ(third.m_pSharedMemoryHeader->m_lSize, 5);
  EXPECT_EQ(std::memcmp(third.m_puUserData, "abcde", 5), 0);

  CSharedMemory opened;
  ASSERT_EQ(opened.Open(name.c_str()), 0);
  EXPECT_EQ(opened.m_lMaxSize, kCapacity);
  EXPECT_EQ(opened.m_pSharedMemoryHeader, third.m_pSharedMemoryHeader);
}

TEST(Region, AnObjectWithoutRegionFailsEveryOperation) {
  CSharedMemory none;
  EXPECT_EQ(none.Open(UniqueName("absent").c_str()), E_SHAREDMEMORY);
  EXPECT_EQ(none.m_aHandle, nullptr);
  EXPECT_EQ(none.GetUserData(), nullptr);
  std::int32_t max = 7, n = 7;
  EXPECT_EQ(none.GetMaxSize(&max), E_SHAREDMEMORY);
  EXPECT_EQ(max, 0);
  EXPECT_EQ(none.Write("x", 1, &n), E_SHAREDMEMORY);
  EXPECT_EQ(n, 0);
  unsigned char buf[4];
  n = 7;
  EXPECT_EQ(none.Read(buf, 4, &n), E_SHAREDMEMORY);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(none.IsWrapped(), 0);
  // Names that cannot exist as regions.
  EXPECT_EQ(none.Create("", kCapacity), E_SHAREDMEMORY);
  EXPECT_EQ(none.Create(nullptr, kCapacity), E_SHAREDMEMORY);
  EXPECT_EQ(none.Create(std::string(300, 'n').c_str(), kCapacity), E_SHAREDMEMORY);
  EXPECT_EQ(none.m_pSharedMemoryHeader, nullptr);
  EXPECT_EQ(none.m_lMaxSize, 0);
  EXPECT_TRUE(none.m_szName.empty());
}

}  // namespace
