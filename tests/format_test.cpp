// The command's units without a process: escaping of untrusted text, and
// the formatting of messages (expressions, the debug prefix, severities).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/escape.h"
#include "tools/format.h"

namespace {

using namespace std::string_literals;
namespace tools = ravelin::tools;

// ===========================================================================
// Escaping

struct EscapeCase {
  // Filled by AT, so a failure trace names the table row and not the shared loop below.
  const char* file;
  int line;
  std::string input;
  // Escapes work byte by byte here: a backslash is doubled, quotes stay as they are, and a refused
  // character shows each of its bytes as \xNN.
  std::string terminal;  // EscapeText
  std::string json;      // AppendJsonString
  // Expected from both IsValidUtf8 and the return value of AppendJsonString.
  bool valid_utf8;
};

// A macro, because __LINE__ must expand in the row itself; it supplies the first two initialisers
// of a case.
#define AT __FILE__, __LINE__

const std::vector<EscapeCase>& EscapeCases() {
  // A hex escape in a literal swallows every hex digit after it, so a literal is split where the
  // next character is one, as in "\x9b" "31m". Rows with an embedded NUL need the s suffix, since
  // a plain literal would end at the NUL when converted to std::string.
  static const std::vector<EscapeCase> cases = {
      {AT, "plain text 123", "plain text 123", "plain text 123", true},
      {AT, "", "", "", true},
      {AT, "back\\slash \"q\"", "back\\\\slash \"q\"", "back\\\\slash \\\"q\\\"", true},
      {AT, "a\tb\nc\rd", "a\\tb\\nc\\rd", "a\\tb\\nc\\rd", true},
      {AT, "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07",
       "\\u001b[2J\\u001b]0;title\\u0007", true},
      {AT, "nul\0x"s, "nul\\x00x", "nul\\u0000x", true},
      {AT, "del\x7f", "del\\x7f", "del\\u007f", true},
      {AT, "\b\f", "\\x08\\x0c", "\\b\\f", true},
      // Well-formed UTF-8 of two, three and four bytes passes.
      {AT, "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", true},
      // C1 controls: U+009B is CSI to some terminals; U+0085 is NEL.
      {AT, "\xc2\x9b" "31m\xc2\x85", "\\xc2\\x9b31m\\xc2\\x85", "\\u009b31m\\u0085", true},
      // Bidirectional override and isolate, line separator.
      {AT, "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x80\xa8", "a\\xe2\\x80\\xaeb\\xe2\\x81\\xa6c\\xe2\\x80\\xa8",
       "a\\u202eb\\u2066c\\u2028", true},
      // Invisible and format characters (Unicode Cf) and the paragraph
      // separator (Zp): right-to-left and Arabic letter marks, zero-width
      // space, byte order mark, a tag character (above U+FFFF, a surrogate
      // pair in JSON).  A soft hyphen is Cf too; an e acute is not.
      {AT, "a\xe2\x80\x8f" "b\xd8\x9c", "a\\xe2\\x80\\x8fb\\xd8\\x9c", "a\\u200fb\\u061c", true},
      {AT, "\xe2\x80\x8bz\xef\xbb\xbf", "\\xe2\\x80\\x8bz\\xef\\xbb\\xbf", "\\u200bz\\ufeff", true},
      {AT, "t\xf3\xa0\x81\x81", "t\\xf3\\xa0\\x81\\x81", "t\\udb40\\udc41", true},
      {AT, "p\xe2\x80\xa9\xc2\xad\xc3\xa9", "p\\xe2\\x80\\xa9\\xc2\\xad\xc3\xa9",
       "p\\u2029\\u00ad\xc3\xa9", true},
      // Not UTF-8: stray bytes, a truncated sequence, an overlong form, a
      // surrogate, a value above U+10FFFF.
      {AT, "x\xff\xfey", "x\\xff\\xfey", "x\\ufffd\\ufffdy", false},
      {AT, "\xe6\x97", "\\xe6\\x97", "\\ufffd\\ufffd", false},
      {AT, "\xc0\xaf", "\\xc0\\xaf", "\\ufffd\\ufffd", false},
      {AT, "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\ufffd\\ufffd\\ufffd", false},
      {AT, "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", false},
      {AT, "\x80" "abc", "\\x80abc", "\\ufffdabc", false},
  };
  return cases;
}

TEST(Escape, TableOfBytes) {
  for (const EscapeCase& c : EscapeCases()) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    EXPECT_EQ(tools::EscapeText(c.input), c.terminal);
    std::string json;
    // A false result still comes with complete output, so the text is compared for malformed rows
    // too.
    EXPECT_EQ(tools::AppendJsonString(c.input, &json), c.valid_utf8);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(tools::IsValidUtf8(c.input), c.valid_utf8);
    std::string back;
    ASSERT_TRUE(tools::UnescapeText(c.terminal, &back));
    EXPECT_EQ(back, c.input);
  }
}

