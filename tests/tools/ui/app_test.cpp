// The ui's picture of its records: columns that stay aligned whatever the
// records hold, and nothing of a record's bytes that could steer a terminal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/ui/app.h"
#include "tools/ui/columns.h"

namespace {

namespace ui = ravelin::tools::ui;

// The command is set afterwards because MakeTextRecord is given only the channel, the text and an
// empty last argument.
ui::Record Text(const std::string& text, std::uint32_t channel, const std::string& command) {
  ui::Record r = ui::MakeTextRecord(channel, text, {});
  r.command = command;
  return r;
}

TEST(UiApp, ColumnsStayAlignedWithWideAndHostileText) {
  ui::AppSettings settings;
  // The second name is eight wide characters: 16 terminal columns but 24 bytes, so padding it by
  // bytes would shift the columns after it.
  settings.channels = {"app", "日本語チャンネル"};
  ui::App app(settings, {});
  const std::vector<ui::Record> records = {
      Text("Time: 1 Delta: 2 Pid: 4711 Tid: 4712 File: src/日本.cpp Line: 42 漢字のメッセージ", 1,
           "サーバー"),
      Text("Pid: 1 plain", 0, "init"),
      Text("Time: 5 Delta: 6 Pid: 99999 Tid: 99999 File: " + std::string(60, 'p') +
               ".cpp Line: 7 long",
           0, "0123456789abcde"),
      Text("esc \x1b[31mred\x1b[0m bidi \xe2\x80\xae and \xff bytes", 1, "evil\x1b]0;title\x07"),
      Text("combining e\xcc\x81\xcc\x81\xcc\x81 and emoji \xf0\x9f\x98\x80", 0, ""),
  };
  for (const ui::Record& r : records) app.Add(r);
  // The records are added once and drawn at each width, so a layout left over from a wider screen
  // would show.
  for (int width : {200, 120, 80, 50}) {
    SCOPED_TRACE(width);
    ui::Frame frame = app.Render(width, 12);
    // Worked out apart from the App, from the default columns for two channels and the width of
    // the longer name. It must change together with the settings above.
    const ui::Layout layout = ui::MakeLayout(
        ui::DefaultColumns(2), ravelin::tools::ui::TextWidth("日本語チャンネル"), width);
    for (std::size_t row = 0; row < frame.lines.size(); ++row) {
      const ui::Line& line = frame.lines[row];
      // The column where the next piece has to start. Pieces must touch without gap or overlap, so
      // after the last one x is the width of the row.
      int x = 0;
      // The cast in the check below matters where char is signed: the bytes of UTF-8 characters
      // would be negative there and count as below 0x20. The right-to-left override U+202E needs a
      // search of its own, as its three bytes all lie above 0x7f.
      for (const ui::Piece& p : line.pieces) {
        // Nothing that a terminal would take as a control.
        for (char c : p.text)
          EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << p.text;
        EXPECT_EQ(p.text.find("\xe2\x80\xae"), std::string::npos);
        EXPECT_EQ(p.x, x) << "row " << row << ": " << p.text;
        x = p.x + ui::TextWidth(p.text);
      }
      // A row is empty (no record there) or as wide as the screen.
      if (!line.pieces.empty()) {
        EXPECT_EQ(x, width) << "row " << row;
      }
      // Row 0 is the header and rows 1 to 5 hold the five records; the rows below have no columns
      // to look for.
      if (row == 0 || row > records.size()) continue;
      // Every column of a record's row starts where the layout puts it.
      for (const ui::Slot& slot : layout.slots) {
        bool starts = false;
        for (const ui::Piece& p : line.pieces) starts = starts || p.x == slot.x;
        EXPECT_TRUE(starts) << "row " << row << " column " << ui::ColumnName(slot.column);
      }
    }
  }
}

TEST(UiApp, PauseHoldsThePageAndCountsWhatArrives) {
  ui::AppSettings settings;
  settings.channels = {"c"};
  ui::App app(settings, {});
  // Each call draws the app anew, so a string kept from an earlier call still shows the screen as
  // it was then.
  auto screen = [&] {
    std::string all;
    for (const ui::Line& line : app.Render(80, 8).lines) {
      for (const ui::Piece& p : line.pieces) all += p.text;
      all += "\n";
    }
    return all;
  };
  // Ten records do not fit on eight lines, so seeing the last one means that the list follows the
  // newest.
  for (int i = 0; i < 10; ++i) app.Add(ui::MakeTextRecord(0, "line " + std::to_string(i), {}));
  EXPECT_NE(screen().find("line 9"), std::string::npos);
  app.HandleKey(ui::Key::Char(' '));
  // Records 10, 11 and 12 arrive during the pause, which makes the +3 below.
  for (int i = 10; i < 13; ++i) app.Add(ui::MakeTextRecord(0, "line " + std::to_string(i), {}));
  std::string paused = screen();
  EXPECT_NE(paused.find("line 9"), std::string::npos) << paused;
  EXPECT_EQ(paused.find("line 12"), std::string::npos) << paused;
  EXPECT_NE(paused.find("PAUSED +3 new"), std::string::npos) << paused;
  app.HandleKey(ui::Key::Char(' '));
  std::string live = screen();
  EXPECT_NE(live.find("line 12"), std::string::npos) << live;
  EXPECT_NE(live.find("LIVE"), std::string::npos) << live;
}

}  // namespace
