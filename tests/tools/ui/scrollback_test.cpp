// The scrollback's bounds, and the ui's list on top of it: what a flood
// pushes out, what positions survive it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/ui/app.h"
#include "tools/ui/scrollback.h"

namespace {

namespace ui = ravelin::tools::ui;

ui::Record Text(const std::string& text) { return ui::MakeTextRecord(0, text, {}); }

TEST(UiScrollback, BoundedInNumberAndInBytes) {
  ui::Scrollback by_count(3, 1u << 30);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(by_count.Add(Text("r" + std::to_string(i))), static_cast<std::uint64_t>(i));
  EXPECT_EQ(by_count.size(), 3u);
  EXPECT_EQ(by_count.first_seq(), 7u);
  EXPECT_EQ(by_count.pushed_out(), 7u);
  EXPECT_EQ(by_count.Find(6), nullptr);
  ASSERT_NE(by_count.Find(7), nullptr);
  EXPECT_EQ(by_count.Find(7)->text, "r7");
  EXPECT_EQ(by_count.Find(10), nullptr);

  // Records of 10000 bytes, at most about 35000 bytes held.
  const std::string big(10000, 'x');
  ui::Scrollback by_bytes(1000, 35000);
  for (int i = 0; i < 20; ++i) by_bytes.Add(Text(big));
  EXPECT_EQ(by_bytes.size(), 3u);
  EXPECT_LE(by_bytes.bytes(), 35000u);
  // One record is kept whatever its size.
  ui::Scrollback tiny(10, 100);
  tiny.Add(Text(big));
  EXPECT_EQ(tiny.size(), 1u);

  // Clearing forgets the records, not the numbering.
  by_count.Clear();
  EXPECT_TRUE(by_count.empty());
  EXPECT_EQ(by_count.Add(Text("after")), 10u);
  EXPECT_EQ(by_count.first_seq(), 10u);
}

TEST(UiScrollback, OlderRecordsGoBeforeTheOldestWithinTheBounds) {
  ui::Scrollback back(5, 1u << 30, 100);
  back.Add(Text("new 0"));
  back.Add(Text("new 1"));
  // Oldest first; only the newest three fit, and nothing held is pushed out.
  EXPECT_EQ(back.Prepend({Text("old 0"), Text("old 1"), Text("old 2"), Text("old 3")}), 3u);
  EXPECT_EQ(back.size(), 5u);
  EXPECT_EQ(back.first_seq(), 97u);
  EXPECT_EQ(back.at(0).text, "old 1");
  EXPECT_EQ(back.Find(99)->text, "old 3");
  EXPECT_EQ(back.Find(100)->text, "new 0");
  EXPECT_EQ(back.Prepend({Text("more")}), 0u);
  // Nor below sequence number 0.
  ui::Scrollback low(10, 1u << 30, 1);
  low.Add(Text("first"));
  EXPECT_EQ(low.Prepend({Text("a"), Text("b")}), 1u);
  EXPECT_EQ(low.at(0).text, "b");
}

TEST(UiScrollback, TheListStaysBoundedAndItsCursorSurvivesTheFlood) {
  ui::AppSettings settings;
  settings.channels = {"c"};
  settings.max_records = 1000;
  ui::App app(settings, {});
  for (int i = 0; i < 100; ++i) app.Add(Text("early " + std::to_string(i)));
  app.Render(100, 20);
  app.HandleKey(ui::Key::Char(' '));  // pause
  ASSERT_FALSE(app.following());
  for (int i = 0; i < 5000; ++i) app.Add(Text("late " + std::to_string(i)));
  EXPECT_EQ(app.held(), 1000u);
  EXPECT_EQ(app.shown(), 1000u);
  // The page the pause kept has been pushed out: the list shows the oldest
  // record held, and the status line counts those after it.
  ui::Frame frame = app.Render(100, 20);
  std::string all;
  for (const ui::Line& line : frame.lines)
    for (const ui::Piece& p : line.pieces) all += p.text + "\n";
  EXPECT_NE(all.find("late 4000 "), std::string::npos) << all;
  EXPECT_EQ(all.find("early"), std::string::npos);
  EXPECT_NE(all.find("PAUSED +999 new"), std::string::npos) << all;
}

}  // namespace