TEST(Escape, KeepModeLeavesOnlyLineEndsAndTabs) {
  // A carriage return is still escaped in this mode, because a terminal would go back to the start
  // of the line and overwrite what is already shown.
  EXPECT_EQ(tools::EscapeText("a\nb\tc\rd\x1b", tools::LineBreaks::kKeep), "a\nb\tc\\rd\\x1b");
  std::string back;
  // Raw line ends and tabs are accepted by the decoder, so the same UnescapeText serves both
  // modes.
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
    // The lead byte alone decides the length, and nothing is validated. On a truncated sequence
    // s[i + k] would run past the end, so callers must assert IsValidUtf8 first.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three
    // or four bytes. For c3 a9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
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
  // A fixed seed makes the generator give the same sequence on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20240501);
  const unsigned char interesting[] = {0x00, 0x07, 0x09, 0x0a, 0x0d, 0x1b, '\\', 'x', 0x7f, 0x80,
                                       0x8b, 0x9b, 0xa8, 0xbb, 0xbf, 0xc2, 0xc3, 0xe2, 0xed, 0xef,
                                       0xf0, 0xf3, 0xf4, 0xff};
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    // Lengths run from 0 to 23, so empty input occurs as well.
    int length = static_cast<int>(rng() % 24);
    // About one byte in three comes from the table; evenly drawn bytes would rarely line up into
    // the multi-byte sequences that need escaping.
    for (int i = 0; i < length; ++i)
      input.push_back(static_cast<char>(rng() % 3 == 0 ? interesting[rng() % sizeof interesting]
                                                       : rng() % 256));
    // Shown as hex because the raw input may hold control bytes and broken UTF-8.
    SCOPED_TRACE(tools::HexString(input));
    std::string shown = tools::EscapeText(input);
    // Must come before CodePoints, which relies on well-formed input.
    ASSERT_TRUE(tools::IsValidUtf8(shown));
    for (char32_t cp : CodePoints(shown)) {
      // Line ends and tabs count as controls here too, since the default mode escapes them.
      ASSERT_FALSE(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) << "control U+" << std::hex << static_cast<unsigned>(cp);
      ASSERT_FALSE((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069));
      ASSERT_FALSE(cp == 0x200B || cp == 0x200F || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029);
    }
    std::string back;
    ASSERT_TRUE(tools::UnescapeText(shown, &back));
    ASSERT_EQ(back, input);
    std::string json;
    // The result is ignored because random input may or may not be valid; the output has to be
    // well-formed in both cases.
    tools::AppendJsonString(input, &json);
    ASSERT_TRUE(tools::IsValidUtf8(json));
    for (char32_t cp : CodePoints(json)) ASSERT_FALSE(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F));
  }
}

