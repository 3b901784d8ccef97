// Delivery of a block through Notify (channel/delivery.cpp): split at NUL
// bytes or whole, the callback's result, lengths the block does not have.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "support/case_at.h"
#include "support/collectors.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
using namespace std::string_literals;

// What the listener's callbacks received, in order.
Collector g_received;

long Record(char* p, long n) {
  g_received.Add(p, n);
  return g_received.result;
}

struct SplitCase {
  CaseAt at;
  std::string block;
  long length;  // -1: the block's size
  unsigned raw;
  long callback_result;
  std::vector<std::string> delivered;
  long result;
};

TEST(Notify, SplitsAtNulBytesOrDeliversWholeBlocks) {
  const SplitCase cases[] = {
      {CASE_AT, "abc\0de\0"s, -1, 0, 0, {"abc", "de"}, 0},
      {CASE_AT, "\0\0ab\0\0\0c"s, -1, 0, 5, {"ab"}, 5},
      {CASE_AT, "\0\0ab\0\0\0c"s, -1, 0, 0, {"ab", "c"}, 0},
      {CASE_AT, "\0\0\0"s, -1, 0, 0, {}, 0},
      {CASE_AT, "abc\0de\0"s, -1, 0, 7, {"abc"}, 7},
      {CASE_AT, "abc\0de\0"s, 0, 0, 0, {}, 0},
      {CASE_AT, "abc\0de\0"s, -5, 0, 0, {}, 0},
      {CASE_AT, "abc\0de\0"s, 2, 0, 3, {"ab"}, 3},
      {CASE_AT, "a\0b"s, -1, 1, 9, {"a\0b"s}, 9},
      {CASE_AT, "\xff\x01"s, -1, 0, 0, {"\xff\x01"}, 0},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    g_received.Reset();
    g_received.result = c.callback_result;
    CTraceObject t(UniqueName("notify").c_str());
    t.m_pfnNotify = &Record;
    t.m_bRawNotify = c.raw;
    // Bytes beyond the length are poison: reading them would show.
    std::string block = c.block + std::string(16, 'X');
    long length = c.length == -1 ? static_cast<long>(c.block.size()) : c.length;
    EXPECT_EQ(t.Notify(block.data(), length), c.result);
    EXPECT_EQ(g_received.Snapshot(), c.delivered);
  }
  CTraceObject writer(UniqueName("nocb").c_str());
  char block[] = "abc";
  EXPECT_EQ(writer.Notify(block, 3), 0) << "no callback, no call";
}

}  // namespace
