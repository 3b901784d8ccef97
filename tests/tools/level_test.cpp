// Severity levels: the level a message claims, the names on the command
// line, the cap.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/level.h"

namespace {

using ravelin::test::CaseAt;

namespace tools = ravelin::tools;
using tools::Severity;

// Feeds message texts to ReadClaimedLevel, then command-line words to ParseSeverityName and pairs
// of levels to CapSeverity. The two readers differ in what they accept: in a message a word needs
// its colon and a digit its angle brackets, while on the command line both stand bare. Reading a
// claim does not limit it, so a text can claim kEmerg, and CapSeverity lowers it in a separate
// step. The tables are checked with EXPECT, so one failing row does not hide those after it.
TEST(Level, ClaimOnlyAtTheStartBehindPrefixOrTag) {
  struct Case {
    CaseAt at;
    std::string text;
    Severity severity;
    // Needed beside the severity, because a text without a claim reports kInfo, a level like the
    // others.
    bool claimed;
    // Byte offsets into the whole text, the end exclusive. "Pid: 3 <4>low" gives 7 and 10: the
    // prefix takes 7 bytes and "<4>" the next 3. A level word is not cut out, so its range is
    // empty and sits where the word starts, as 5 and 5 in "web: error: x". Without a claim both
    // are 0, which a word at the very start gives too; only claimed tells these apart.
    std::size_t mark_begin, mark_end;
  };
  // The level expected in the rows that claim nothing.
  constexpr Severity kInfo = Severity::kInfo;
  const std::vector<Case> cases = {
      // A "<N>" mark, which is no part of the text.
      {CASE_AT, "<3>disk failed", Severity::kErr, true, 0, 3},
      {CASE_AT, "<0>", Severity::kEmerg, true, 0, 3},
      {CASE_AT, "<8>not a level", kInfo, false, 0, 0},
      {CASE_AT, "<3", kInfo, false, 0, 0},
      // A level word and a colon, in any case; the word stays.
      {CASE_AT, "error: disk full", Severity::kErr, true, 0, 0},
      {CASE_AT, "ERROR: disk full", Severity::kErr, true, 0, 0},
      {CASE_AT, "Warning: low", Severity::kWarning, true, 0, 0},
      {CASE_AT, "warn:low", Severity::kWarning, true, 0, 0},
      {CASE_AT, "CRITICAL: x", Severity::kCrit, true, 0, 0},
      {CASE_AT, "fatal: x", Severity::kCrit, true, 0, 0},
      {CASE_AT, "panic: retry later", Severity::kEmerg, true, 0, 0},  // a claim; the cap decides
      {CASE_AT, "notice: x", Severity::kNotice, true, 0, 0},
      {CASE_AT, "trace: x", Severity::kDebug, true, 0, 0},
      {CASE_AT, "emergency: x", Severity::kEmerg, true, 0, 0},
      // Anything else claims nothing.
      {CASE_AT, "ERROR disk full", kInfo, false, 0, 0},
      {CASE_AT, "[warn] low", kInfo, false, 0, 0},
      {CASE_AT, "fatal", kInfo, false, 0, 0},
      {CASE_AT, "notice| x", kInfo, false, 0, 0},
      {CASE_AT, "error : x", kInfo, false, 0, 0},
      {CASE_AT, "errors: were found", kInfo, false, 0, 0},
      {CASE_AT, "panic in the disco", kInfo, false, 0, 0},
      {CASE_AT, "emergencyx: x", kInfo, false, 0, 0},
      {CASE_AT, "3: x", kInfo, false, 0, 0},  // digits name levels on the command line only
      {CASE_AT, " error: x", kInfo, false, 0, 0},
      {CASE_AT, "", kInfo, false, 0, 0},
      // Behind the debug prefix.
      {CASE_AT, "Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 crit: hot", Severity::kCrit,
       true, 51, 51},
      {CASE_AT, "Pid: 3 <4>low", Severity::kWarning, true, 7, 10},
      // Behind a tag, the first ": ", and only there.
      {CASE_AT, "web: error: x", Severity::kErr, true, 5, 5},
      {CASE_AT, "my job: WARNING: y", Severity::kWarning, true, 8, 8},
      {CASE_AT, "web: <2>hot", Severity::kCrit, true, 5, 8},
      {CASE_AT, "Pid: 3 web: debug: z", Severity::kDebug, true, 12, 12},
      {CASE_AT, "user typed: bob\\x00<0>sshd[1]: Accepted", kInfo, false, 0, 0},
      {CASE_AT, "web: user typed: error: x", kInfo, false, 0, 0},
      {CASE_AT, "web: x <3>y", kInfo, false, 0, 0},
      {CASE_AT, "web:error: x", kInfo, false, 0, 0},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE(testing::Message() << c.text);
    const tools::ClaimedLevel level = tools::ReadClaimedLevel(c.text);
    EXPECT_EQ(level.severity, c.severity);
    EXPECT_EQ(level.claimed, c.claimed);
    EXPECT_EQ(level.mark_begin, c.mark_begin);
    EXPECT_EQ(level.mark_end, c.mark_end);
  }
}

TEST(Level, NamesAndCap) {
  struct Case {
    CaseAt at;
    std::string word;
    // Empty where the word must be refused. No level could stand for that, since "0" is itself a
    // good name, for kEmerg.
    std::optional<Severity> severity;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "emerg", Severity::kEmerg},  {CASE_AT, "0", Severity::kEmerg},
      {CASE_AT, "PANIC", Severity::kEmerg},  {CASE_AT, "alert", Severity::kAlert},
      {CASE_AT, "crit", Severity::kCrit},    {CASE_AT, "err", Severity::kErr},
      {CASE_AT, "Error", Severity::kErr},    {CASE_AT, "3", Severity::kErr},
      {CASE_AT, "warn", Severity::kWarning}, {CASE_AT, "notice", Severity::kNotice},
      {CASE_AT, "info", Severity::kInfo},    {CASE_AT, "7", Severity::kDebug},
      {CASE_AT, "8", std::nullopt},          {CASE_AT, "-1", std::nullopt},
      {CASE_AT, "", std::nullopt},           {CASE_AT, "err:", std::nullopt},
      {CASE_AT, "verbose", std::nullopt},    {CASE_AT, "03", std::nullopt},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE(testing::Message() << c.word);
    // The whole word has to match: "err" and "3" are names, but "err:" and "03" are not.
    EXPECT_EQ(tools::ParseSeverityName(c.word), c.severity);
  }
  // Every level's name reads back as that level.
  for (int i = 0; i <= 7; ++i) {
    // The cast checks no range, so the loop bounds must stay those of the enum, 0 to 7.
    const Severity s = static_cast<Severity>(i);
    EXPECT_EQ(tools::ParseSeverityName(tools::SeverityName(s)), s) << i;
  }
  // The round trip above would also pass if the name were the short form "warn", so the spelling
  // is pinned here.
  EXPECT_EQ(tools::SeverityName(Severity::kWarning), "warning");

  // A lower number is more severe, so the cap yields the larger of the two: kEmerg (0) under a cap
  // of kErr (3) becomes kErr, while kDebug (7) stays.
  EXPECT_EQ(tools::CapSeverity(Severity::kEmerg, Severity::kErr), Severity::kErr);
  EXPECT_EQ(tools::CapSeverity(Severity::kErr, Severity::kErr), Severity::kErr);
  EXPECT_EQ(tools::CapSeverity(Severity::kDebug, Severity::kErr), Severity::kDebug);
  // With kEmerg as the cap nothing is lowered.
  EXPECT_EQ(tools::CapSeverity(Severity::kAlert, Severity::kEmerg), Severity::kAlert);
}

}  // namespace