TEST(Escape, HexDumpLines) {
  EXPECT_EQ(tools::HexDump(""), "");
  // A short row is padded so that its text column starts where a full row's does. Bytes without a
  // printable form, here NUL and ESC, appear as dots.
  EXPECT_EQ(tools::HexDump("Hello\0World\x1b"s),
            "00000000  48 65 6c 6c 6f 00 57 6f  72 6c 64 1b              |Hello.World.|\n");
  // Seventeen bytes force a second row, whose offset is in hex: 00000010 is byte 16.
  EXPECT_EQ(tools::HexDump("0123456789abcdefg"),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  67                                                |g|\n");
  // The suffix applies to the joined literal, which keeps the leading NUL; "A" stands apart so
  // that it is not read as a digit of \xff.
  EXPECT_EQ(tools::HexString("\x00\xff" "A"s), "00ff41");
}

// ===========================================================================
// Formatting

TEST(Regex, PerlSyntaxCaseAndInvalidUtf8) {
  struct Case {
    const char* file;
    int line;
    std::string pattern;
    bool ignore_case;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {AT, "\\d+ items", false, "parsed 12 items", true},
      {AT, "\\d", false, "d only", false},  // POSIX ERE took \d for "d"
      {AT, "\\bwarn(ing)?\\b", false, "a warning here", true},
      {AT, "(?<=Pid: )4711\\b", false, "Pid: 4711 x", true},
      {AT, "ERROR", false, "error: x", false},
      {AT, "ERROR", true, "error: x", true},
      {AT, "caf\xc3\xa9", true, "CAF\xc3\x89 au lait", true},  // case folds beyond ASCII
      // Bytes that are not UTF-8 do not stop the match around them.
      {AT, "tail", false, "bad \xff\xfe bytes then tail", true},
      {AT, "^bad .* then", false, "bad \xff bytes then", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line << " " << c.pattern);
    tools::Regex re;
    // An empty string means success; otherwise Compile returns the error message. Matches is only
    // meaningful after that, hence the ASSERT.
    ASSERT_EQ(re.Compile(c.pattern, c.ignore_case), "");
    EXPECT_EQ(re.Matches(c.text), c.matches);
  }
  tools::Regex bad;
  EXPECT_NE(bad.Compile("(unclosed", false).find("offset"), std::string::npos);
  // Catastrophic backtracking ends in no match, not in a hang.
  tools::Regex slow;
  // A run of forty a's can be divided among the groups in 2^39 ways, and the final b makes each of
  // them fail.
  ASSERT_EQ(slow.Compile("^(a+)+$", false), "");
  EXPECT_FALSE(slow.Matches(std::string(40, 'a') + "b"));
}

TEST(Regex, HighlightMarksEveryMatch) {
  tools::RegexList list;
  // x* matches the empty string at each position of the text, so this also checks that empty
  // matches mark nothing and do not stall the scan.
  ASSERT_EQ(tools::CompileAll({"o+", "x*"}, false, &list), "");
  std::string text = "foo bo\x1b";
  // The mask is computed on the raw bytes and escaping happens while the marks are put in, so ESC
  // comes out as \x1b. Neighbouring marked bytes share one pair of brackets.
  EXPECT_EQ(tools::Highlighted(text, tools::MatchMask(text, list), "[", "]"), "f[oo] b[o]\\x1b");
  tools::RegexList invalid;
  // With several patterns given, the message has to quote the one that failed.
  EXPECT_NE(tools::CompileAll({"ok", "(x"}, true, &invalid).find("'(x'"), std::string::npos);
}

TEST(DebugPrefix, ItemsInOrderAnyLeftOut) {
  auto p = tools::ParseDebugPrefix("Time: 1520 Delta: -87 Pid: 4711 Tid: 4713 File: my file.cpp Line: 42 text");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->time_ms, 1520);
  EXPECT_EQ(p->delta_us, -87);  // 32-bit counters wrap to negative values
  EXPECT_EQ(p->pid, 4711);
  EXPECT_EQ(p->tid, 4713);
  // The name contains a space, so the first space cannot simply end it; yet in the case below,
  // with no Line item, "a.cpp rest" must yield just "a.cpp".
  EXPECT_EQ(p->file, "my file.cpp");
  EXPECT_EQ(p->line, 42);
  // The length includes the space after the last item, so the message proper starts exactly at
  // this offset.
  EXPECT_EQ(p->length, std::string("Time: 1520 Delta: -87 Pid: 4711 Tid: 4713 File: my file.cpp Line: 42 ").size());

  auto only = tools::ParseDebugPrefix("Pid: 9 File: a.cpp rest");
  ASSERT_TRUE(only);
  // An item that is left out stays an empty optional, which keeps it apart from a value of zero.
  EXPECT_FALSE(only->time_ms);
  EXPECT_EQ(only->pid, 9);
  EXPECT_EQ(only->file, "a.cpp");
  EXPECT_FALSE(only->line);

  std::string members;
  tools::AppendPrefixMembers(*only, &members);
  // Each member brings its own leading comma and there are no braces, so the text can only follow
  // an earlier member of a JSON object. Absent items are omitted, not written as null.
  EXPECT_EQ(members, ",\"pid\":9,\"file\":\"a.cpp\"");

  // Time without Delta is refused, as is a value that is not a number. "Pid: 12" and "Line: 4"
  // fail because no space follows the number.
  for (const char* text : {"plain text", "Time: 12 no delta", "Pid: x ", "Pid: 12", "Line: 4"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tools::ParseDebugPrefix(text));
  }
}

TEST(Severity, LeadingNumberOrLevelWord) {
  struct Case {
    const char* file;
    int line;
    std::string text;
    // On the syslog scale, where 0 is the most urgent and 7 is debug. Text without a recognised
    // level gets 6, informational.
    int severity;
    // Bytes to drop before showing the text: 3 for a "<N>" marker, 0 for a level word, which stays
    // part of the message. "<8>" is out of range, so it is kept as text.
    std::size_t skip;
  };
  const std::vector<Case> cases = {
      {AT, "<3>disk failed", 3, 3},
      {AT, "<7>", 7, 3},
      {AT, "<8>not a level", 6, 0},
      {AT, "error: disk failed", 3, 0},
      {AT, "ERROR disk failed", 3, 0},
      {AT, "[warn] low", 4, 0},
      {AT, "Warning: low", 4, 0},
      {AT, "fatal", 2, 0},
      {AT, "debug: x", 7, 0},
      {AT, "notice| x", 5, 0},
      {AT, "Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 crit: hot", 2, 0},
      {AT, "errors were found", 6, 0},  // not a level word
      {AT, "informative", 6, 0},
      {AT, "", 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line << " " << c.text);
    // A value no case expects, so the check below fails if SeverityOf leaves skip unwritten when
    // there is nothing to skip.
    std::size_t skip = 99;
    EXPECT_EQ(tools::SeverityOf(c.text, &skip), c.severity);
    EXPECT_EQ(skip, c.skip);
  }
}

}  // namespace
