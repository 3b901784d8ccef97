// The formatting of messages: expressions, the debug prefix.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/format.h"

namespace {

using namespace std::string_literals;
namespace tools = ravelin::tools;
using ravelin::test::CaseAt;

TEST(Regex, PerlSyntaxCaseAndInvalidUtf8) {
  struct Case {
    CaseAt at;
    std::string pattern;
    bool ignore_case;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "\\d+ items", false, "parsed 12 items", true},
      {CASE_AT, "\\d", false, "d only", false},  // POSIX ERE took \d for "d"
      {CASE_AT, "\\bwarn(ing)?\\b", false, "a warning here", true},
      {CASE_AT, "(?<=Pid: )4711\\b", false, "Pid: 4711 x", true},
      {CASE_AT, "ERROR", false, "error: x", false},
      {CASE_AT, "ERROR", true, "error: x", true},
      {CASE_AT, "caf\xc3\xa9", true, "CAF\xc3\x89 au lait", true},  // case folds beyond ASCII
      // Bytes that are not UTF-8 do not stop the match around them.
      {CASE_AT, "tail", false, "bad \xff\xfe bytes then tail", true},
      {CASE_AT, "^bad .* then", false, "bad \xff bytes then", true},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE(c.pattern);
    tools::Regex re;
    // Compile returns an empty string on success and the error text otherwise, so a pattern that
    // fails to compile stops the test before Matches runs on it.
    ASSERT_EQ(re.Compile(c.pattern, c.ignore_case), "");
    EXPECT_EQ(re.Matches(c.text), c.matches);
  }
  tools::Regex bad;
  EXPECT_NE(bad.Compile("(unclosed", false).find("offset"), std::string::npos);
  // Catastrophic backtracking ends in no match, not in a hang.
  tools::Regex slow;
  ASSERT_EQ(slow.Compile("^(a+)+$", false), "");
  // A run of 40 a's can be split among the nested repeats in 2^39 ways, and the final b defeats
  // each one.
  EXPECT_FALSE(slow.Matches(std::string(40, 'a') + "b"));
}

TEST(Regex, HighlightMarksEveryMatch) {
  tools::RegexList list;
  ASSERT_EQ(tools::CompileAll({"o+", "x*"}, false, &list), "");
  std::string text = "foo bo\x1b";
  // Matching runs on the raw bytes and escaping comes after: o+ marks bytes 1, 2 and 5, while x*
  // finds only empty matches and marks nothing. The x in the shown \x1b stays unmarked because it
  // is not in the input.
  EXPECT_EQ(tools::Highlighted(text, tools::MatchMask(text, list), "[", "]"), "f[oo] b[o]\\x1b");
  tools::RegexList invalid;
  // The error quotes the pattern that failed, so a user who gave several can tell which one to
  // correct.
  EXPECT_NE(tools::CompileAll({"ok", "(x"}, true, &invalid).find("'(x'"), std::string::npos);
}

TEST(DebugPrefix, ItemsInOrderAnyLeftOut) {
  auto p = tools::ParseDebugPrefix(
      "Time: 1520 Delta: -87 Pid: 4711 Tid: 4713 File: my file.cpp Line: 42 text");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->time_ms, 1520);
  EXPECT_EQ(p->delta_us, -87);  // 32-bit counters wrap to negative values
  EXPECT_EQ(p->pid, 4711);
  EXPECT_EQ(p->tid, 4713);
  // With a Line item following, the file name runs up to it and may contain spaces; without one,
  // as in the second case below, it ends at the first space.
  EXPECT_EQ(p->file, "my file.cpp");
  EXPECT_EQ(p->line, 42);
  // The length includes the space after 42, so the message proper, "text", begins at exactly that
  // offset.
  EXPECT_EQ(
      p->length,
      std::string("Time: 1520 Delta: -87 Pid: 4711 Tid: 4713 File: my file.cpp Line: 42 ").size());

  auto only = tools::ParseDebugPrefix("Pid: 9 File: a.cpp rest");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->time_ms);
  EXPECT_EQ(only->pid, 9);
  EXPECT_EQ(only->file, "a.cpp");
  EXPECT_FALSE(only->line);

  std::string members;
  // Each member brings its own leading comma, so the result can only follow an earlier member of a
  // JSON object; absent items add nothing.
  tools::AppendPrefixMembers(*only, &members);
  EXPECT_EQ(members, ",\"pid\":9,\"file\":\"a.cpp\"");

  // A time without its delta, a pid that is no number, or a number at the very end with no space
  // after it yields no prefix at all.
  for (const char* text : {"plain text", "Time: 12 no delta", "Pid: x ", "Pid: 12", "Line: 4"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tools::ParseDebugPrefix(text));
  }
}

}  // namespace
