// Escaping of untrusted text for a terminal and for JSON, and its inverse.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/escape.h"

namespace {

using namespace std::string_literals;
namespace tools = ravelin::tools;
using ravelin::test::CaseAt;

struct EscapeCase {
  CaseAt at;
  std::string input;
  std::string terminal;  // EscapeText
  std::string json;      // AppendJsonString
  bool valid_utf8;
};

const std::vector<EscapeCase>& EscapeCases() {
  static const std::vector<EscapeCase> cases = {
      {CASE_AT, "plain text 123", "plain text 123", "plain text 123", true},
      {CASE_AT, "", "", "", true},
      {CASE_AT, "back\\slash \"q\"", "back\\\\slash \"q\"", "back\\\\slash \\\"q\\\"", true},
      {CASE_AT, "a\tb\nc\rd", "a\\tb\\nc\\rd", "a\\tb\\nc\\rd", true},
      {CASE_AT, "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07",
       "\\u001b[2J\\u001b]0;title\\u0007", true},
      {CASE_AT, "nul\0x"s, "nul\\x00x", "nul\\u0000x", true},
      {CASE_AT, "del\x7f", "del\\x7f", "del\\u007f", true},
      {CASE_AT, "\b\f", "\\x08\\x0c", "\\b\\f", true},
      // Well-formed UTF-8 of two, three and four bytes passes.
      {CASE_AT, "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       true},
      // C1 controls: U+009B is CSI to some terminals; U+0085 is NEL.
      {CASE_AT,
       "\xc2\x9b"
       "31m\xc2\x85",
       "\\xc2\\x9b31m\\xc2\\x85", "\\u009b31m\\u0085", true},
      // Bidirectional override and isolate, line separator.
      {CASE_AT,
       "a\xe2\x80\xae"
       "b\xe2\x81\xa6"
       "c\xe2\x80\xa8",
       "a\\xe2\\x80\\xaeb\\xe2\\x81\\xa6c\\xe2\\x80\\xa8", "a\\u202eb\\u2066c\\u2028", true},
      // Invisible and format characters (Unicode Cf) and the paragraph
      // separator (Zp): right-to-left and Arabic letter marks, zero-width
      // space, byte order mark, a tag character (above U+FFFF, a surrogate
      // pair in JSON).  A soft hyphen is Cf too; an e acute is not.
      {CASE_AT,
       "a\xe2\x80\x8f"
       "b\xd8\x9c",
       "a\\xe2\\x80\\x8fb\\xd8\\x9c", "a\\u200fb\\u061c", true},
      {CASE_AT, "\xe2\x80\x8bz\xef\xbb\xbf", "\\xe2\\x80\\x8bz\\xef\\xbb\\xbf", "\\u200bz\\ufeff",
       true},
      {CASE_AT, "t\xf3\xa0\x81\x81", "t\\xf3\\xa0\\x81\\x81", "t\\udb40\\udc41", true},
      {CASE_AT, "p\xe2\x80\xa9\xc2\xad\xc3\xa9", "p\\xe2\\x80\\xa9\\xc2\\xad\xc3\xa9",
       "p\\u2029\\u00ad\xc3\xa9", true},
      // Letters and marks that show as nothing: the Hangul fillers U+115F,
      // U+1160, U+3164 and U+FFA0, the combining grapheme joiner.  A variation
      // selector (here VS16, an emoji's colour form) passes.
      {CASE_AT, "\xe1\x85\x9f\xe1\x85\xa0|\xe3\x85\xa4|\xef\xbe\xa0",
       "\\xe1\\x85\\x9f\\xe1\\x85\\xa0|\\xe3\\x85\\xa4|\\xef\\xbe\\xa0",
       "\\u115f\\u1160|\\u3164|\\uffa0", true},
      {CASE_AT,
       "a\xcd\x8f"
       "b\xe2\x9d\xa4\xef\xb8\x8f",
       "a\\xcd\\x8fb\xe2\x9d\xa4\xef\xb8\x8f", "a\\u034fb\xe2\x9d\xa4\xef\xb8\x8f", true},
      // Non-characters: U+FFFE, U+FFFF, U+FDD0, U+FDEF, U+1FFFE, U+10FFFF.
      // U+FDCF and U+FDF0 beside them are characters.
      {CASE_AT, "\xef\xbf\xbe\xef\xbf\xbf\xef\xb7\x90\xef\xb7\xaf",
       "\\xef\\xbf\\xbe\\xef\\xbf\\xbf\\xef\\xb7\\x90\\xef\\xb7\\xaf",
       "\\ufffe\\uffff\\ufdd0\\ufdef", true},
      {CASE_AT, "\xf0\x9f\xbf\xbe\xf4\x8f\xbf\xbf", "\\xf0\\x9f\\xbf\\xbe\\xf4\\x8f\\xbf\\xbf",
       "\\ud83f\\udffe\\udbff\\udfff", true},
      {CASE_AT, "\xef\xb7\x8f\xef\xb7\xb0", "\xef\xb7\x8f\xef\xb7\xb0", "\xef\xb7\x8f\xef\xb7\xb0",
       true},
      // Not UTF-8: stray bytes, a truncated sequence, an overlong form, a
      // surrogate, a value above U+10FFFF.
      {CASE_AT, "x\xff\xfey", "x\\xff\\xfey", "x\\ufffd\\ufffdy", false},
      {CASE_AT, "\xe6\x97", "\\xe6\\x97", "\\ufffd\\ufffd", false},
      {CASE_AT, "\xc0\xaf", "\\xc0\\xaf", "\\ufffd\\ufffd", false},
      {CASE_AT, "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\ufffd\\ufffd\\ufffd", false},
      {CASE_AT, "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", false},
      {CASE_AT,
       "\x80"
       "abc",
       "\\x80abc", "\\ufffdabc", false},
  };
  return cases;
}

TEST(Escape, TableOfBytes) {
  for (const EscapeCase& c : EscapeCases()) {
    CASE_TRACE(c);
    EXPECT_EQ(tools::EscapeText(c.input), c.terminal);
    std::string json;
    EXPECT_EQ(tools::AppendJsonString(c.input, &json), c.valid_utf8);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(tools::IsValidUtf8(c.input), c.valid_utf8);
    std::string back;
    ASSERT_TRUE(tools::UnescapeText(c.terminal, &back));
    EXPECT_EQ(back, c.input);
  }
}

TEST(Escape, KeepModeLeavesOnlyLineEndsAndTabs) {
  EXPECT_EQ(tools::EscapeText("a\nb\tc\rd\x1b", tools::LineBreaks::kKeep), "a\nb\tc\\rd\\x1b");
  std::string back;
  ASSERT_TRUE(tools::UnescapeText("a\nb\tc\\rd\\x1b", &back));
  EXPECT_EQ(back, "a\nb\tc\rd\x1b");
}

TEST(Escape, UnescapeRejectsWhatEscapeCannotProduce) {
  for (const char* text : {"\\", "ab\\", "\\q", "\\x", "\\x4", "\\xzz", "\\u0041"}) {
    SCOPED_TRACE(text);
    std::string bytes;
    EXPECT_FALSE(tools::UnescapeText(text, &bytes));
  }
}

// Code points of well-formed UTF-8, for checking escaped output.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

// Random bytes, biased towards the interesting ones: escaping must give
// safe, well-formed text that turns back into exactly the input.
TEST(Escape, RandomBytesComeOutSafeAndReversible) {
  std::mt19937 rng(20240501);
  const unsigned char interesting[] = {0x00, 0x07, 0x09, 0x0a, 0x0d, 0x1b, '\\', 'x',
                                       0x7f, 0x80, 0x85, 0x8b, 0x9b, 0x9f, 0xa4, 0xa8,
                                       0xb7, 0xbb, 0xbe, 0xbf, 0xc2, 0xc3, 0xe1, 0xe2,
                                       0xe3, 0xed, 0xef, 0xf0, 0xf3, 0xf4, 0xff};
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    int length = static_cast<int>(rng() % 24);
    for (int i = 0; i < length; ++i)
      input.push_back(static_cast<char>(rng() % 3 == 0 ? interesting[rng() % sizeof interesting]
                                                       : rng() % 256));
    SCOPED_TRACE(tools::HexString(input));
    std::string shown = tools::EscapeText(input);
    ASSERT_TRUE(tools::IsValidUtf8(shown));
    for (char32_t cp : CodePoints(shown)) {
      ASSERT_FALSE(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
          << "control U+" << std::hex << static_cast<unsigned>(cp);
      ASSERT_FALSE((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069));
      ASSERT_FALSE(cp == 0x200B || cp == 0x200F || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029);
      ASSERT_FALSE(cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0);
      ASSERT_FALSE((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF));
    }
    std::string back;
    ASSERT_TRUE(tools::UnescapeText(shown, &back));
    ASSERT_EQ(back, input);
    std::string json;
    tools::AppendJsonString(input, &json);
    ASSERT_TRUE(tools::IsValidUtf8(json));
    for (char32_t cp : CodePoints(json)) ASSERT_FALSE(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F));
  }
}

TEST(Escape, DisplayWidthCountsColumnsNotBytes) {
  struct Case {
    const char* text;
    std::size_t columns;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"abc", 3},
           {"caf\xc3\xa9", 4},
           {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // two wide ones
           {"e\xcc\x81", 1},                 // a combining accent
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tools::DisplayWidth(c.text), c.columns);
  }
}

TEST(Escape, HexDumpLines) {
  EXPECT_EQ(tools::HexDump(""), "");
  EXPECT_EQ(tools::HexDump("Hello\0World\x1b"s),
            "00000000  48 65 6c 6c 6f 00 57 6f  72 6c 64 1b              |Hello.World.|\n");
  EXPECT_EQ(tools::HexDump("0123456789abcdefg"),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  67                                                |g|\n");
  EXPECT_EQ(tools::HexString("\x00\xff"
                             "A"s),
            "00ff41");
}

}  // namespace
