// What one picture of the ui holds, independent of the terminal library: a
// line per row of the screen, each a run of pieces of safe text at given
// columns, each piece with the role that decides its attributes.  The
// application state (app.h) produces frames, the screen (screen.h) paints
// them; neither knows how the other works.
//
// Piece text is always escaped (escape.h): well-formed UTF-8 without any
// control character, so a frame never carries a record's raw bytes.
#ifndef RAVELIN_TOOLS_UI_FRAME_H
#define RAVELIN_TOOLS_UI_FRAME_H

#include <cstdint>
#include <string>
#include <vector>

namespace ravelin::tools::ui {

// What a piece is; the screen maps each role to colours or, without colour,
// to attributes.
enum class Role : std::uint8_t {
  kNormal,
  kHeader,     // the column names
  kStatus,     // the status line
  kHint,       // the key hints and messages under the status line
  kError,      // a message about something that failed
  kMarker,     // a loss marker in the list
  kTime,       // the time column
  kLevelCrit,  // emerg, alert, crit
  kLevelErr,
  kLevelWarn,
  kLevelNotice,
  kLevelDebug,
  kTitle,  // the title of an overlay (help, filters, a record)
};

struct Style {
  Role role = Role::kNormal;
  std::int16_t highlight = -1;  // the highlight rule that colours the piece, or -1
  bool selected = false;        // the line under the cursor
  bool match = false;           // a match of the current search
  bool operator==(const Style&) const = default;
};

struct Piece {
  int x = 0;  // the column where the piece starts
  std::string text;
  Style style;
};

struct Line {
  std::vector<Piece> pieces;
};

struct Frame {
  std::vector<Line> lines;           // one per row, top first
  int cursor_x = -1, cursor_y = -1;  // where the terminal's cursor shows (a prompt), -1: hidden
};

}  // namespace ravelin::tools::ui

#endif
