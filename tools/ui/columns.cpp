#include "tools/ui/columns.h"

#include <algorithm>

#include <utf8proc.h>

#include "tools/escape.h"

namespace ravelin::tools::ui {
namespace {

constexpr std::string_view kNames[kColumnCount] = {"time", "channel", "pid",       "command",
                                                   "tid",  "level",   "file:line", "message"};

// The widths a column has when there is room, and the narrowest it goes
// before columns are left out.
struct Natural {
  int width, narrowest;
};
Natural NaturalWidth(Column c, int channel_width) {
  switch (c) {
    case Column::kTime: return {12, 12};
    case Column::kChannel: return {std::clamp(channel_width, 7, 24), 7};
    case Column::kPid: return {7, 7};
    case Column::kCommand: return {15, 8};
    case Column::kTid: return {7, 7};
    case Column::kLevel: return {7, 7};
    case Column::kFileLine: return {24, 12};
    case Column::kMessage: return {0, 0};
  }
  return {0, 0};
}

// The order in which columns make way for the message.
constexpr Column kNarrowFirst[] = {Column::kFileLine, Column::kCommand, Column::kChannel};
constexpr Column kLeaveOutFirst[] = {Column::kTid,   Column::kFileLine, Column::kCommand,
                                     Column::kLevel, Column::kPid,      Column::kChannel,
                                     Column::kTime};

// The next character of `text` at *i, advancing *i; its code point in *cp.
std::string_view NextChar(std::string_view text, std::size_t* i, char32_t* cp) {
  utf8proc_int32_t c = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + *i),
                                        static_cast<utf8proc_ssize_t>(text.size() - *i), &c);
  if (n <= 0) {  // not the text these functions are for: one byte, one column
    n = 1;
    c = '?';
  }
  std::string_view ch = text.substr(*i, static_cast<std::size_t>(n));
  *i += static_cast<std::size_t>(n);
  *cp = static_cast<char32_t>(c);
  return ch;
}

}  // namespace

std::string_view ColumnName(Column column) { return kNames[static_cast<std::size_t>(column)]; }

std::optional<Column> ColumnFromName(std::string_view name) {
  for (std::size_t i = 0; i < kColumnCount; ++i)
    if (kNames[i] == name) return static_cast<Column>(i);
  return std::nullopt;
}

ColumnSet DefaultColumns(std::size_t channels) {
  ColumnSet shown;
  shown.fill(true);
  shown[static_cast<std::size_t>(Column::kChannel)] = channels > 1;
  return shown;
}

const Slot* Layout::Find(Column column) const {
  for (const Slot& s : slots)
    if (s.column == column) return &s;
  return nullptr;
}

Layout MakeLayout(const ColumnSet& shown, int channel_width, int width) {
  std::array<int, kColumnCount> w{};
  std::array<bool, kColumnCount> on = shown;
  for (std::size_t i = 0; i < kColumnCount; ++i)
    if (on[i]) w[i] = NaturalWidth(static_cast<Column>(i), channel_width).width;
  const bool message = on[static_cast<std::size_t>(Column::kMessage)];
  // What the message column gets: the width less the other columns and a
  // blank after each.
  auto rest = [&] {
    int used = 0;
    for (std::size_t i = 0; i < kColumnCount; ++i)
      if (on[i] && static_cast<Column>(i) != Column::kMessage) used += w[i] + 1;
    return width - used;
  };
  if (message) {
    for (Column c : kNarrowFirst) {
      const std::size_t i = static_cast<std::size_t>(c);
      if (!on[i]) continue;
      const int lack = kMinMessageWidth - rest();
      if (lack <= 0) break;
      w[i] = std::max(NaturalWidth(c, channel_width).narrowest, w[i] - lack);
    }
    for (Column c : kLeaveOutFirst) {
      if (rest() >= kMinMessageWidth) break;
      on[static_cast<std::size_t>(c)] = false;
    }
    // What leaving columns out freed beyond the message's share goes back
    // to the columns that narrowed, the last to narrow first.
    for (auto it = std::rbegin(kNarrowFirst); it != std::rend(kNarrowFirst); ++it) {
      const std::size_t i = static_cast<std::size_t>(*it);
      const int spare = rest() - kMinMessageWidth;
      if (!on[i] || spare <= 0) continue;
      w[i] = std::min(NaturalWidth(*it, channel_width).width, w[i] + spare);
    }
  }
  Layout layout;
  int x = 0;
  for (std::size_t i = 0; i < kColumnCount && x < width; ++i) {
    if (!on[i]) continue;
    const Column c = static_cast<Column>(i);
    const int cw = c == Column::kMessage ? width - x : std::min(w[i], width - x);
    layout.slots.push_back({c, x, cw});
    x += cw + 1;
  }
  return layout;
}

