// The text dump of a channel (region/dump.cpp): the region object's
// members, the shared header and the held bytes, as characters and as hex
// digits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "support/channel_io.h"
#include "support/test_support.h"

namespace {

using namespace std::string_literals;
using ravelin::test::UniqueName;
using ravelin::test::WriteBytes;

// Everything `body` writes to a stream, NUL bytes included.
std::string Capture(const std::function<void(FILE*)>& body) {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* stream = ::open_memstream(&data, &size);
  // The failure is recorded here because the empty string returned next would otherwise pass as a
  // dump that wrote nothing, which is what the test without a region expects. ADD_FAILURE also
  // works in a function that returns a value, where the ASSERT macros do not compile.
  if (stream == nullptr) {
    ADD_FAILURE() << "open_memstream failed";
    return {};
  }
  body(stream);
  // The close flushes the stream and settles data and size, so both are read only after it. The
  // buffer outlives the stream and is freed separately.
  std::fclose(stream);
  // Built from pointer and length, so that a NUL among the dumped bytes does not cut the text
  // short.
  std::string out(data, size);
  std::free(data);
  return out;
}

// The text of %p depends on the C library, so expected addresses are formatted at run time instead
// of being written out.
std::string Pointer(const void* p) {
  char text[64];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The region object's member lines.
std::string MemberLines(const CSharedMemory& shm) {
  // The first three names are followed by a tab and a blank, the last by two blanks. The values
  // come from the live object, and m_lMaxSize is its own member, not the header's field of the
  // same name.
  return "CSharedMemory::m_szName\t " + shm.m_szName + "\n" + "CSharedMemory::m_aHandle\t " +
         Pointer(shm.m_aHandle) + "\n" + "CSharedMemory::m_lMaxSize\t " +
         std::to_string(shm.m_lMaxSize) + "\n" + "CSharedMemory::m_puUserData  " +
         Pointer(shm.m_puUserData) + "\n";
}

// Each value is followed by a blank before the line end, and the m_lSize line is expected twice in
// a row. Three bytes written to an empty ring give max 131072, size 3, start 0, end 3, wrap 0.
std::string HeaderLines(int max, int size, int start, int end, int wrap) {
  const std::string p = "CSharedMemory::m_pSharedMemoryHeader->";
  return "CSharedMemory::Dump Section \n" +                 //
         p + "m_lMaxSize " + std::to_string(max) + " \n" +  //
         p + "m_lSize " + std::to_string(size) + " \n" +    //
         p + "m_lSize " + std::to_string(size) + " \n" +    //
         p + "m_lStart " + std::to_string(start) + " \n" +  //
         p + "m_lEnd " + std::to_string(end) + " \n" +      //
         p + "m_lWrap " + std::to_string(wrap) + " \n";
}

std::string DataSections(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps c >> 4 within 0 to 15. A signed char holding 0xF0 would shift to a
  // negative index.
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return "CSharedMemory::char data follows\n" + std::string(bytes) + "\n" +
         "CSharedMemory::hex data follows\n" + hex + "\n" + "\n";
}

void Put(CTraceObject& channel, std::string_view bytes) {
  // A failed ASSERT returns from Put only; the calling test carries on.
  ASSERT_EQ(WriteBytes(channel, bytes), 0) << "a failed or short write";
}

TEST(Dump, EmptyChannelWithAndWithoutTitle) {
  CTraceObject channel(UniqueName("dump-empty").c_str());
  ASSERT_NE(channel.m_pSharedMemory, nullptr);
  const CSharedMemory& shm = *channel.m_pSharedMemory;
  // Spelled out once in full, so that every blank and tab is checked.
  const std::string body = "CSharedMemory::m_szName\t " + channel.m_strName + "\n" +
                           "CSharedMemory::m_aHandle\t " + Pointer(shm.m_aHandle) + "\n" +
                           "CSharedMemory::m_lMaxSize\t 131072\n" +
                           "CSharedMemory::m_puUserData  " + Pointer(shm.m_puUserData) + "\n" +
                           "CSharedMemory::Dump Section \n"
                           "CSharedMemory::m_pSharedMemoryHeader->m_lMaxSize 131072 \n"
                           "CSharedMemory::m_pSharedMemoryHeader->m_lSize 0 \n"
                           "CSharedMemory::m_pSharedMemoryHeader->m_lSize 0 \n"
                           "CSharedMemory::m_pSharedMemoryHeader->m_lStart 0 \n"
                           "CSharedMemory::m_pSharedMemoryHeader->m_lEnd 0 \n"
                           "CSharedMemory::m_pSharedMemoryHeader->m_lWrap 0 \n"
                           "CSharedMemory::char data follows\n"
                           "\n"
                           "CSharedMemory::hex data follows\n"
                           "\n"
                           "\n";
  EXPECT_EQ(Capture([&](FILE* f) { channel.Dump(f, "After start"); }),
            "CSharedMemory::After start\n" + body);
  // A null title drops the title line altogether, so the dump starts at m_szName.
  EXPECT_EQ(Capture([&](FILE* f) { channel.Dump(f, nullptr); }), body);
  // An empty title still gets its line.
  EXPECT_EQ(Capture([&](FILE* f) { channel.Dump(f, ""); }), "CSharedMemory::\n" + body);
}

TEST(Dump, HeldBytesAsCharactersAndHexDigits) {
  CTraceObject channel(UniqueName("dump-ab").c_str());
  ASSERT_NE(channel.m_pSharedMemory, nullptr);
  // The s suffix makes the NUL count as a third byte; a plain literal turned into a string_view
  // would end after AB.
  Put(channel, "AB\0"s);
  const std::string dump = Capture([&](FILE* f) { channel.Dump(f, "T"); });
  EXPECT_EQ(dump, "CSharedMemory::T\n" + MemberLines(*channel.m_pSharedMemory) +
                      HeaderLines(131072, 3, 0, 3, 0) +
                      "CSharedMemory::char data follows\nAB\0\n"
                      "CSharedMemory::hex data follows\n414200\n\n"s);

  // The dump only looks: the bytes are still there to be drained.
  std::vector<unsigned char> buffer(RAVELIN_CHANNEL_CAPACITY);
  long read = 0;
  int wrapped = 0;
  ASSERT_EQ(channel.Read(buffer.data(), RAVELIN_CHANNEL_CAPACITY, &read, &wrapped), 0);
  EXPECT_EQ(read, 3);
}

TEST(Dump, WrappedChannelShowsTheWholeDataAreaInStorageOrder) {
  CTraceObject channel(UniqueName("dump-wrap").c_str());
  ASSERT_NE(channel.m_pSharedMemory, nullptr);
  // Every byte value, line ends and NULs included, at every position.
  std::string old(RAVELIN_CHANNEL_CAPACITY, '\0');
  // Since 7 is odd, each run of 256 bytes holds every value once, and i / 256 shifts each run by
  // one: byte 0 is 0, byte 256 is 1. A dump displaced by a whole run therefore still differs.
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  const std::string newest = "0123456789";
  // Fills the area exactly, so the next write begins again at offset 0.
  Put(channel, old);
  Put(channel, newest);  // overwrites the oldest ten bytes, at the start of the area

  // The newest ten bytes are expected first, followed by old from index 10. A drain would instead
  // deliver them last, after the older bytes.
  std::string stored = old;
  stored.replace(0, newest.size(), newest);
  const std::string dump = Capture([&](FILE* f) { channel.Dump(f, nullptr); });
  // Compared as a whole; a mismatch is reported by position, not printed.
  const std::string expected = MemberLines(*channel.m_pSharedMemory) +
                               HeaderLines(131072, 131072, 10, 10, 1) + DataSections(stored);
  // The four-iterator form of mismatch stays in bounds when the lengths differ; if the dump is
  // merely cut short, the reported position is its length.
  EXPECT_TRUE(dump == expected)
      << "first difference at byte "
      << std::mismatch(dump.begin(), dump.end(), expected.begin(), expected.end()).first -
             dump.begin();
}

TEST(Dump, NothingAtAllWithoutRegion) {
  // An empty name leaves the channel without a region object, and then not even the title is
  // written.
  CTraceObject unusable("");
  ASSERT_EQ(unusable.m_pSharedMemory, nullptr);
  EXPECT_EQ(Capture([&](FILE* f) { unusable.Dump(f, "Title"); }), "");
  EXPECT_EQ(Capture([&](FILE* f) { unusable.Dump(f, nullptr); }), "");

  // A region object that maps nothing says so after its title.
  CSharedMemory unmapped;
  EXPECT_EQ(Capture([&](FILE* f) { unmapped.Dump(f, "Title"); }),
            "CSharedMemory::Title\nCSharedMemory:: NULL \n");
  EXPECT_EQ(Capture([&](FILE* f) { unmapped.Dump(f, nullptr); }), "CSharedMemory:: NULL \n");
}

}  // namespace
