// Messages for the syslog socket: the tag, the header, the cut, the framing.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/escape.h"
#include "tools/syslog_message.h"

namespace {

using ravelin::test::CaseAt;

using namespace std::string_literals;
namespace tools = ravelin::tools;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SyslogMessage, HeaderAndTag) {
  EXPECT_EQ(tools::SyslogTag("DebugOutput"), "ravelin/DebugOutput");
  EXPECT_EQ(tools::SyslogTag("a b:c/d_e-f.g\xff"), "ravelin/a%20b%3Ac/d_e-f.g%FF");

  // 2024-03-05 06:07:08 in local time.
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 6;
  t.tm_min = 7;
  t.tm_sec = 8;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  EXPECT_EQ(tools::SyslogHeader(155, when, "ravelin/x"), "<155>Mar  5 06:07:08 ravelin/x: ");
  EXPECT_EQ(tools::SyslogMessage(14, when, "ravelin", "two\nlines\x1b"),
            "<14>Mar  5 06:07:08 ravelin: two\\nlines\\x1b");
}

// A cut never falls inside an escape or a character, says how much it left
// out, and keeps the message within its room.
TEST(SyslogMessage, CutBetweenEscapesWithTheCountLeftOut) {
  struct Case {
    CaseAt at;
    std::string text;
    std::size_t room;
    std::string out;
    std::size_t left_out;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "short", 5, "short", 0},
      {CASE_AT, "\x01\x02", 8, "\\x01\\x02", 0},
      {CASE_AT, std::string(40, 'a'), 30, std::string(9, 'a') + " [cut: 31 more bytes]", 31},
      // "\x01" is four bytes: one more would cross the room.
      {CASE_AT, std::string(40, '\x01'), 31, "\\x01\\x01 [cut: 38 more bytes]", 38},
      {CASE_AT, "ab" + std::string(40, '\x01'), 31, "ab\\x01\\x01 [cut: 38 more bytes]", 38},
      {CASE_AT, "abc" + std::string(40, '\x01'), 31, "abc\\x01 [cut: 39 more bytes]", 39},
      // A backslash is "\\"; a tab "\t".
      {CASE_AT, "a" + std::string(40, '\\'), 30,
       "a" + std::string(8, '\\') + " [cut: 36 more bytes]", 36},
      {CASE_AT, "ab" + std::string(40, '\t'), 30, "ab\\t\\t\\t [cut: 37 more bytes]", 37},
      // UTF-8 characters stay whole: "é" is two bytes, "€" three.
      {CASE_AT, "a" + Repeat("\xc3\xa9", 20), 31,
       "a" + Repeat("\xc3\xa9", 4) + " [cut: 32 more bytes]", 32},
      {CASE_AT, Repeat("\xe2\x82\xac", 3) + std::string(30, 'y'), 29,
       Repeat("\xe2\x82\xac", 2) + " [cut: 33 more bytes]", 33},
      // Less room than the mark: as much of the mark as fits.
      {CASE_AT, std::string(40, 'a'), 10, " [cut: 40 ", 40},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    std::string out = "head ";
    EXPECT_EQ(tools::AppendEscapedCut(c.text, c.room, &out), c.left_out);
    EXPECT_EQ(out, "head " + c.out);
    EXPECT_LE(out.size(), 5 + c.room);
    EXPECT_TRUE(tools::IsValidUtf8(out));
  }

  // The case that failed with EMSGSIZE: 60000 control bytes, 240000 escaped.
  const std::string controls(60000, '\x01');
  const std::string message = tools::SyslogMessage(14, 0, "ravelin/x", controls);
  EXPECT_LE(message.size(), tools::kSyslogMaxMessage);
  EXPECT_GT(message.size(), tools::kSyslogMaxMessage - 40);
  const std::size_t text_at = message.find(": ") + 2;
  const std::size_t mark_at = message.find(" [cut: ");
  ASSERT_NE(mark_at, std::string::npos);
  const std::size_t kept = (mark_at - text_at) / 4;
  EXPECT_EQ(message.substr(mark_at), " [cut: " + std::to_string(60000 - kept) + " more bytes]");
  std::string back;
  ASSERT_TRUE(tools::UnescapeText(message.substr(text_at, mark_at - text_at), &back));
  EXPECT_EQ(back, std::string(kept, '\x01'));
}

// On a stream socket one message is one line: whatever the text holds, the
// frame has one line end, at its end.
TEST(SyslogMessage, StreamFrameIsOneLine) {
  for (const std::string& text :
       {"plain"s, "a\nb\r\nc"s, "\n"s, std::string(20000, '\n'), "nul\0in"s}) {
    SCOPED_TRACE(tools::EscapeText(text.substr(0, 20)));
    const std::string framed =
        tools::FrameForStream(tools::SyslogMessage(14, 0, "ravelin/x", text));
    ASSERT_FALSE(framed.empty());
    EXPECT_EQ(framed.find('\n'), framed.size() - 1);
    EXPECT_EQ(framed.find('\0'), std::string::npos);
    EXPECT_LE(framed.size(), tools::kSyslogMaxMessage + 1);
  }
}

}  // namespace