int CharWidth(char32_t cp) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w > 0 ? w : 0;
}

int TextWidth(std::string_view text) { return static_cast<int>(DisplayWidth(text)); }

std::vector<Piece> Fit(const std::vector<Piece>& pieces, int skip, int width, Style pad) {
  std::vector<Piece> out;
  int col = 0;   // columns of the whole text passed so far
  int used = 0;  // columns put out
  auto put = [&](std::string_view text, Style style, int columns) {
    if (text.empty()) return;
    if (out.empty() || !(out.back().style == style)) out.push_back({used, {}, style});
    out.back().text.append(text);
    used += columns;
  };
  for (const Piece& p : pieces) {
    std::size_t i = 0;
    while (i < p.text.size() && used < width) {
      char32_t cp;
      const std::string_view ch = NextChar(p.text, &i, &cp);
      const int w = CharWidth(cp);
      if (col + w <= skip) {  // wholly left of the cut
        col += w;
        continue;
      }
      if (col < skip) {  // a wide character cut by the left edge
        put(std::string(static_cast<std::size_t>(col + w - skip), ' '), p.style, col + w - skip);
        col += w;
        continue;
      }
      if (w == 0) {
        if (used > 0) put(ch, p.style, 0);
        continue;
      }
      if (used + w > width) {  // cut by the right edge
        put(std::string(static_cast<std::size_t>(width - used), ' '), p.style, width - used);
        break;
      }
      put(ch, p.style, w);
      col += w;
    }
    if (used >= width) break;
  }
  if (used < width)
    put(std::string(static_cast<std::size_t>(width - used), ' '), pad, width - used);
  return out;
}

namespace {

std::string Joined(const std::vector<Piece>& pieces) {
  std::string s;
  for (const Piece& p : pieces) s += p.text;
  return s;
}

}  // namespace

std::string FitLeft(std::string_view text, int width) {
  if (width <= 0) return {};
  return Joined(Fit({{0, std::string(text), {}}}, 0, width, {}));
}

std::string FitRight(std::string_view text, int width) {
  if (width <= 0) return {};
  const int w = TextWidth(text);
  if (w >= width) return FitLeft(text, width);
  return std::string(static_cast<std::size_t>(width - w), ' ') + std::string(text);
}

std::string FitTail(std::string_view text, int width, std::string_view mark) {
  if (width <= 0) return {};
  const int w = TextWidth(text);
  if (w <= width) return FitLeft(text, width);
  if (width == 1) return std::string(mark);
  // The last width - 1 columns: skip what comes before them; a wide
  // character cut there becomes a space.
  return std::string(mark) +
         FitLeft(Joined(Fit({{0, std::string(text), {}}}, w - (width - 1), width - 1, {})),
                 width - 1);
}

std::vector<std::string> Wrap(std::string_view text, int width) {
  std::vector<std::string> lines(1);
  if (width <= 0) width = 1;
  int used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::string_view ch = NextChar(text, &i, &cp);
    const int w = CharWidth(cp);
    if (used + w > width && used > 0) {
      lines.emplace_back();
      used = 0;
    }
    lines.back().append(ch);
    used += w;
  }
  return lines;
}

}  // namespace ravelin::tools::ui
