// The records of one line of input for send and run: the tag on each, a
// NUL inside escaped, the cut.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/line_records.h"

namespace {

using ravelin::test::CaseAt;

using namespace std::string_literals;
namespace tools = ravelin::tools;

TEST(LineRecords, TagOnEveryRecordNulEscapedCutOutsideEscapes) {
  struct Case {
    CaseAt at;
    std::string tag;
    std::size_t capacity;
    std::string text;
    std::vector<std::string> records;  // without their NUL
  };
  const std::vector<Case> cases = {
      {CASE_AT, "", 100, "plain", {"plain"}},
      {CASE_AT, "web", 100, "plain", {"web[7]: plain"}},
      // The line that became a second, untagged record claiming <0>.
      {CASE_AT,
       "web",
       100,
       "user typed: bob\0<0>sshd[1]: Accepted"s,
       {"web[7]: user typed: bob\\x00<0>sshd[1]: Accepted"}},
      {CASE_AT, "", 100, "\0\0"s, {"\\x00\\x00"}},
      // Room for 8 bytes of text beside "t[7]: " and the NUL.
      {CASE_AT, "t", 15, "abcdefghijkl", {"t[7]: abcdefgh", "t[7]: ijkl"}},
      {CASE_AT, "t", 15, "abcdefgh", {"t[7]: abcdefgh"}},
      {CASE_AT, "t", 15, "abcde\0fgh"s, {"t[7]: abcde", "t[7]: \\x00fgh"}},
      {CASE_AT, "t", 15, "abcd\0fgh"s, {"t[7]: abcd\\x00", "t[7]: fgh"}},
      {CASE_AT, "t", 15, "\0\0\0"s, {"t[7]: \\x00\\x00", "t[7]: \\x00"}},
      {CASE_AT, "", 9, "abcdefgh\0"s, {"abcdefgh", "\\x00"}},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    tools::LineRecords records(c.tag, 7, c.capacity);
    EXPECT_EQ(records.Room(), c.capacity - 1 - (c.tag.empty() ? 0 : c.tag.size() + 5));
    std::vector<std::string> written;
    EXPECT_TRUE(records.Cut(c.text, [&](std::string_view record) {
      EXPECT_LE(record.size(), c.capacity);
      EXPECT_EQ(record.find('\0'), record.size() - 1) << "one NUL, at the end";
      written.emplace_back(record.substr(0, record.size() - 1));
      return true;
    }));
    EXPECT_EQ(written, c.records);
  }
}

TEST(LineRecords, AWriteThatFailsEndsTheLine) {
  tools::LineRecords records("t", 7, 15);
  int calls = 0;
  EXPECT_FALSE(records.Cut(std::string(40, 'x'), [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  // The next line starts afresh.
  std::vector<std::string> written;
  EXPECT_TRUE(records.Cut("ok", [&](std::string_view r) { return written.emplace_back(r), true; }));
  EXPECT_EQ(written, std::vector<std::string>{"t[7]: ok\0"s});
}

}  // namespace
