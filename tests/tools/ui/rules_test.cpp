// The ui's filters and highlights: which records each rule set lets
// through or colours, and the words their patterns take.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"

#include "support/test_support.h"
#include "tools/ui/rules.h"

namespace {

using ravelin::test::CaseAt;

namespace ui = ravelin::tools::ui;
using ravelin::tools::Severity;
using ui::Field;

// The channel is an index into the names given to FilterSet::Set, so 1 means "noise" in the filter
// test.
ui::Record Text(const std::string& text, std::uint32_t channel = 0,
                const std::string& command = "") {
  ui::Record r = ui::MakeTextRecord(channel, text, {});
  r.command = command;
  return r;
}

TEST(UiRules, FiltersIncludeByFieldAndExclude) {
  const std::vector<std::string> channels = {"app", "noise"};
  const std::vector<ui::Record> records = {
      Text("Pid: 10 error: disk full"),  // 0: err, pid 10
      Text("Pid: 11 warning: low"),      // 1: warning, pid 11
      Text("hello there", 0, "server"),  // 2: no level claimed: info
      Text("debug: tick", 1, "ticker"),  // 3: debug, channel noise
      Text("Time: 1 Delta: 2 Pid: 10 Tid: 12 File: a.cpp Line: 3 notice: started"),  // 4
  };
  // shown has one entry for each record above, in the same order.
  struct Case {
    CaseAt at;
    std::vector<ui::FilterRule> rules;
    std::vector<bool> shown;
  };
  // In the case with two fields, pid 10 admits records 0 and 4 and level err admits only record 0,
  // so record 0 alone is left. With "info..notice", record 2 passes as info and record 4 as
  // notice.
  const std::vector<Case> cases = {
      {CASE_AT, {}, {true, true, true, true, true}},
      {CASE_AT, {{true, Field::kText, "error|hello"}}, {true, false, true, false, false}},
      // Includes on one field: any of them.
      {CASE_AT,
       {{true, Field::kText, "disk"}, {true, Field::kText, "tick"}},
       {true, false, false, true, false}},
      // Includes on two fields: one of each.
      {CASE_AT,
       {{true, Field::kPid, "10"}, {true, Field::kLevel, "err"}},
       {true, false, false, false, false}},
      {CASE_AT, {{false, Field::kChannel, "^noise$"}}, {true, true, true, false, true}},
      {CASE_AT, {{true, Field::kCommand, "^serv"}}, {false, false, true, false, false}},
      // A level takes in the more urgent ones; unclaimed counts as info.
      {CASE_AT, {{true, Field::kLevel, "warning"}}, {true, true, false, false, false}},
      {CASE_AT, {{true, Field::kLevel, "info..notice"}}, {false, false, true, false, true}},
      {CASE_AT, {{false, Field::kLevel, "debug..debug"}}, {true, true, true, false, true}},
      {CASE_AT, {{true, Field::kPid, "11, 10"}}, {true, true, false, false, true}},
      // An exclude wins over an include.
      {CASE_AT,
       {{true, Field::kPid, "10"}, {false, Field::kText, "notice"}},
       {true, false, false, false, false}},
      // A rule that is off counts for nothing.
      {CASE_AT,
       {{true, Field::kText, "nothing matches this", false}},
       {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    // A new set for each case, so no rule carries over from the one before.
    ui::FilterSet set;
    // Set returns the problems it met as text; empty means that every pattern was usable.
    EXPECT_EQ(set.Set(c.rules, &channels), "");
    std::vector<bool> shown;
    // Collecting all the answers before comparing lets one failure show the whole row of records.
    for (const ui::Record& r : records) shown.push_back(set.Passes(r));
    EXPECT_EQ(shown, c.shown);
  }
  // Loss markers stand whatever the rules say.
  ui::FilterSet set;
  // This include would hold back an ordinary record without an x in its text.
  set.Set({{true, Field::kText, "x"}}, &channels);
  EXPECT_TRUE(set.Passes(ui::MakeMarker(0, ui::RecordKind::kOverflow, 0, {})));
}

TEST(UiRules, UnusablePatternsAreToldAndLeftOut) {
  const std::vector<std::string> channels = {"app"};
  ui::FilterSet set;
  // Set is not all or nothing: it reports the broken include and still puts the exclude beside it
  // in force.
  const std::string problem =
      set.Set({{true, Field::kText, "(unclosed"}, {false, Field::kText, "drop"}}, &channels);
  EXPECT_NE(problem.find("include text '(unclosed'"), std::string::npos) << problem;
  EXPECT_FALSE(set.Passes(Text("drop me")));
  EXPECT_TRUE(set.Passes(Text("keep me")));  // the broken include is not in force
  // Refused are a pid that is not all digits, empty patterns, a level name that is not known,
  // alone or as one end of a range, and a bracket range that runs backwards.
  for (auto [field, pattern] :
       std::vector<std::pair<Field, std::string>>{{Field::kPid, "12a"},
                                                  {Field::kPid, ""},
                                                  {Field::kLevel, "loud"},
                                                  {Field::kLevel, "err..loud"},
                                                  {Field::kText, ""},
                                                  {Field::kChannel, "[z-a]"}})
    EXPECT_NE(ui::PatternProblem(field, pattern), "") << pattern;
  // Level names are taken in either case, and "Warn" is accepted for warning.
  EXPECT_EQ(ui::PatternProblem(Field::kLevel, "DEBUG..Warn"), "");
  // The more urgent end comes first in the pair, though it was typed last here.
  EXPECT_EQ(*ui::ParseLevelRange("debug..warning"),
            std::make_pair(Severity::kWarning, Severity::kDebug));
  // Commas and blanks both separate pids.
  EXPECT_EQ(*ui::ParsePidList("1,2 3"), (std::vector<long long>{1, 2, 3}));
}

TEST(UiRules, TheFirstMatchingHighlightColoursTheLine) {
  ui::HighlightSet set;
  // The rules have places 0 to 3, and the first one that is on and matches wins. "an error" fits
  // the last three, but place 1 is off, so the answer is 2 and not 3. "ok here" has an e but no
  // "err", which leaves place 3.
  EXPECT_EQ(set.Set({{"nothing", {}, true},
                     {"error", {ui::Color::kWhite, ui::Color::kRed}, false},  // off
                     {"err", {ui::Color::kRed, ui::Color::kDefault}, true},
                     {"e", {ui::Color::kBlue, ui::Color::kDefault}, true}}),
            "");
  EXPECT_EQ(set.Match(Text("an error")), 2);  // the rule's place, the one that is off counted
  EXPECT_EQ(set.Match(Text("ok here")), 3);
  // -1 stands for no highlight, which is also the answer for the loss marker below.
  EXPECT_EQ(set.Match(Text("xyz")), -1);
  EXPECT_EQ(set.Match(ui::MakeMarker(0, ui::RecordKind::kOverflow, 0, {})), -1);
}

TEST(UiRules, ColourNames) {
  struct Case {
    CaseAt at;
    std::string text;
    bool ok;
    ui::Colors colors;
    std::string name;
  };
  // Text before the slash is the foreground and text after it the background. A name leaves out a
  // default background, as in "red", but spells out a default foreground, as in "default/blue".
  // Blanks around the parts are dropped, yet a slash with nothing after it is refused.
  const std::vector<Case> cases = {
      {CASE_AT, "red", true, {ui::Color::kRed, ui::Color::kDefault}, "red"},
      {CASE_AT, " white / red ", true, {ui::Color::kWhite, ui::Color::kRed}, "white/red"},
      {CASE_AT, "default/blue", true, {ui::Color::kDefault, ui::Color::kBlue}, "default/blue"},
      {CASE_AT, "pink", false, {}, ""},
      {CASE_AT, "red/", false, {}, ""},
      {CASE_AT, "", false, {}, ""},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    std::optional<ui::Colors> got = ui::ParseColors(c.text);
    // ASSERT rather than EXPECT, because got is dereferenced below and must hold a value there.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(*got, c.colors);
    EXPECT_EQ(ui::ColorsName(*got), c.name);
  }
  // Each choice on offer must have a name that parses back to the same colours. A name that was
  // refused would give an empty optional, which equals no colours and fails.
  for (const ui::Colors& c : ui::ColorChoices()) EXPECT_EQ(ui::ParseColors(ui::ColorsName(c)), c);
}

}  // namespace
