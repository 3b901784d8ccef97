// The ui's columns: where they stand on screens of every width, and text
// fitted into them by terminal columns, wide (CJK) and combining
// characters included.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"

#include "support/test_support.h"
#include "tools/ui/columns.h"

namespace {

using ravelin::test::CaseAt;

namespace ui = ravelin::tools::ui;
using ui::Column;

std::string Joined(const std::vector<ui::Piece>& pieces) {
  std::string s;
  for (const ui::Piece& p : pieces) s += p.text;
  return s;
}

TEST(UiColumns, FittingCountsTerminalColumns) {
  struct Case {
    CaseAt at;
    std::string text;
    int width;
    std::string left, right, tail;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "abc", 5, "abc  ", "  abc", "abc  "},
      {CASE_AT, "abcdef", 4, "abcd", "abcd", "~def"},
      // Two columns each: a wide character that would cross the edge
      // becomes a blank, and the width stays exact.
      {CASE_AT, "日本語", 6, "日本語", "日本語", "日本語"},
      {CASE_AT, "日本語", 5, "日本 ", "日本 ", "~本語"},
      {CASE_AT, "日本語", 4, "日本", "日本", "~ 語"},
      {CASE_AT, "a日本", 4, "a日 ", "a日 ", "~ 本"},
      // A combining mark takes no column and stays with its letter.
      {CASE_AT, "e\xcc\x81t\xc3\xa9", 3, "e\xcc\x81t\xc3\xa9", "e\xcc\x81t\xc3\xa9",
       "e\xcc\x81t\xc3\xa9"},
      {CASE_AT, "", 3, "   ", "   ", "   "},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE(testing::Message() << c.text << " in " << c.width);
    EXPECT_EQ(ui::FitLeft(c.text, c.width), c.left);
    EXPECT_EQ(ui::FitRight(c.text, c.width), c.right);
    EXPECT_EQ(ui::FitTail(c.text, c.width, "~"), c.tail);
    for (const std::string& fitted : {ui::FitLeft(c.text, c.width), ui::FitRight(c.text, c.width),
                                      ui::FitTail(c.text, c.width, "~")})
      EXPECT_EQ(ui::TextWidth(fitted), c.width) << fitted;
  }
}

TEST(UiColumns, SidewaysScrollCutsPiecesByColumns) {
  const ui::Style plain, marked{ui::Role::kNormal, -1, false, true};
  const std::vector<ui::Piece> pieces = {{0, "ab日本", plain}, {0, "語cd", marked}};
  struct Case {
    CaseAt at;
    int skip, width;
    std::string text;
  };
  const std::vector<Case> cases = {
      {CASE_AT, 0, 10, "ab日本語cd"},
      {CASE_AT, 0, 20, "ab日本語cd          "},
      {CASE_AT, 2, 4, "日本"},
      {CASE_AT, 3, 4, " 本 "},  // half of 日 and half of 語 become blanks
      {CASE_AT, 8, 4, "cd  "},
      {CASE_AT, 20, 3, "   "},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    std::vector<ui::Piece> out = ui::Fit(pieces, c.skip, c.width, plain);
    EXPECT_EQ(Joined(out), c.text);
    // Each piece starts where the ones before it end, its style kept.
    int x = 0;
    for (const ui::Piece& p : out) {
      EXPECT_EQ(p.x, x);
      x += ui::TextWidth(p.text);
    }
    EXPECT_EQ(x, c.width);
  }
  std::vector<ui::Piece> out = ui::Fit(pieces, 2, 6, plain);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "日本");
  EXPECT_EQ(out[1].text, "語");
  EXPECT_TRUE(out[1].style.match);
}

TEST(UiColumns, WrapNeverSplitsACharacter) {
  EXPECT_EQ(ui::Wrap("abcdef", 4), (std::vector<std::string>{"abcd", "ef"}));
  EXPECT_EQ(ui::Wrap("ab日本語", 3), (std::vector<std::string>{"ab", "日", "本", "語"}));
  EXPECT_EQ(ui::Wrap("", 5), (std::vector<std::string>{""}));
}

TEST(UiColumns, LayoutGivesTheMessageTheRestAndNarrowsFirst) {
  const ui::ColumnSet all = ui::DefaultColumns(2);
  struct Case {
    CaseAt at;
    int width;
    std::vector<Column> shown;  // left to right
    int file_width, message_width;
  };
  const std::vector<Case> cases = {
      // Wide: every column at its natural width.
      {CASE_AT,
       160,
       {Column::kTime, Column::kChannel, Column::kPid, Column::kCommand, Column::kTid,
        Column::kLevel, Column::kFileLine, Column::kMessage},
       24,
       160 - (12 + 10 + 7 + 15 + 7 + 7 + 24 + 7)},
      // Narrower: file:line gives way first, then the command.
      {CASE_AT,
       100,
       {Column::kTime, Column::kChannel, Column::kPid, Column::kCommand, Column::kTid,
        Column::kLevel, Column::kFileLine, Column::kMessage},
       15,
       20},
      // Narrow: columns are left out, the least telling first.
      {CASE_AT,
       60,
       {Column::kTime, Column::kChannel, Column::kPid, Column::kLevel, Column::kMessage},
       0,
       20},
      {CASE_AT, 30, {Column::kMessage}, 0, 30},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE(testing::Message() << "width " << c.width);
    ui::Layout layout = ui::MakeLayout(all, 10, c.width);
    std::vector<Column> shown;
    for (const ui::Slot& s : layout.slots) shown.push_back(s.column);
    EXPECT_EQ(shown, c.shown);
    // The slots tile the width, a blank between neighbours.
    int x = 0;
    for (const ui::Slot& s : layout.slots) {
      EXPECT_EQ(s.x, x);
      x += s.width + 1;
    }
    EXPECT_EQ(x - 1, c.width);
    if (c.file_width > 0) {
      EXPECT_EQ(layout.Find(Column::kFileLine)->width, c.file_width);
    }
    EXPECT_EQ(layout.Find(Column::kMessage)->width, c.message_width);
  }
  // Hidden columns take nothing; without the message the last column
  // ends where it ends.
  ui::ColumnSet few{};
  few[static_cast<std::size_t>(Column::kPid)] = few[static_cast<std::size_t>(Column::kLevel)] =
      true;
  ui::Layout layout = ui::MakeLayout(few, 10, 80);
  ASSERT_EQ(layout.slots.size(), 2u);
  EXPECT_EQ(layout.slots[1].x, 8);
  EXPECT_EQ(layout.slots[1].width, 7);
}

}  // namespace
