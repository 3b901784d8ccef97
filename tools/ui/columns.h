// The columns of the ui's list and the fitting of text into them.
//
// Every width here is a count of terminal columns, as utf8proc says a
// character takes them: two for a wide (CJK) character, none for a
// combining one.  Fitting never lets a wide character straddle a column's
// edge (it becomes a space there), so that the columns of every row start
// at the same place whatever the text holds.  Text given to these
// functions is already escaped (escape.h).
// Pure functions, no state.
#ifndef RAVELIN_TOOLS_UI_COLUMNS_H
#define RAVELIN_TOOLS_UI_COLUMNS_H

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ui/frame.h"

namespace ravelin::tools::ui {

enum class Column : std::uint8_t {
  kTime,
  kChannel,
  kPid,
  kCommand,
  kTid,
  kLevel,
  kFileLine,
  kMessage
};
inline constexpr std::size_t kColumnCount = 8;
using ColumnSet = std::array<bool, kColumnCount>;  // which columns are shown

// "time", "channel", "pid", "command", "tid", "level", "file:line",
// "message": the names in ui.conf and the header.
std::string_view ColumnName(Column column);
std::optional<Column> ColumnFromName(std::string_view name);

// Every column shown; the channel column only with several channels.
ColumnSet DefaultColumns(std::size_t channels);

// Where each shown column stands on a screen `width` columns wide.  The
// message column takes what the others leave; when that is too little, the
// file:line, command and channel columns narrow first, then columns are
// left out, the least telling first (tid, file:line, command, level, pid,
// channel, time).  One blank column separates neighbours.
struct Slot {
  Column column;
  int x = 0;
  int width = 0;
};
struct Layout {
  std::vector<Slot> slots;  // left to right
  const Slot* Find(Column column) const;
};
// channel_width: the widest channel name (escaped) of the ui.
Layout MakeLayout(const ColumnSet& shown, int channel_width, int width);

// Columns the message column keeps at least before others make way.
inline constexpr int kMinMessageWidth = 20;

// The columns one character takes; the columns of a text.
int CharWidth(char32_t cp);
int TextWidth(std::string_view text);

// Cuts `pieces` (x ignored) to exactly `width` columns after skipping the
// first `skip`, padding with `pad` styled spaces; the result's x counts
// from 0.  A wide character cut by either edge becomes spaces, a combining
// character with nothing before it in the cut is left out.
std::vector<Piece> Fit(const std::vector<Piece>& pieces, int skip, int width, Style pad);

// `text` in exactly `width` columns: left aligned, or right aligned, cut at
// the right edge.
std::string FitLeft(std::string_view text, int width);
std::string FitRight(std::string_view text, int width);
// The same keeping the end of a text too long (a path): `mark` (one column)
// in front of its last width - 1 columns.
std::string FitTail(std::string_view text, int width, std::string_view mark);

// `text` broken into lines of at most `width` columns, a character never
// split; an empty text gives one empty line.
std::vector<std::string> Wrap(std::string_view text, int width);

}  // namespace ravelin::tools::ui

#endif
