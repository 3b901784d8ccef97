// The state of `ravelin ui` and everything it does with a key: the list of
// records (following the newest or paused), the cursor and the page, search,
// the filter and highlight editors, the record view, help, saving, and the
// picture of all that as a frame (frame.h) for any size of screen.  The
// state, its updates and the picture are in app.cpp; what each key does, in
// each mode, in app_keys.cpp.
//
// It knows neither the terminal library nor where records come from: the
// main loop (ui.cpp) hands it records as they arrive and keys as they are
// pressed, and paints the frames it renders.  Everything a frame shows of a
// record or of a channel name is escaped (escape.h).  Not thread-safe: the
// main thread owns it.
#ifndef RAVELIN_TOOLS_UI_APP_H
#define RAVELIN_TOOLS_UI_APP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/format.h"
#include "tools/ui/columns.h"
#include "tools/ui/config.h"
#include "tools/ui/frame.h"
#include "tools/ui/key.h"
#include "tools/ui/record.h"
#include "tools/ui/rules.h"
#include "tools/ui/scrollback.h"

namespace ravelin::tools::ui {

struct AppSettings {
  std::vector<std::string> channels;  // the names, by index
  std::size_t max_records = 100000;
  std::size_t max_bytes = 128u << 20;
  bool utf8 = true;         // the terminal shows UTF-8; else every other byte is escaped too
  std::string config_path;  // where ui.conf is; empty: nothing persists
  // Where the history comes from, for the status line.
  std::string source = "in memory";
  std::string collector = "no collector";
  std::vector<std::string> notices;  // shown at the start (channels that could not be opened)
};

class App {
 public:
  App(AppSettings settings, UiConfig config);

  // A record as it arrives.
  void Add(Record record);
  // Records older than every one held (from the store, as the user scrolls
  // back), oldest first; as many as the scrollback has room for.
  void Prepend(std::vector<Record> older);
  // Set when the user moved to the first line and asks for more before it.
  bool TakeWantsOlder() { return std::exchange(wants_older_, false); }
  // Set by `c`: what was before the records dropped is not to come back.
  bool TakeCleared() { return std::exchange(cleared_, false); }
  // A key: Ctrl-C, Ctrl-Z and Ctrl-L wherever, any other as the open prompt,
  // else the overlay, else the list takes it.
  void HandleKey(const Key& key);
  // The picture for a screen of that size.
  Frame Render(int width, int height) const;

  bool quitting() const { return quit_; }
  // Set by Ctrl-Z and Ctrl-L: the loop suspends or repaints the whole screen.
  bool TakeSuspend() { return std::exchange(suspend_, false); }
  bool TakeRepaint() { return std::exchange(repaint_, false); }

  const std::vector<HighlightRule>& highlight_rules() const { return config_.highlights; }
  std::size_t shown() const { return shown_.size(); }
  std::size_t held() const { return store_.size(); }
  bool following() const { return following_; }
  // What the status line says of the collector (it may stop meanwhile).
  void SetCollector(std::string collector) { s_.collector = std::move(collector); }

 private:
  enum class Overlay { kNone, kHelp, kFilters, kHighlights, kDetail };
  enum class PromptKind {
    kSearchForward,
    kSearchBackward,
    kSave,
    kOverwrite,
    kFilterField,
    kFilterPattern,
    kHighlightPattern,
    kHighlightColors,
  };
  struct Prompt {
    PromptKind kind;
    std::string label;
    std::string text;        // what the user types, shown after the label
    std::size_t cursor = 0;  // a byte offset at a character boundary
    // The rule being edited (-1: a new one), and for a new filter its kind
    // and field.
    int rule = -1;
    bool include = true;
    Field field = Field::kText;
    // The overwrite question's file: its label names it already, so it is
    // no text of the prompt's.
    std::string path;
  };

  // Keys, by what has them (app_keys.cpp).
  void ListKey(const Key& key);
  void PromptKey(const Key& key);
  void HelpKey(const Key& key);
  bool ScrollKey(const Key& key);
  void FiltersKey(const Key& key);
  void HighlightsKey(const Key& key);
  template <typename Rule, typename Edit>
  bool RuleListKey(const Key& key, std::vector<Rule>& rules, char32_t close, void (App::*apply)(),
                   Edit edit, Rule** picked);
  void DetailKey(const Key& key);
  void Submit(Prompt prompt);
  void OpenPrompt(PromptKind kind, std::string label, std::string text = {});

  // The list.
  int ListRows() const;
  std::size_t IndexOf(std::uint64_t seq) const;  // the first shown at or after seq
  std::size_t CursorIndex() const;
  // How many of the shown records the list shows now: all while following,
  // those up to the pause's end while paused.
  std::size_t Visible() const;
  void MoveCursor(long long delta);
  void MoveTo(std::size_t index);
  // Asks for older records when the cursor reached the first line.
  void AtFirst() { wants_older_ = shown_.empty() || CursorIndex() == 0; }
  void Follow();
  void Pause();
  void Rebuild();
  void ClearAll();

  // Search.
  void Search(bool backward, bool repeat);

  // Rules and settings.
  void ApplyFilters();
  void ApplyHighlights();
  void Persist();
  void Save(const std::string& path, bool overwrite);
  // "1 line", "3 lines": what Save writes, for its prompt and its note.
  std::string LinesShown() const;

  // What a frame shows.
  std::string Safe(std::string_view bytes) const;
  std::string TimeText(const Record& r) const;
  Line ListLine(const Record& r, const Layout& layout, bool selected) const;
  Line HeaderLine(const Layout& layout) const;
  std::string StatusText() const;
  std::vector<std::string> HelpLines() const;
  std::vector<std::string> FilterLines() const;
  std::vector<std::string> HighlightLines() const;
  // "Record 2 of 3": where the record stands in the list, and with filters
  // on, among all held too.
  std::string DetailTitle(const Record& r) const;
  std::vector<std::string> DetailLines(int width) const;
  void RenderOverlay(Frame* frame, int width, int rows) const;
  std::string SavedLine(const Record& r) const;
  void Note(std::string text, bool error = false);

  AppSettings s_;
  UiConfig config_;
  ColumnSet columns_;
  TimeSource time_ = TimeSource::kWritten;
  int channel_width_ = 0;
  std::vector<std::string> shown_names_;  // escaped channel names

  Scrollback store_;
  std::deque<std::uint64_t> shown_;  // the records that pass the filters, ascending
  FilterSet filters_;
  HighlightSet highlights_;

  bool following_ = true;
  std::uint64_t cursor_ = 0;       // the selected record, while not following
  mutable std::uint64_t top_ = 0;  // the record on the first row, while not following
  // While paused, the list ends at this record (the newest when the pause
  // began, or the furthest the cursor went since): what came after it is
  // held and counted, not shown.
  std::uint64_t pause_end_ = 0;
  std::uint64_t lost_ = 0;  // loss markers received
  int hscroll_ = 0;
  mutable int last_rows_ = 20;  // list rows of the last frame, for PgUp/PgDn

  RegexList search_;  // the last search, one expression or none
  std::string search_pattern_;
  bool search_backward_ = false;

  Overlay overlay_ = Overlay::kNone;
  int overlay_pick_ = 0;    // the selected rule in an editor
  int overlay_scroll_ = 0;  // the first line shown in help or a record
  std::uint64_t detail_seq_ = 0;
  std::optional<Prompt> prompt_;
  std::string message_;
  bool message_error_ = false;

  bool quit_ = false, suspend_ = false, repaint_ = false, wants_older_ = false, cleared_ = false;
};

}  // namespace ravelin::tools::ui

#endif
