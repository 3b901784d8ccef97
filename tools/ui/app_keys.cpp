// What a key does in each of the ui's modes (app.h): the list, a prompt
// (search, saving, the rule editors' questions), help, the filter and
// highlight editors and the record view.  Each mode's handler turns a key
// into the state's own updates (app.cpp: moving the cursor, searching,
// applying rules, saving); the keys that work everywhere (Ctrl-C, Ctrl-Z,
// Ctrl-L) come first, then a prompt takes every key while it is open.
#include "tools/ui/app.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ravelin::tools::ui {
namespace {

// The amount Left and Right add to or take from hscroll_; ListKey stops it at 0 on the left and
// sets no limit on the right.
constexpr int kHScrollStep = 8;
constexpr int kWheelStep = 3;

// The UTF-8 bytes of one code point.
std::string Utf8(char32_t cp) {
  // The lead byte carries the length in its top bits and each later byte holds six bits behind 10.
  // U+00E9 is below 0x800: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
  // PromptKey drops surrogates and values above 0x10FFFF before calling, so four bytes are enough
  // for the last branch.
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

// The byte offset of the character before / after `at` in UTF-8 text.
std::size_t PrevChar(const std::string& s, std::size_t at) {
  // Steps back one byte, then over continuation bytes (10xxxxxx) to the lead byte. In "aé" (61 C3
  // A9) offset 3 goes to 2, a continuation byte, and then to 1. Offset 0 stays 0.
  if (at == 0) return 0;
  --at;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}
std::size_t NextCharAt(const std::string& s, std::size_t at) {
  // The mirror of PrevChar: in "aé" offset 1 goes to 2 and then to 3, the end. An offset at or
  // past the end gives the size, so the cursor cannot leave the text.
  if (at >= s.size()) return s.size();
  ++at;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// The name offered in the save prompt, in local time to the second, such as
// ravelin-ui-20300102-030405.txt.
std::string DefaultSaveName() {
  const std::time_t t = std::time(nullptr);
  struct tm local;
  ::localtime_r(&t, &local);
  // With a four-digit year the name takes 30 characters and its final null, well within the
  // buffer.
  char buf[64];
  std::strftime(buf, sizeof buf, "ravelin-ui-%Y%m%d-%H%M%S.txt", &local);
  return buf;
}

}  // namespace

void App::HandleKey(const Key& key) {
  if (key.Is(3)) {  // Ctrl-C, wherever
    quit_ = true;
    return;
  }
  // This key and Ctrl-L just raise a flag, as Ctrl-C does; nothing is suspended or repainted
  // inside the handler.
  if (key.Is(26)) {  // Ctrl-Z
    suspend_ = true;
    return;
  }
  if (key.Is(12)) {  // Ctrl-L
    repaint_ = true;
    return;
  }
  if (prompt_) return PromptKey(key);
  // Cleared after the prompt check, so an error that Submit notes when it reopens a prompt stays
  // up while the user corrects the text.
  message_.clear();
  switch (overlay_) {
    case Overlay::kHelp: return HelpKey(key);
    case Overlay::kFilters: return FiltersKey(key);
    case Overlay::kHighlights: return HighlightsKey(key);
    case Overlay::kDetail: return DetailKey(key);
    case Overlay::kNone: return ListKey(key);
  }
}

void App::ListKey(const Key& key) {
  using T = Key::Type;
  // One row less than the list, so that a line of the old page stays in view: 24 rows move by 23.
  // At least 1, or paging would stand still on a very small screen.
  const long long page = std::max(1, ListRows() - 1);
  switch (key.type) {
    case T::kUp: MoveCursor(-1); return AtFirst();
    case T::kDown: return MoveCursor(1);
    case T::kPageUp: MoveCursor(-page); return AtFirst();
    case T::kPageDown: return MoveCursor(page);
    case T::kHome: MoveTo(0); return AtFirst();
    case T::kEnd: return Follow();
    case T::kWheelUp: MoveCursor(-kWheelStep); return AtFirst();
    case T::kWheelDown: return MoveCursor(kWheelStep);
    case T::kLeft: hscroll_ = std::max(0, hscroll_ - kHScrollStep); return;
    case T::kRight: hscroll_ += kHScrollStep; return;
    case T::kF1:
      overlay_ = Overlay::kHelp;
      overlay_scroll_ = 0;
      return;
    case T::kClick: {
      // Row 0 is the header; the list starts below it.
      const int row = key.y - 1;
      if (row < 0 || row >= ListRows() || shown_.empty()) return;
      // The click is turned into an index by finding the index of the top row. While following,
      // that is the last screenful: with n = 100 and 20 rows, top is 80, so a click at y = 5 (row
      // 4) picks 84. Otherwise it is where top_ stands, held to n - 1. A click below the last line
      // fails the test and does nothing.
      const std::size_t n = Visible();
      const std::size_t rows = static_cast<std::size_t>(ListRows());
      std::size_t top = following_ ? (n > rows ? n - rows : 0) : std::min(IndexOf(top_), n - 1);
      if (top + static_cast<std::size_t>(row) < n) MoveTo(top + static_cast<std::size_t>(row));
      return;
    }
    case T::kEnter:
      if (shown_.empty()) return;
      // The record is held by its sequence number and not by its index, so the view stays on it
      // when shown_ changes; DetailKey looks the index up again.
      detail_seq_ = shown_[CursorIndex()];
      overlay_ = Overlay::kDetail;
      overlay_scroll_ = 0;
      return;
    case T::kEscape: return;
    case T::kChar: break;
    default: return;
  }
  switch (key.ch) {
    case 'q': quit_ = true; return;
    case ' ':
      if (following_)
        Pause();
      else
        Follow();
      return;
    case 'k': return MoveCursor(-1);
    case 'j': return MoveCursor(1);
    case 'b': return MoveCursor(-page);
    case 'g': return MoveTo(0);
    case 'G': return Follow();
    case '/': return OpenPrompt(PromptKind::kSearchForward, "/");
    case '?': return OpenPrompt(PromptKind::kSearchBackward, "?");
    // 'n' repeats in the direction stored with the last pattern and 'N' in the opposite one.
    // Neither writes search_backward_ here, so a run of 'N' keeps going the same way.
    case 'n': return Search(search_backward_, true);
    case 'N': return Search(!search_backward_, true);
    case 'f':
      overlay_ = Overlay::kFilters;
      // Both rule overlays share overlay_pick_, so it restarts at the top when one opens rather
      // than carrying over a place from the other list.
      overlay_pick_ = 0;
      return;
    case 'h':
      overlay_ = Overlay::kHighlights;
      overlay_pick_ = 0;
      return;
    case 'c': return ClearAll();
    case 't':
      time_ = time_ == TimeSource::kWritten ? TimeSource::kReceived : TimeSource::kWritten;
      // config_ is what gets written out, so it must take the new value before Persist(); the
      // columns below follow the same order.
      config_.time = time_;
      Persist();
      return;
    case 's':
      return OpenPrompt(PromptKind::kSave,
                        "save the " + LinesShown() + " shown to: ", DefaultSaveName());
    default:
      // '1' is column 0 (time) and '7' is column 6 (file:line), in the order of the Column enum.
      // The message column, at index 7, has no key.
      if (key.ch >= '1' && key.ch <= '7') {
        const std::size_t i = key.ch - '1';
        columns_[i] = !columns_[i];
        config_.columns = columns_;
        Persist();
        Note(std::string(ColumnName(static_cast<Column>(i))) +
             (columns_[i] ? " shown" : " hidden"));
      }
      return;
  }
}

// Replaces whatever prompt is open with a fresh one, the cursor behind the prefilled text. Rule,
// include and field start at their defaults, so a caller that needs them sets them on prompt_
// after this call, not before.
void App::OpenPrompt(PromptKind kind, std::string label, std::string text) {
  Prompt p;
  p.kind = kind;
  p.label = std::move(label);
  p.text = std::move(text);
  // Taken from p.text, since `text` has been moved from by now. The cursor is a byte offset, not a
  // count of characters.
  p.cursor = p.text.size();
  prompt_ = std::move(p);
}

void App::PromptKey(const Key& key) {
  using T = Key::Type;
  // HandleKey calls this with a prompt open, so the dereference holds. p refers into prompt_
  // itself: after a reset or an assignment to prompt_ it must not be read again, so the branches
  // below copy or move out what they need first.
  Prompt& p = *prompt_;
  // Single-key questions.
  if (p.kind == PromptKind::kOverwrite || p.kind == PromptKind::kFilterField) {
    // 'n' and 'q' cancel here because these two questions take no text. Any other key that is not
    // one of the answers leaves the question open.
    if (key.type == T::kEscape || key.Is('n') || key.Is('q')) {
      prompt_.reset();
      return;
    }
    if (key.type != T::kChar) return;
    if (p.kind == PromptKind::kOverwrite) {
      if (key.Is('y')) {
        // Copied first, as the reset destroys the prompt that holds it.
        const std::string path = p.path;
        prompt_.reset();
        Save(path, true);
      }
      return;
    }
    // The letters match the ones in brackets in the label that FiltersKey gives this question.
    std::optional<Field> field;
    switch (key.ch) {
      case 't': field = Field::kText; break;
      case 'c': field = Field::kChannel; break;
      case 'p': field = Field::kPid; break;
      case 'l': field = Field::kLevel; break;
      case 'm': field = Field::kCommand; break;
      default: return;
    }
    // Starts from a copy so that include, chosen with 'a' or 'x' before the field was asked,
    // reaches the pattern question and then the new rule.
    Prompt next = p;
    next.kind = PromptKind::kFilterPattern;
    next.field = *field;
    next.label = std::string(next.include ? "include" : "exclude") + " " +
                 std::string(FieldName(*field)) +
                 (*field == Field::kPid     ? " (numbers): "
                  : *field == Field::kLevel ? " (a level, or a range as debug..info): "
                                            : " matching (PCRE2): ");
    next.text.clear();
    next.cursor = 0;
    prompt_ = std::move(next);
    return;
  }
  switch (key.type) {
    case T::kEscape:
      // A new highlight waits as a disabled rule for its colours: gone with
      // the prompt.
      if (p.kind == PromptKind::kHighlightColors && p.rule >= 0 &&
          p.rule < static_cast<int>(config_.highlights.size()) &&
          !config_.highlights[static_cast<std::size_t>(p.rule)].enabled)
        config_.highlights.erase(config_.highlights.begin() + p.rule);
      prompt_.reset();
      return;
    case T::kEnter: {
      // Moved out and prompt_ emptied before Submit runs, because Submit may open the next
      // question or put this one back. A reset after the call would wipe that.
      Prompt done = std::move(p);
      prompt_.reset();
      Submit(std::move(done));
      return;
    }
    case T::kBackspace:
      // Removes a whole character: with "aé" and the cursor at 3, PrevChar gives 1, two bytes go
      // and the cursor lands on 1. At the start of a text that is not empty nothing happens, and a
      // save prompt stays open even when empty.
      if (p.cursor > 0) {
        const std::size_t from = PrevChar(p.text, p.cursor);
        p.text.erase(from, p.cursor - from);
        p.cursor = from;
      } else if (p.text.empty() && p.kind != PromptKind::kSave) {
        prompt_.reset();  // as less does: backspace on an empty prompt leaves it
      }
      return;
    case T::kDelete:
      // The cursor stays put, as the text behind it moves up to it.
      if (p.cursor < p.text.size()) p.text.erase(p.cursor, NextCharAt(p.text, p.cursor) - p.cursor);
      return;
    case T::kLeft: p.cursor = PrevChar(p.text, p.cursor); return;
    case T::kRight: p.cursor = NextCharAt(p.text, p.cursor); return;
    case T::kHome: p.cursor = 0; return;
    case T::kEnd: p.cursor = p.text.size(); return;
    case T::kF1:
      prompt_.reset();
      overlay_ = Overlay::kHelp;
      overlay_scroll_ = 0;
      return;
    case T::kChar: break;
    default: return;
  }
  // Has to come before the test below, which drops every code under 0x20 and so would swallow this
  // one (21).
  if (key.ch == 21) {  // Ctrl-U
    p.text.clear();
    p.cursor = 0;
    return;
  }
  // Control codes, DEL, surrogates and values past the end of Unicode are dropped, so the typed
  // text stays valid UTF-8 and Utf8() gets code points it can encode.
  if (key.ch < 0x20 || key.ch == 0x7f || key.ch > 0x10FFFF ||
      (key.ch >= 0xD800 && key.ch <= 0xDFFF))
    return;
  // A backward search cannot begin with '?', so "??" asks for help.
  if (p.kind == PromptKind::kSearchBackward && p.text.empty() && key.ch == '?') {
    prompt_.reset();
    overlay_ = Overlay::kHelp;
    overlay_scroll_ = 0;
    return;
  }
  const std::string bytes = Utf8(key.ch);
  // The cursor moves by bytes, not characters: typing é puts in two bytes and moves it by 2.
  p.text.insert(p.cursor, bytes);
  p.cursor += bytes.size();
}

// Acts on a finished prompt, which PromptKey has already taken out of prompt_. A case that refuses
// the text moves p back into prompt_, so the question reopens with the text and cursor as they
// were; a case that needs one more answer opens a new prompt.
void App::Submit(Prompt p) {
  switch (p.kind) {
    case PromptKind::kSearchForward:
    case PromptKind::kSearchBackward: {
      const bool backward = p.kind == PromptKind::kSearchBackward;
      if (p.text.empty()) {  // as in less: the last pattern again
        // An empty pattern before the first search has nothing to repeat and is ignored.
        if (search_.empty()) return;
        return Search(backward, true);
      }
      // Compiled into a new object that replaces search_ once it has compiled. A pattern with a
      // mistake thus leaves the previous search in place for 'n' and 'N'.
      auto re = std::make_unique<Regex>();
      std::string error = re->Compile(p.text, false);
      if (!error.empty()) return Note("invalid regular expression: " + Safe(error), true);
      search_.clear();
      search_.push_back(std::move(re));
      search_pattern_ = p.text;
      // Remembered for 'n' and 'N'. Repeating with an empty pattern, above, goes the way asked
      // without storing it.
      search_backward_ = backward;
      return Search(backward, false);
    }
    case PromptKind::kSave: {
      if (p.text.empty()) return;
      struct stat st;
      // Success means that something stands at that name, a folder included, and the user is asked
      // first. If stat fails, for whatever reason, Save is called with false, where a 'y' to the
      // question passes true.
      if (::stat(p.text.c_str(), &st) == 0) {
        Prompt ask;
        ask.kind = PromptKind::kOverwrite;
        ask.label = Safe(p.text) + " exists: overwrite it? (y/n) ";
        // The raw name goes along for saving; the label holds its Safe() form, which is for
        // display and may differ.
        ask.path = p.text;
        prompt_ = std::move(ask);
        return;
      }
      return Save(p.text, false);
    }
    case PromptKind::kFilterPattern: {
      // What is allowed depends on the field, as the prompt's label tells: numbers for pid, a
      // level or a range for level, a regular expression otherwise. An empty result means no
      // problem.
      if (std::string problem = PatternProblem(p.field, p.text); !problem.empty()) {
        Note(Safe(problem), true);
        prompt_ = std::move(p);  // to be corrected
        return;
      }
      // A rule index inside the list means an edit, which replaces the pattern and leaves the rule
      // switched on or off as it was. Any other index means a new rule: it goes to the end,
      // enabled, and becomes the picked one.
      if (p.rule >= 0 && p.rule < static_cast<int>(config_.filters.size())) {
        config_.filters[static_cast<std::size_t>(p.rule)].pattern = p.text;
      } else {
        config_.filters.push_back({p.include, p.field, p.text, true});
        overlay_pick_ = static_cast<int>(config_.filters.size()) - 1;
      }
      return ApplyFilters();
    }
    case PromptKind::kHighlightPattern: {
      // A highlight rule has no field, so its pattern is checked as a text pattern.
      if (std::string problem = PatternProblem(Field::kText, p.text); !problem.empty()) {
        Note(Safe(problem), true);
        prompt_ = std::move(p);
        return;
      }
      if (p.rule >= 0 && p.rule < static_cast<int>(config_.highlights.size())) {
        // An edit ends here: the rule keeps its colours and its enabled flag, and the colour
        // question is not asked.
        config_.highlights[static_cast<std::size_t>(p.rule)].pattern = p.text;
        return ApplyHighlights();
      }
      // The pattern waits in the rule list as a disabled rule until it has
      // its colours.
      config_.highlights.push_back({p.text, {}, false});
      OpenPrompt(
          PromptKind::kHighlightColors,
          "colour (red, green, yellow, blue, magenta, cyan, white, black; FG/BG as white/red): ",
          "red");
      // Ties the colour answer to the rule just added, at the end of the list. It must follow
      // OpenPrompt, which starts from a fresh Prompt.
      prompt_->rule = static_cast<int>(config_.highlights.size()) - 1;
      return;
    }
    case PromptKind::kHighlightColors: {
      std::optional<Colors> colors = ParseColors(p.text);
      if (!colors) {
        Note("colours are a colour or two, as in red or white/red", true);
        prompt_ = std::move(p);
        return;
      }
      // The colours complete the waiting rule, so it is enabled in the same step and picked in the
      // overlay.
      if (p.rule >= 0 && p.rule < static_cast<int>(config_.highlights.size())) {
        HighlightRule& r = config_.highlights[static_cast<std::size_t>(p.rule)];
        r.colors = *colors;
        r.enabled = true;
        overlay_pick_ = p.rule;
      }
      return ApplyHighlights();
    }
    // PromptKey answers these two by a single key and returns before its Enter case, so they do
    // not come through here.
    case PromptKind::kOverwrite:
    case PromptKind::kFilterField: return;
  }
}

// The keys that scroll help and the record view: a line (arrows, j, k) or a
// page (PgUp, PgDn).  False for any other key.
bool App::ScrollKey(const Key& key) {
  using T = Key::Type;
  // Moving up stops at 0. Moving down has no limit here, as this function does not know how long
  // the text is.
  switch (key.type) {
    case T::kUp: overlay_scroll_ = std::max(0, overlay_scroll_ - 1); return true;
    case T::kDown: ++overlay_scroll_; return true;
    case T::kPageUp: overlay_scroll_ = std::max(0, overlay_scroll_ - ListRows()); return true;
    case T::kPageDown: overlay_scroll_ += ListRows(); return true;
    case T::kChar:
      if (key.ch == 'j') {
        ++overlay_scroll_;
        return true;
      }
      if (key.ch == 'k') {
        overlay_scroll_ = std::max(0, overlay_scroll_ - 1);
        return true;
      }
      return false;
    default: return false;
  }
}

void App::HelpKey(const Key& key) {
  // Must come first: the arrows and page keys are not characters, so the test below would take
  // them as a wish to close help.
  if (ScrollKey(key)) return;
  // Escape, Enter, F1 and the other keys that are no character close it.
  if (key.type != Key::Type::kChar || key.Is('q') || key.Is('?') || key.Is(' '))
    overlay_ = Overlay::kNone;
}

// The keys the filter and the highlight overlays share, on `rules`, which
// `apply` puts to work: moving the pick (arrows, j, k), closing the overlay
// (Escape, q or `close`), toggling (space) and removing (Delete, d) the picked
// rule, and editing it (Enter, through `edit`).  `*picked` is the picked rule,
// null when there is none.  False for any other key: the overlay's own.
template <typename Rule, typename Edit>
bool App::RuleListKey(const Key& key, std::vector<Rule>& rules, char32_t close,
                      void (App::*apply)(), Edit edit, Rule** picked) {
  using T = Key::Type;
  // The pick is brought back into range on each key, since the list may have become shorter. With
  // three rules and the last one (2) removed, the next key finds n = 2 and clamps the pick to 1;
  // with no rules it is 0 and *picked is null.
  const int n = static_cast<int>(rules.size());
  overlay_pick_ = std::clamp(overlay_pick_, 0, std::max(0, n - 1));
  *picked = n > 0 ? &rules[static_cast<std::size_t>(overlay_pick_)] : nullptr;
  const auto up = [&] { overlay_pick_ = std::max(0, overlay_pick_ - 1); };
  const auto down = [&] { overlay_pick_ = std::min(std::max(0, n - 1), overlay_pick_ + 1); };
  // After the erase the pointer would refer to the next rule or to none, so it is cleared before
  // `apply` runs.
  const auto remove = [&] {
    if (*picked == nullptr) return;
    rules.erase(rules.begin() + overlay_pick_);
    *picked = nullptr;
    (this->*apply)();
  };
  switch (key.type) {
    case T::kUp: up(); return true;
    case T::kDown: down(); return true;
    case T::kEscape: overlay_ = Overlay::kNone; return true;
    case T::kDelete: remove(); return true;
    case T::kEnter:
      if (*picked != nullptr) edit(**picked);
      return true;
    case T::kChar: break;
    // Keys that are no character count as handled, so a caller that gets false has a character in
    // key.ch to switch on.
    default: return true;
  }
  // `close` is the letter that opened the overlay, 'f' or 'h', so pressing it twice returns to the
  // list.
  if (key.ch == 'q' || key.ch == close) {
    overlay_ = Overlay::kNone;
  } else if (key.ch == ' ') {
    if (*picked != nullptr) {
      (*picked)->enabled = !(*picked)->enabled;
      (this->*apply)();
    }
  } else if (key.ch == 'd') {
    remove();
  } else if (key.ch == 'k') {
    up();
  } else if (key.ch == 'j') {
    down();
  } else {
    return false;
  }
  return true;
}

void App::FiltersKey(const Key& key) {
  // The prompt starts from the rule's present pattern. The index put in prompt_->rule makes Submit
  // change that rule instead of adding one, and the field tells it which check to apply.
  const auto edit = [this](const FilterRule& rule) {
    OpenPrompt(PromptKind::kFilterPattern,
               std::string(rule.include ? "include " : "exclude ") +
                   std::string(FieldName(rule.field)) + ": ",
               rule.pattern);
    prompt_->rule = overlay_pick_;
    prompt_->include = rule.include;
    prompt_->field = rule.field;
  };
  FilterRule* picked = nullptr;
  // The shared keys are tried first, so a letter used below must not be one that RuleListKey
  // takes: space, d, j, k, q or the closing letter.
  if (RuleListKey(key, config_.filters, 'f', &App::ApplyFilters, edit, &picked)) return;
  switch (key.ch) {
    case 'a':
    case 'x':
      OpenPrompt(PromptKind::kFilterField,
                 std::string(key.ch == 'a' ? "include" : "exclude") +
                     " by (t)ext, (c)hannel, (p)id, (l)evel or co(m)mand? ");
      prompt_->include = key.ch == 'a';
      return;
    case 'i':
      // picked still points into config_.filters, because RuleListKey leaves the list alone when
      // it returns false.
      if (picked != nullptr) {
        picked->include = !picked->include;
        ApplyFilters();
      }
      return;
    default: return;
  }
}

void App::HighlightsKey(const Key& key) {
  const auto edit = [this](const HighlightRule& rule) {
    OpenPrompt(PromptKind::kHighlightPattern, "highlight pattern (PCRE2): ", rule.pattern);
    prompt_->rule = overlay_pick_;
  };
  HighlightRule* picked = nullptr;
  if (RuleListKey(key, config_.highlights, 'h', &App::ApplyHighlights, edit, &picked)) return;
  switch (key.ch) {
    // Sets no rule index, unlike `edit` above, as there is no rule yet to change.
    case 'a': return OpenPrompt(PromptKind::kHighlightPattern, "highlight pattern (PCRE2): ");
    case 'c':
      if (picked != nullptr) {
        // Steps to the choice after the present one and from the last back to the first. Colours
        // that are not among the choices, as a pair typed by hand may be, start again at the
        // first. The list must not be empty, since front() is read.
        const std::vector<Colors>& choices = ColorChoices();
        auto it = std::find(choices.begin(), choices.end(), picked->colors);
        picked->colors =
            it == choices.end() || it + 1 == choices.end() ? choices.front() : *(it + 1);
        ApplyHighlights();
      }
      return;
    default: return;
  }
}

void App::DetailKey(const Key& key) {
  using T = Key::Type;
  if (ScrollKey(key)) return;
  switch (key.type) {
    case T::kLeft:
    case T::kRight: {  // the record before or after, among those shown
      // Right steps on if shown_[i] is the open record. If another stands there, as when the open
      // one has been filtered out, that one is taken and not skipped.
      std::size_t i = IndexOf(detail_seq_);
      if (key.type == T::kLeft && i > 0)
        --i;
      else if (key.type == T::kRight && i + 1 < shown_.size() && shown_[i] == detail_seq_)
        ++i;
      // Fails when nothing is shown or the index lies past the end; the view then stays as it is.
      // MoveTo takes the list's cursor along, so closing the view leaves it on the record last
      // read.
      if (i < shown_.size()) {
        detail_seq_ = shown_[i];
        MoveTo(i);
        overlay_scroll_ = 0;
      }
      return;
    }
    case T::kChar:
      if (key.ch == 'q') overlay_ = Overlay::kNone;
      return;
    default: overlay_ = Overlay::kNone; return;  // Escape, Enter
  }
}

}  // namespace ravelin::tools::ui
