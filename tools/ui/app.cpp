// The ui's state (app.h) and its updates: the records as they arrive or come
// back from the store, the cursor and the page, search, the rules and
// settings, saving, and the picture of it all as a frame.  What each key
// does with them is app_keys.cpp's.
#include "tools/ui/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/escape.h"
#include "tools/level.h"

namespace ravelin::tools::ui {
namespace {

// The first record's sequence number: records older than it, read from the
// store as the user scrolls back, go below it.
constexpr std::uint64_t kFirstSeq = std::uint64_t{1} << 40;

// Rows the screen keeps for other things than the list: the header, the
// status line and the line of hints, prompts and messages.
constexpr int kChromeRows = 3;

// Render puts this on the bottom line when there is neither an open prompt nor a message to show
// there.
constexpr const char* kHint =
    "q quit  space pause  / ? search  f filters  h highlights  Enter record  s save  F1 or ?? help";

// The three most urgent severities share one role. A severity with no case of its own takes the
// default, so it looks like ordinary text.
Role LevelRole(Severity s) {
  switch (s) {
    case Severity::kEmerg:
    case Severity::kAlert:
    case Severity::kCrit: return Role::kLevelCrit;
    case Severity::kErr: return Role::kLevelErr;
    case Severity::kWarning: return Role::kLevelWarn;
    case Severity::kNotice: return Role::kLevelNotice;
    case Severity::kDebug: return Role::kLevelDebug;
    default: return Role::kNormal;
  }
}

}  // namespace

// Members are initialised in the order app.h declares them, so s_ is ready when store_ reads its
// limits. settings and config have been moved from by then: the body has to read s_ and config_
// instead.
App::App(AppSettings settings, UiConfig config)
    : s_(std::move(settings)),
      config_(std::move(config)),
      store_(s_.max_records, s_.max_bytes, kFirstSeq) {
  columns_ = config_.columns ? *config_.columns : DefaultColumns(s_.channels.size());
  if (config_.time) time_ = *config_.time;
  // Records name their channel by index, so shown_names_ must keep the order of s_.channels, one
  // entry each. The column is as wide as the widest name after escaping, since the escaped form is
  // what gets drawn.
  for (const std::string& name : s_.channels) {
    shown_names_.push_back(Safe(name));
    channel_width_ = std::max(channel_width_, TextWidth(shown_names_.back()));
  }
  std::string problem = filters_.Set(config_.filters, &s_.channels);
  if (problem.empty()) problem = highlights_.Set(config_.highlights);
  for (const std::string& p : config_.problems) s_.notices.push_back("ui.conf " + p);
  if (!problem.empty()) s_.notices.push_back(Safe(problem));
  // The bottom line holds a single message, so all notices are joined into one, such as "a; b". A
  // separate Note for each would leave just the last.
  if (!s_.notices.empty()) {
    std::string all;
    for (const std::string& n : s_.notices) all += (all.empty() ? "" : "; ") + n;
    Note(all, true);
  }
}

// ---------------------------------------------------------------------------
// Records

void App::Add(Record record) {
  // The filters are asked before the record is moved into the store; afterwards it could no longer
  // be read here.
  const bool pass = filters_.Passes(record);
  // A marker counts as a loss even when the filters hide it, and its later removal from the store
  // does not take the count back.
  if (record.IsMarker()) ++lost_;
  // Adding may push the oldest records out of the store, so the loop below drops their numbers
  // from shown_ too. As shown_ is ascending it can stop at the first one still held: with
  // first_seq() at 105, a list of 100, 103, 107 becomes 107.
  const std::uint64_t seq = store_.Add(std::move(record));
  while (!shown_.empty() && shown_.front() < store_.first_seq()) shown_.pop_front();
  if (pass) shown_.push_back(seq);
  // A flood that pushes out the paused page leaves the oldest record held
  // in view.
  if (!following_ && !shown_.empty()) {
    // top_ needs no such correction: Render looks it up with IndexOf, which turns a number no
    // longer in the list into the next one shown.
    if (cursor_ < shown_.front()) cursor_ = shown_.front();
    if (pause_end_ < shown_.front()) pause_end_ = shown_.front();
  }
}

// The store may take fewer records than it is given, and those it took sit at indexes 0 to added -
// 1. The cursor, the page and the pause's end are kept as sequence numbers, not indexes, so they
// still point at the same records after the list has grown at its front.
void App::Prepend(std::vector<Record> older) {
  const std::size_t added = store_.Prepend(std::move(older));
  std::vector<std::uint64_t> passed;
  for (std::size_t i = 0; i < added; ++i) {
    const Record& r = store_.at(i);
    if (r.IsMarker()) ++lost_;
    if (filters_.Passes(r)) passed.push_back(r.seq);
  }
  // Collected oldest first and inserted in one go, the numbers keep shown_ ascending, which the
  // binary searches depend on.
  shown_.insert(shown_.begin(), passed.begin(), passed.end());
}

// Works out shown_ afresh from every record held, as a changed filter can both hide and bring back
// records. If nothing passes while paused, cursor_ keeps its old value, so loosening the filters
// later can return to the same record.
void App::Rebuild() {
  const std::uint64_t old_cursor = cursor_;
  shown_.clear();
  for (std::size_t i = 0; i < store_.size(); ++i)
    if (filters_.Passes(store_.at(i))) shown_.push_back(store_.at(i).seq);
  if (following_ || shown_.empty()) return;
  // The nearest shown record at or before the old cursor.
  std::size_t i = IndexOf(old_cursor);
  // With 10, 20, 30 shown and an old cursor of 25, IndexOf gives 2 and the cursor goes to 20. An
  // old cursor of 5 has nothing before it and goes to 10; one of 20 stays.
  if (i == shown_.size() || shown_[i] != old_cursor) i = i > 0 ? i - 1 : 0;
  cursor_ = shown_[i];
  // The cursor may have had to move forward, and the paused list must reach at least as far as the
  // cursor.
  if (pause_end_ < cursor_) pause_end_ = cursor_;
}

// With nothing held there is no page for a pause to keep, so following starts again. cursor_, top_
// and pause_end_ can stay stale, because Pause sets all three before they matter again.
void App::ClearAll() {
  cleared_ = true;
  store_.Clear();
  shown_.clear();
  following_ = true;
  Note("cleared: the records received so far are no longer held");
}

// ---------------------------------------------------------------------------
// Cursor and page

int App::ListRows() const { return std::max(1, last_rows_); }

// A binary search, so shown_ must be ascending. When every shown number is below seq the result is
// shown_.size(), which is no valid index: callers have to check or clamp it.
std::size_t App::IndexOf(std::uint64_t seq) const {
  return static_cast<std::size_t>(std::lower_bound(shown_.begin(), shown_.end(), seq) -
                                  shown_.begin());
}

// The 0 returned for an empty list is not a usable index, so callers test for an empty list
// themselves. While following, cursor_ is ignored and the newest record counts as the cursor.
std::size_t App::CursorIndex() const {
  if (shown_.empty()) return 0;
  if (following_) return shown_.size() - 1;
  return std::min(IndexOf(cursor_), shown_.size() - 1);
}

// The record at pause_end_ itself is included: with 10, 20, 30, 40 shown and a pause end of 30 the
// result is 3, and the status line reports one new. The minimum of 1 keeps a paused list from
// being blank while a record passes the filters.
std::size_t App::Visible() const {
  if (following_ || shown_.empty()) return shown_.size();
  const std::size_t end = static_cast<std::size_t>(
      std::upper_bound(shown_.begin(), shown_.end(), pause_end_) - shown_.begin());
  return std::max<std::size_t>(end, 1);
}

void App::MoveTo(std::size_t index) {
  if (shown_.empty()) return;
  index = std::min(index, shown_.size() - 1);
  // Pause sets cursor_ to the newest record, so it has to run before the new cursor is stored, or
  // it would overwrite it.
  if (following_) Pause();
  cursor_ = shown_[index];
  // Going further down than the pause's end shows what came since.
  if (cursor_ > pause_end_) pause_end_ = cursor_;
}

// The sum is done in signed numbers so that a step above the first line can be clamped: from index
// 5, a delta of -20 gives -15 and then 0. In std::size_t it would wrap to a huge index.
void App::MoveCursor(long long delta) {
  if (shown_.empty()) return;
  const long long last = static_cast<long long>(shown_.size()) - 1;
  const long long to = std::clamp(static_cast<long long>(CursorIndex()) + delta, 0LL, last);
  if (following_ && to == last) return;  // already at the newest, and following it
  MoveTo(static_cast<std::size_t>(to));
}

void App::Follow() { following_ = true; }

// Does nothing when already paused, so the page and the pause's end are not reset. With an empty
// list the store's next number stands in for the missing record, so that the first one to arrive
// falls within the pause.
void App::Pause() {
  if (!following_) return;
  cursor_ = shown_.empty() ? store_.next_seq() : shown_.back();
  // The page stays where following left it.
  const std::size_t n = shown_.size();
  const std::size_t rows = static_cast<std::size_t>(ListRows());
  // This is the same top that Render uses while following, so the page does not jump: with 50
  // shown and 20 rows it is shown_[30]. The row count is that of the last frame rendered.
  top_ = n > rows ? shown_[n - rows] : (n > 0 ? shown_.front() : store_.next_seq());
  pause_end_ = cursor_;
  following_ = false;
}

// ---------------------------------------------------------------------------
// Search

void App::Search(bool backward, bool repeat) {
  // The list holds one expression or none, so past this check search_.front() is valid.
  if (search_.empty()) return Note("no search yet: / searches forward, ? backward", true);
  if (shown_.empty()) return Note("nothing to search", true);
  const std::size_t n = shown_.size();
  // Indexes run round the whole list, including records that arrived since the pause. With 5 shown
  // and a start of 1, a repeat forward visits 2, 3, 4, 0 and at step 5 the start again; backward
  // it visits 0, 4, 3, 2, 1. Adding n before subtracting keeps the unsigned sum from going below
  // zero.
  const std::size_t start = CursorIndex();
  // A new search may match the line under the cursor; a repeat moves on.
  for (std::size_t step = repeat ? 1 : 0; step <= n; ++step) {
    const std::size_t i = backward ? (start + n - step % n) % n : (start + step) % n;
    const Record* r = store_.Find(shown_[i]);
    // Loss markers are passed over, as is a number whose record the store cannot find.
    if (r == nullptr || r->IsMarker() || !search_.front()->Matches(r->text)) continue;
    MoveTo(i);
    // An index on the wrong side of the start means that the search went round an end. Coming back
    // to the start itself, when it holds the sole match, gives no note.
    const bool wrapped = backward ? i > start : i < start;
    if (wrapped)
      Note(backward ? "search went past the top and on from the bottom"
                    : "search went past the bottom and on from the top");
    return;
  }
  Note("not found: " + Safe(search_pattern_), true);
}

// ---------------------------------------------------------------------------
// Rules, settings, saving

void App::ApplyFilters() {
  // Set reads the rules from config_, so an editor must change config_.filters before calling
  // this. Rebuild comes after Set because it asks the new filters about each record.
  std::string problem = filters_.Set(config_.filters, &s_.channels);
  Rebuild();
  Persist();
  // Noted last, since a later Note replaces an earlier one: a bad rule matters more here than a
  // failed save of the settings.
  if (!problem.empty()) Note(Safe(problem), true);
}

// Unlike ApplyFilters this needs no Rebuild: highlights do not decide which records are shown, and
// ListLine asks for the matching rule each time it draws a line.
void App::ApplyHighlights() {
  std::string problem = highlights_.Set(config_.highlights);
  Persist();
  if (!problem.empty()) Note(Safe(problem), true);
}

void App::Persist() {
  if (s_.config_path.empty()) return;
  // A failure ends in a message and nothing else, so the changed settings stay in force for this
  // run.
  std::string problem = SaveConfig(s_.config_path, config_);
  if (!problem.empty()) Note("settings not saved: " + problem, true);
}

// Follows the columns switched on for the screen but cuts nothing to fit: the widths below are
// minimums, there to line up ordinary values.
std::string App::SavedLine(const Record& r) const {
  std::string line;
  auto cell = [&](Column c, const std::string& text, bool right) {
    if (!columns_[static_cast<std::size_t>(c)]) return;
    const Slot* natural = nullptr;
    (void)natural;
    int w = 0;
    switch (c) {
      case Column::kTime: w = 12; break;
      case Column::kChannel: w = channel_width_; break;
      case Column::kPid:
      case Column::kTid:
      case Column::kLevel: w = 7; break;
      case Column::kCommand: w = 15; break;
      default: w = 0; break;
    }
    // Text already as wide as its column or wider is kept whole and pushes the rest of its line to
    // the right, so the file does not lose data the way a narrow screen does.
    std::string cell_text =
        w > 0 && TextWidth(text) < w ? (right ? FitRight(text, w) : FitLeft(text, w)) : text;
    line += cell_text + " ";
  };
  cell(Column::kTime, TimeText(r), true);
  cell(Column::kChannel, r.channel < shown_names_.size() ? shown_names_[r.channel] : "", false);
  // A marker has no process fields, so its text follows the time and channel directly, even when
  // the message column is hidden.
  if (r.IsMarker()) return line + r.text;
  cell(Column::kPid, r.pid ? std::to_string(*r.pid) : "", true);
  cell(Column::kCommand, Safe(r.command), false);
  cell(Column::kTid, r.tid ? std::to_string(*r.tid) : "", true);
  cell(Column::kLevel, r.claimed ? std::string(SeverityName(r.level)) : "", false);
  // This cell has no fixed width, so "-" stands for an empty one. A line number without a file
  // gives, for example, ":120".
  if (columns_[static_cast<std::size_t>(Column::kFileLine)]) {
    std::string fl = r.has_file ? Safe(r.File()) : "";
    if (r.line) fl += ":" + std::to_string(*r.line);
    line += (fl.empty() ? "-" : fl) + " ";
  }
  // The blanks trimmed below include those the message itself ends in, along with the separator
  // after the last cell.
  if (columns_[static_cast<std::size_t>(Column::kMessage)]) line += Safe(r.Body());
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Counts the whole filtered list, with the records a pause keeps off the screen, because Save
// walks that same list.
std::string App::LinesShown() const { return Plural(shown_.size(), "line", "lines"); }

void App::Save(const std::string& path, bool overwrite) {
  // Without overwrite, O_EXCL makes the open fail if the file exists, so no existing file is
  // replaced unasked. Mode 0600 gives a new file to its owner alone; a file that is truncated
  // keeps the mode it had.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), 0600);
  if (fd < 0) return Note("cannot save to " + Safe(path) + ": " + std::strerror(errno), true);
  std::string out;
  bool ok = true;
  // write may take just part of the buffer or be interrupted by a signal, so the loop goes on from
  // done until all is out. Once a write has failed, later calls write nothing and merely empty the
  // buffer.
  auto flush = [&] {
    std::size_t done = 0;
    while (ok && done < out.size()) {
      const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok = false;
      else
        done += static_cast<std::size_t>(n);
    }
    out.clear();
  };
  for (std::uint64_t seq : shown_) {
    if (const Record* r = store_.Find(seq)) out += SavedLine(*r) + "\n";
    // Writing out each time the buffer passes 1 MiB keeps a large scrollback from being built up a
    // second time in memory. The flush after the loop writes what remains.
    if (out.size() > (1u << 20)) flush();
  }
  flush();
  const int err = errno;
  if (::close(fd) != 0 && ok) ok = false;
  if (!ok) return Note("cannot save to " + Safe(path) + ": " + std::strerror(err), true);
  Note("saved " + LinesShown() + " to " + Safe(path));
}

// There is one message at a time: a new one replaces the last, and an open prompt hides it without
// erasing it.
void App::Note(std::string text, bool error) {
  message_ = std::move(text);
  message_error_ = error;
}

// ---------------------------------------------------------------------------
// The picture

std::string App::Safe(std::string_view bytes) const {
  std::string text = EscapeText(bytes);
  if (s_.utf8) return text;
  // A terminal that does not show UTF-8 gets every other byte escaped too.
  std::string ascii;
  for (char c : text) {
    // char may be signed, and a negative value would index before the start of kHex. As an
    // example, the two bytes C3 A9 of an e with an acute accent become the eight characters
    // \xc3\xa9.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      ascii.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      ascii += "\\x";
      ascii.push_back(kHex[u >> 4]);
      ascii.push_back(kHex[u & 0xF]);
    }
  }
  return ascii;
}

// A record without a time of its own shows when it was received, so with the written times chosen
// the column can hold both kinds. 1500 ms is passed on as 1.5 seconds, to be printed with three
// decimals.
std::string App::TimeText(const Record& r) const {
  if (time_ == TimeSource::kWritten && r.time_ms)
    return Seconds(static_cast<double>(*r.time_ms) / 1000, "%.3f");
  return ClockText(r.received);
}

// Takes its places and widths from the same layout as ListLine, with the same extra blank after
// each cell but the last, so the headings stay above their columns.
Line App::HeaderLine(const Layout& layout) const {
  Line line;
  Style style{Role::kHeader};
  for (std::size_t k = 0; k < layout.slots.size(); ++k) {
    const Slot& slot = layout.slots[k];
    std::string label;
    switch (slot.column) {
      case Column::kTime: label = time_ == TimeSource::kWritten ? "written" : "received"; break;
      default: label = std::string(ColumnName(slot.column)); break;
    }
    // These columns are fitted from the right in ListLine, and their headings have to match.
    if (slot.column == Column::kTime || slot.column == Column::kPid || slot.column == Column::kTid)
      label = FitRight(label, slot.width);
    const int w = slot.width + (k + 1 < layout.slots.size() ? 1 : 0);
    line.pieces.push_back({slot.x, FitLeft(label, w), style});
  }
  return line;
}

Line App::ListLine(const Record& r, const Layout& layout, bool selected) const {
  Line line;
  Style base;
  base.selected = selected;
  // Match gives the index of the rule that colours the line; a negative value means none, as the
  // test in styled shows.
  base.highlight = static_cast<std::int16_t>(highlights_.Match(r));
  if (r.IsMarker()) base.role = Role::kMarker;
  auto styled = [&](Role role) {
    Style s = base;
    // A column's own colour gives way to the marker role and to a highlight, so that these cover
    // the whole line.
    if (s.role == Role::kNormal && s.highlight < 0) s.role = role;
    return s;
  };
  // This string does not go through Safe, so a terminal without UTF-8 must be given an ASCII mark
  // here.
  const std::string mark = s_.utf8 ? "\u2026" : "~";
  for (std::size_t k = 0; k < layout.slots.size(); ++k) {
    const Slot& slot = layout.slots[k];
    // Each cell takes the blank after it, so that a selected or coloured
    // line is one band.
    const int w = slot.width + (k + 1 < layout.slots.size() ? 1 : 0);
    std::string text;
    Style style = base;
    switch (slot.column) {
      case Column::kTime:
        text = FitRight(TimeText(r), slot.width);
        style = styled(Role::kTime);
        break;
      case Column::kChannel:
        text = FitLeft(r.channel < shown_names_.size() ? shown_names_[r.channel] : "?", slot.width);
        break;
      case Column::kPid:
        if (!r.IsMarker() && r.pid) text = std::to_string(*r.pid);
        text = FitRight(text, slot.width);
        break;
      case Column::kCommand:
        if (!r.IsMarker()) text = Safe(r.command);
        text = FitLeft(text, slot.width);
        break;
      case Column::kTid:
        if (!r.IsMarker() && r.tid) text = std::to_string(*r.tid);
        text = FitRight(text, slot.width);
        break;
      case Column::kLevel:
        if (!r.IsMarker() && r.claimed) text = std::string(SeverityName(r.level));
        text = FitLeft(text, slot.width);
        // A level that the record did not claim leaves the cell blank and takes no level colour.
        if (r.claimed) style = styled(LevelRole(r.level));
        break;
      case Column::kFileLine:
        if (!r.IsMarker()) {
          if (r.has_file) text = Safe(r.File());
          if (r.line) text += ":" + std::to_string(*r.line);
        }
        text = FitTail(text, slot.width, mark);
        break;
      case Column::kMessage: {
        std::vector<Piece> pieces;
        const std::string body(r.IsMarker() ? std::string_view(r.text) : r.Body());
        if (!search_.empty() && !r.IsMarker()) {
          // The mask has one entry for each byte of the unescaped body, so the body is cut into
          // runs first and each run is escaped after. Escaping first would shift the offsets. For
          // "ab foo" and a search for foo the mask is 0 0 0 1 1 1, which gives the pieces "ab "
          // and "foo".
          const std::vector<char> mask = MatchMask(body, search_);
          std::size_t i = 0;
          while (i < body.size()) {
            std::size_t j = i;
            while (j < body.size() && mask[j] == mask[i]) ++j;
            Style s = base;
            s.match = mask[i] != 0;
            pieces.push_back({0, Safe(std::string_view(body).substr(i, j - i)), s});
            i = j;
          }
        } else {
          pieces.push_back({0, Safe(body), base});
        }
        // A marker ignores sideways scrolling, so its text stays in view. Fit places pieces from
        // the start of the slot, hence the shift by slot.x.
        for (Piece& p : Fit(pieces, r.IsMarker() ? 0 : hscroll_, slot.width, base)) {
          p.x += slot.x;
          line.pieces.push_back(std::move(p));
        }
        // The message has already added its own pieces, so the common code after the switch must
        // not add another for this slot.
        continue;
      }
    }
    if (w > slot.width) text += ' ';
    line.pieces.push_back({slot.x, std::move(text), style});
  }
  return line;
}

// The count after PAUSED covers records that pass the filters and lie beyond the pause's end.
// Arrivals the filters hide show up in the held count alone.
std::string App::StatusText() const {
  std::string names;
  for (const std::string& n : shown_names_) names += (names.empty() ? "" : ",") + n;
  std::string s = " " + names + "  ";
  if (following_)
    s += "LIVE";
  else
    s += "PAUSED +" + std::to_string(shown_.size() - Visible()) + " new";
  s += "  shown " + std::to_string(shown_.size()) + (filters_.active() ? " (filtered)" : "") +
       " / held " + std::to_string(store_.size());
  s += "  lost " + std::to_string(lost_);
  s += "  scrollback " + std::to_string(store_.max_records()) + " " + s_.source + ", " +
       s_.collector;
  return s;
}

// The text is written out by hand, so a change to a key has to be made here as well. The first
// line must remain the title: RenderOverlay keeps it in place while the rest scrolls.
std::vector<std::string> App::HelpLines() const {
  // One literal a line, as the help shows it.
  // clang-format off
  return {
      "Keys of ravelin ui                                          (Esc or q closes this help)",
      "",
      "  q, Ctrl-C        quit",
      "  space            pause / resume following the newest record; while paused the",
      "                   status line counts the records that arrive, and they are kept",
      "  Up Down, k j     the line before / after          PgUp PgDn, b   a page",
      "  Home, g          the first line                   End, G         the last line, following again",
      "  Left Right       scroll the message column sideways",
      "  mouse wheel      scroll; a click selects a line",
      "  / ?              search forward / backward (PCRE2); an empty pattern repeats the last",
      "  n N              the next match / the match in the other direction",
      "  f                filters: include or exclude by text, channel, pid, level, command",
      "  h                highlights: a pattern and a colour each",
      "  Enter            the selected record with every field (hex for bytes that are not text);",
      "                   Left Right there: the record before / after",
      "  1 to 7           hide / show the columns time, channel, pid, command, tid, level, file:line",
      "  t                time column: written (the record's own Time, where its debug prefix has",
      "                   one, in seconds since the writer's first message) or received",
      "  c                clear the display: the records held so far are dropped",
      "  s                save the lines shown (the filtered ones, all of them) to a file",
      "  Ctrl-L           repaint the screen       Ctrl-Z   suspend",
      "  F1, ??           this help",
      "",
      "In the filter editor: a add an include rule, x an exclude rule, Enter edit, space on/off,",
      "i include/exclude, d or Delete remove, Esc back.  A record is shown when, for every field",
      "with include rules, it matches one of them, and it matches no exclude rule.  A pid rule",
      "takes numbers (4711,4712), a level rule a level (that level and the more urgent ones) or a",
      "range (debug..info); a record that claims no level counts as info.",
      "In the highlight editor: a add, Enter edit the pattern, c next colour, space on/off, d remove.",
      "The first rule that matches a record colours its line.",
      "",
      "Filters and highlights are kept in " +
          (s_.config_path.empty() ? std::string("no file (no HOME)") : Safe(s_.config_path)),
  };
  // clang-format on
}

// The title and the blank line must stay exactly two lines, because RenderOverlay takes row 2 for
// rule 0 when it marks the picked one.
std::vector<std::string> App::FilterLines() const {
  std::vector<std::string> lines = {
      "Filters          a add include  x add exclude  Enter edit  space on/off  i flip  d delete  "
      "Esc back",
      ""};
  if (config_.filters.empty()) lines.push_back("  (none: every record is shown)");
  for (std::size_t i = 0; i < config_.filters.size(); ++i) {
    const FilterRule& r = config_.filters[i];
    lines.push_back(std::string(static_cast<int>(i) == overlay_pick_ ? "> " : "  ") +
                    (r.enabled ? "[on ] " : "[off] ") + (r.include ? "include " : "exclude ") +
                    FitLeft(FieldName(r.field), 8) + " " + Safe(r.pattern));
  }
  return lines;
}

// Needs the same two lines above the rules as FilterLines. Rules that are off are listed too, so a
// row's number stays equal to its index in config_.highlights, which RenderOverlay uses for its
// colours.
std::vector<std::string> App::HighlightLines() const {
  std::vector<std::string> lines = {
      "Highlights       a add  Enter edit pattern  c next colour  space on/off  d delete  Esc back",
      ""};
  if (config_.highlights.empty()) lines.push_back("  (none)");
  for (std::size_t i = 0; i < config_.highlights.size(); ++i) {
    const HighlightRule& r = config_.highlights[i];
    lines.push_back(std::string(static_cast<int>(i) == overlay_pick_ ? "> " : "  ") +
                    (r.enabled ? "[on ] " : "[off] ") + FitLeft(ColorsName(r.colors), 15) + " " +
                    Safe(r.pattern));
  }
  return lines;
}

std::string App::DetailTitle(const Record& r) const {
  // The sequence number only orders records: the user counts them as the
  // list does, from the first one it holds.
  const std::size_t i = IndexOf(r.seq);
  std::string title = "Record " + std::to_string(i + 1) + " of " + std::to_string(shown_.size());
  // The place among all held is found by subtraction, which relies on the store's numbers running
  // without gaps: with first_seq() at 100, record 104 is the fifth.
  if (filters_.active())
    title += " shown (" + std::to_string(r.seq - store_.first_seq() + 1) + " of " +
             std::to_string(store_.size()) + " held)";
  return title;
}

std::vector<std::string> App::DetailLines(int width) const {
  // The record is looked up by number for every frame, because new arrivals can push it out of the
  // store while its view is open.
  const Record* r = store_.Find(detail_seq_);
  if (r == nullptr) return {"The record is no longer held.", "", "(Esc goes back)"};
  std::vector<std::string> lines;
  // The 12 columns taken off are the name, 11 wide, and a blank: a width of 80 leaves 68. On a
  // very narrow screen values still wrap at 10, and RenderOverlay fits the lines to the width.
  const int value_width = std::max(10, width - 12);
  auto field = [&](const char* name, const std::string& value) {
    std::vector<std::string> wrapped = Wrap(value, value_width);
    for (std::size_t i = 0; i < wrapped.size(); ++i)
      lines.push_back(FitLeft(i == 0 ? name : "", 11) + " " + wrapped[i]);
  };
  // Uses the name as configured, not the escaped one in shown_names_, since the hex form below
  // must show its real bytes.
  const std::string& channel =
      r->channel < s_.channels.size() ? s_.channels[r->channel] : std::string();
  lines.push_back(DetailTitle(*r) + "        (Esc back, Left Right the record before / after)");
  lines.push_back("");
  field("channel",
        Safe(channel) + (IsValidUtf8(channel) ? "" : "  (hex " + HexString(channel) + ")"));
  field("received", IsoTime(r->received) + "  (" + ClockText(r->received) + " local time)");
  if (r->IsMarker()) {
    field("marker", Safe(r->text));
    return lines;
  }
  if (r->time_ms)
    field("written", "Time " + std::to_string(*r->time_ms) + " ms, Delta " +
                         (r->delta_us ? std::to_string(*r->delta_us) : "-") +
                         " us  (the writer's clock since its first debug message)");
  else
    field("written", "-  (no Time item in a debug prefix)");
  field("pid", r->pid ? std::to_string(*r->pid) : "-");
  field("command", r->command.empty()
                       ? "-  (no such process when the record arrived)"
                       : Safe(r->command) + "  (its /proc comm when the record arrived)");
  field("tid", r->tid ? std::to_string(*r->tid) : "-");
  field("level", std::string(SeverityName(r->level)) +
                     (r->claimed ? "  (claimed by the text)" : "  (none claimed)"));
  field("file", r->has_file ? Safe(r->File()) : "-");
  field("line", r->line ? std::to_string(*r->line) : "-");
  field("bytes", std::to_string(r->text.size()));
  field("message", Safe(r->Body()));
  // A body that starts past the first byte means the message above left out a prefix, so the full
  // text is given as well.
  if (r->body > 0) field("text", Safe(r->text));
  // Bytes that escaping had to spell out: the exact bytes as hex too.
  std::size_t backslashes =
      static_cast<std::size_t>(std::count(r->text.begin(), r->text.end(), '\\'));
  // Each backslash is allowed one extra byte. The text a\b has 3 bytes and one backslash, so an
  // escaped size of 4 needs no dump; any other size means that something else was spelled out.
  if (EscapeText(r->text).size() != r->text.size() + backslashes) {
    lines.push_back("");
    lines.push_back(FitLeft("hex", 11) + " the record holds bytes that are not text; all of them:");
    std::string dump = HexDump(r->text);
    std::size_t at = 0;
    while (at < dump.size()) {
      // Splits the dump into screen lines; this needs its last line to end in a newline too.
      const std::size_t nl = dump.find('\n', at);
      lines.push_back("  " + dump.substr(at, nl - at));
      at = nl + 1;
    }
  }
  return lines;
}

// Fills the header's row and all list rows, rows + 1 lines in total, and leaves the two at the
// bottom to Render.
void App::RenderOverlay(Frame* frame, int width, int rows) const {
  std::vector<std::string> lines;
  int first = 0;
  switch (overlay_) {
    case Overlay::kHelp:
      lines = HelpLines();
      first = overlay_scroll_;
      break;
    case Overlay::kFilters: lines = FilterLines(); break;
    case Overlay::kHighlights: lines = HighlightLines(); break;
    case Overlay::kDetail:
      lines = DetailLines(width);
      first = overlay_scroll_;
      break;
    case Overlay::kNone: return;
  }
  // The stored scroll position can lie past the end, for instance when a wider screen wraps a
  // record into fewer lines. The copy used for drawing is limited; overlay_scroll_ itself is not
  // changed.
  first = std::clamp(first, 0, std::max(0, static_cast<int>(lines.size()) - 1));
  const bool editor = overlay_ == Overlay::kFilters || overlay_ == Overlay::kHighlights;
  for (int row = 0; row < rows + 1; ++row) {
    const std::size_t i = row == 0 ? 0 : static_cast<std::size_t>(first + row);
    Style style;
    if (row == 0) style.role = Role::kTitle;
    std::string text = i < lines.size() ? lines[i] : "";
    if (editor && row >= 2) {
      // The rules of an editor are lines 2 on; the picked one is selected,
      // and each highlight rule shows in its colours.
      const int rule = row - 2;
      if (rule == overlay_pick_) style.selected = true;
      // The rows below the last rule are drawn too, and they have no rule to take colours from.
      if (overlay_ == Overlay::kHighlights && rule < static_cast<int>(config_.highlights.size()))
        style.highlight = static_cast<std::int16_t>(rule);
    }
    frame->lines[static_cast<std::size_t>(row)].pieces = {{0, FitLeft(text, width), style}};
  }
}

// Although const, this records the row count and, while paused, the top of the page in mutable
// members. Paging and Pause work from them, so they go by the last frame drawn.
Frame App::Render(int width, int height) const {
  Frame frame;
  frame.lines.resize(static_cast<std::size_t>(std::max(0, height)));
  if (width <= 0 || height <= 0) return frame;
  const int rows = std::max(0, height - kChromeRows);
  last_rows_ = std::max(1, rows);
  // The list, or an overlay in its place.
  if (overlay_ != Overlay::kNone && rows > 0) {
    RenderOverlay(&frame, width, rows);
  } else if (height >= 1) {
    const Layout layout = MakeLayout(columns_, channel_width_, width);
    frame.lines[0] = HeaderLine(layout);
    const std::size_t n = Visible();
    const std::size_t r = static_cast<std::size_t>(rows);
    std::size_t top = 0, cursor = std::min(CursorIndex(), n > 0 ? n - 1 : 0);
    if (following_) {
      top = n > r ? n - r : 0;
    } else if (n > 0) {
      // The old top is kept as far as possible and moved just enough to show the cursor: with 20
      // rows, a top of 10 and a cursor at 45 it becomes 26. The last limit avoids blank rows below
      // the list: with 50 shown, a top of 40 becomes 30.
      top = std::min(IndexOf(top_), n - 1);
      if (cursor < top) top = cursor;
      if (r > 0 && cursor >= top + r) top = cursor - r + 1;
      if (n > r && top > n - r) top = n - r;
      // Stored as a sequence number, so the page stays on the same record when older ones are put
      // in front of it.
      top_ = shown_[top];
    }
    for (std::size_t row = 0; row < r && top + row < n; ++row) {
      const Record* rec = store_.Find(shown_[top + row]);
      if (rec == nullptr) continue;
      // No line is marked as selected while following, though the newest counts as the cursor.
      frame.lines[row + 1] = ListLine(*rec, layout, !following_ && top + row == cursor);
    }
  }
  // The status line and the line under it.
  if (height >= 2) {
    const std::string right = "F1 help ";
    std::string left = StatusText();
    const int room = width - TextWidth(right);
    // With a width of 80 the right part takes 8, so the left gets 71 and one blank parts them.
    // When there is no room for both, the help text is dropped.
    std::string status = room > 1 ? FitLeft(left, room - 1) + " " + right : FitLeft(left, width);
    frame.lines[static_cast<std::size_t>(height - 2)].pieces = {{0, status, {Role::kStatus}}};
  }
  Line& bottom = frame.lines[static_cast<std::size_t>(height - 1)];
  if (prompt_) {
    const std::string label = Safe(prompt_->label);
    // Escaping can make text wider, so the cursor's column is measured on the escaped text before
    // it, not taken from its byte offset.
    const std::string before = Safe(std::string_view(prompt_->text).substr(0, prompt_->cursor));
    const std::string text = Safe(prompt_->text);
    const int label_width = TextWidth(label);
    // A long entry scrolls so that the cursor stays on the screen.
    const int cursor_col = TextWidth(before);
    const int room = std::max(1, width - label_width - 1);
    // With a width of 40 and a label of 7, room is 32. At column 31 nothing is skipped and the
    // cursor is at x 38; at column 40 nine columns are skipped and it is at 38 again.
    const int skip = cursor_col >= room ? cursor_col - room + 1 : 0;
    bottom.pieces = {{0, FitLeft(label, std::min(width, label_width)), {Role::kHint}}};
    if (label_width < width)
      for (Piece& p : Fit({{0, text, {}}}, skip, width - label_width, {})) {
        p.x += label_width;
        bottom.pieces.push_back(std::move(p));
      }
    // The limit matters when the label alone fills the screen, which would otherwise put the
    // cursor beyond the last column.
    frame.cursor_x = std::min(width - 1, label_width + cursor_col - skip);
    frame.cursor_y = height - 1;
  } else if (!message_.empty()) {
    bottom.pieces = {{0, FitLeft(message_, width), {message_error_ ? Role::kError : Role::kHint}}};
  } else {
    bottom.pieces = {{0, FitLeft(kHint, width), {Role::kHint}}};
  }
  return frame;
}

}  // namespace ravelin::tools::ui
