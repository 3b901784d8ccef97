/*
 * Maps frames to ncurses output and ncurses input to Key values. Start loads the terminal
 * description and sets the modes; before it succeeds and after Stop, painting, reading, resizing
 * and suspending return at once and the size is 0 by 0. Paint runs every visible piece's style
 * through Attributes, which picks a colour pair by role or by highlight rule, after SetHighlights
 * has brought the rules' pairs up to date. Unusable loads and frees a description of its own, so
 * it can be asked before Start.
 */
#include "tools/ui/screen.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <curses.h>
#include <term.h>
// term.h names every capability as a macro; these two are words of ours.
#undef lines
#undef columns

namespace ravelin::tools::ui {
namespace {

// Colour pairs: one per role that has a colour, then one per highlight rule.
enum Pair : short {
  // Pair 0 is the terminal's default pair in curses, so the roles begin at 1.
  kPairError = 1,
  kPairMarker,
  kPairCrit,
  kPairErr,
  kPairWarn,
  kPairNotice,
  kPairStatus,
  kPairTitle,
  // Highlight rule i uses pair 16 + i, so rule 2 has pair 18. The role pairs above must stay below
  // 16.
  kFirstHighlightPair = 16,
};

// Longest a lone Escape is waited on for the rest of a key's sequence: a
// key answer stays well within 50 ms.
constexpr int kEscapeDelayMs = 25;

// The result -1 stands for the terminal's own colour, which init_pair takes only once
// use_default_colors has been called.
short CursesColor(Color c) {
  switch (c) {
    case Color::kBlack: return COLOR_BLACK;
    case Color::kRed: return COLOR_RED;
    case Color::kGreen: return COLOR_GREEN;
    case Color::kYellow: return COLOR_YELLOW;
    case Color::kBlue: return COLOR_BLUE;
    case Color::kMagenta: return COLOR_MAGENTA;
    case Color::kCyan: return COLOR_CYAN;
    case Color::kWhite: return COLOR_WHITE;
    case Color::kDefault: return -1;
  }
  return -1;
}

// A terminfo string without its padding ("$<5>"), or empty.
std::string Capability(const char* name) {
  char* value = tigetstr(const_cast<char*>(name));
  // tigetstr answers null for a string the terminal lacks and -1 for a name that is no string
  // capability; both become empty.
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
  std::string out;
  for (const char* p = value; *p != '\0'; ++p) {
    // Padding is meant for tputs; written as plain bytes it would appear on the screen. The loop's
    // ++p then steps past the '>', so "ab$<5>c" gives "abc". A "$<" that is never closed is kept
    // as it is.
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    out.push_back(*p);
  }
  return out;
}

}  // namespace

std::string Screen::Unusable() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
    return "standard input and output are not a terminal";
  const char* term = std::getenv("TERM");
  if (term == nullptr || term[0] == '\0') return "TERM is not set";
  int error = 0;
  // Given a place for the error, setupterm returns on failure instead of printing a message and
  // ending the process.
  if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
    if (error == 0) return "the terminal (TERM=" + std::string(term) + ") cannot move its cursor";
    return "the terminal TERM=" + std::string(term) + " is not known here (no terminfo entry)";
  }
  // Both strings must be read before del_curterm frees the description they come from.
  const bool can = !Capability("cup").empty() && !Capability("clear").empty();
  del_curterm(cur_term);
  if (!can) return "the terminal (TERM=" + std::string(term) + ") cannot move its cursor";
  return {};
}

std::string Screen::Start(bool color) {
  // Must come before newterm, since the calls below change these modes. If it fails, Stop leaves
  // out its own tcsetattr.
  have_saved_ = ::tcgetattr(STDOUT_FILENO, &saved_) == 0;
  // Unlike initscr, newterm reports failure by returning null rather than exiting.
  SCREEN* s = newterm(nullptr, stdout, stdin);
  if (s == nullptr) return "the terminal cannot be set up";
  screen_ = s;
  set_term(s);
  started_ = true;
  // In raw mode Ctrl-C and Ctrl-Z arrive as characters to read, not as signals.
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  // Makes wget_wch return ERR when no input waits, which ReadKey turns into false.
  nodelay(stdscr, TRUE);
  set_escdelay(kEscapeDelayMs);
  curs_set(0);
  // With no click interval a press is reported at once, not held back to see whether a release
  // makes it a click.
  mouseinterval(0);
  // Buttons 4 and 5 are the wheel, up and down.
  mousemask(BUTTON1_PRESSED | BUTTON4_PRESSED | BUTTON5_PRESSED, nullptr);
  color_ = color && has_colors();
  if (color_) {
    start_color();
    // Needed before the pairs below, which use -1 as their background.
    use_default_colors();
    init_pair(kPairError, COLOR_RED, -1);
    init_pair(kPairMarker, COLOR_YELLOW, -1);
    init_pair(kPairCrit, COLOR_MAGENTA, -1);
    init_pair(kPairErr, COLOR_RED, -1);
    init_pair(kPairWarn, COLOR_YELLOW, -1);
    init_pair(kPairNotice, COLOR_CYAN, -1);
    init_pair(kPairStatus, COLOR_BLACK, COLOR_CYAN);
    init_pair(kPairTitle, COLOR_CYAN, -1);
  }
  return {};
}

std::string Screen::Undo() const {
  // Mouse reports off in every form xterm and its followers know.
  std::string undo = Capability("rmkx");
  undo += "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1015l";
  // Drops colours and attributes, shows the cursor and leaves the alternate screen. A capability
  // the terminal lacks adds nothing.
  undo += Capability("sgr0") + Capability("cnorm") + Capability("rmcup");
  return undo;
}

void Screen::Stop() {
  if (!started_) return;
  // Cleared first, so that the destructor does nothing after an explicit Stop.
  started_ = false;
  mousemask(0, nullptr);
  endwin();
  delscreen(static_cast<SCREEN*>(screen_));
  screen_ = nullptr;
  if (have_saved_) ::tcsetattr(STDOUT_FILENO, TCSANOW, &saved_);
  std::fflush(stdout);
}

void Screen::Resize() {
  if (!started_) return;
  struct winsize ws {};
  // A size of zero rows or columns is ignored, and the last known size stays.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
    resizeterm(ws.ws_row, ws.ws_col);
}

void Screen::Suspend() {
  if (!started_) return;
  // Remembers the ui's modes for reset_prog_mode, before endwin gives the terminal back.
  def_prog_mode();
  endwin();
  ::kill(::getpid(), SIGSTOP);
  // Continued: the terminal is ours again, maybe of another size.
  reset_prog_mode();
  Resize();
  // Other programs may have written on the screen meanwhile, so the next refresh must not trust
  // what ncurses believes is there.
  clearok(curscr, TRUE);
}

int Screen::width() const { return started_ ? COLS : 0; }
int Screen::height() const { return started_ ? LINES : 0; }

void Screen::SetHighlights(const std::vector<HighlightRule>& highlights) {
  // Paint calls this for each frame; unchanged rules keep their pairs.
  if (highlights == highlights_) return;
  highlights_ = highlights;
  if (!color_) return;
  // Disabled rules take a pair too, so a pair follows from the rule's place in the list. With 64
  // pairs, rules 0 to 47 get one, and Attributes shows later ones in bold.
  for (std::size_t i = 0;
       i < highlights.size() && kFirstHighlightPair + static_cast<int>(i) < COLOR_PAIRS; ++i)
    init_pair(static_cast<short>(kFirstHighlightPair + i), CursesColor(highlights[i].colors.fg),
              CursesColor(highlights[i].colors.bg));
}

int Screen::Attributes(const Style& style) const {
  int a = A_NORMAL;
  // A highlight replaces the look of the role rather than adding to it.
  if (style.highlight >= 0) {
    const int pair = kFirstHighlightPair + style.highlight;
    if (color_ && pair < COLOR_PAIRS)
      a |= static_cast<int>(COLOR_PAIR(pair));
    else
      a |= A_BOLD;
  } else {
    switch (style.role) {
      case Role::kHeader: a |= A_BOLD | A_UNDERLINE; break;
      case Role::kStatus:
        a |= color_ ? static_cast<int>(COLOR_PAIR(kPairStatus)) : A_REVERSE;
        break;
      case Role::kError:
        a |= A_BOLD | (color_ ? static_cast<int>(COLOR_PAIR(kPairError)) : 0);
        break;
      case Role::kMarker:
        a |= A_BOLD | (color_ ? static_cast<int>(COLOR_PAIR(kPairMarker)) : 0);
        break;
      case Role::kTime: a |= A_DIM; break;
      case Role::kLevelCrit:
        a |= A_BOLD | (color_ ? static_cast<int>(COLOR_PAIR(kPairCrit)) : 0);
        break;
      case Role::kLevelErr: a |= color_ ? static_cast<int>(COLOR_PAIR(kPairErr)) : A_BOLD; break;
      case Role::kLevelWarn: a |= color_ ? static_cast<int>(COLOR_PAIR(kPairWarn)) : A_BOLD; break;
      case Role::kLevelNotice: a |= color_ ? static_cast<int>(COLOR_PAIR(kPairNotice)) : 0; break;
      case Role::kLevelDebug: a |= A_DIM; break;
      case Role::kTitle:
        a |= A_BOLD | (color_ ? static_cast<int>(COLOR_PAIR(kPairTitle)) : 0);
        break;
      case Role::kHint:
      case Role::kNormal: break;
    }
  }
  if (style.selected) a |= A_REVERSE;
  // A selected row is already reversed, and standout often looks the same, so a match there is
  // underlined instead.
  if (style.match) a |= style.selected ? A_UNDERLINE : A_STANDOUT;
  return a;
}

void Screen::Paint(const Frame& frame, const std::vector<HighlightRule>& highlights, bool repaint) {
  if (!started_) return;
  SetHighlights(highlights);
  // Blanks only the copy in memory; doupdate then sends just the cells that differ, where clear()
  // would force a full redraw.
  erase();
  const int rows = std::min(LINES, static_cast<int>(frame.lines.size()));
  for (int y = 0; y < rows; ++y) {
    for (const Piece& p : frame.lines[static_cast<std::size_t>(y)].pieces) {
      if (p.x >= COLS) continue;
      attrset(static_cast<attr_t>(Attributes(p.style)));
      mvaddnstr(y, p.x, p.text.c_str(), static_cast<int>(p.text.size()));
    }
  }
  attrset(A_NORMAL);
  if (frame.cursor_x >= 0 && frame.cursor_y >= 0 && frame.cursor_y < LINES) {
    // Comes after the pieces, since drawing them moves the cursor too. A cursor at x 80 on 80
    // columns is held at 79.
    move(frame.cursor_y, std::min(frame.cursor_x, COLS - 1));
    curs_set(1);
  } else {
    curs_set(0);
  }
  if (repaint) clearok(curscr, TRUE);
  wnoutrefresh(stdscr);
  doupdate();
}

// Events the ui has no use for are skipped by calling itself again, so false means that the input
// is drained, not that an unknown key was read.
bool Screen::ReadKey(Key* key) {
  if (!started_) return false;
  wint_t ch = 0;
  const int rc = wget_wch(stdscr, &ch);
  if (rc == ERR) return false;
  using T = Key::Type;
  // Key codes and characters share numbers: 258 is KEY_DOWN here but the letter U+0102 below, so
  // rc has to choose the switch.
  if (rc == KEY_CODE_YES) {
    switch (ch) {
      case KEY_UP: *key = Key::Of(T::kUp); return true;
      case KEY_DOWN: *key = Key::Of(T::kDown); return true;
      case KEY_LEFT: *key = Key::Of(T::kLeft); return true;
      case KEY_RIGHT: *key = Key::Of(T::kRight); return true;
      case KEY_PPAGE: *key = Key::Of(T::kPageUp); return true;
      case KEY_NPAGE: *key = Key::Of(T::kPageDown); return true;
      case KEY_HOME:
      case KEY_FIND:
      case KEY_A1: *key = Key::Of(T::kHome); return true;
      case KEY_END:
      case KEY_SELECT:
      case KEY_C1: *key = Key::Of(T::kEnd); return true;
      case KEY_ENTER: *key = Key::Of(T::kEnter); return true;
      case KEY_BACKSPACE: *key = Key::Of(T::kBackspace); return true;
      case KEY_DC: *key = Key::Of(T::kDelete); return true;
      case KEY_F(1): *key = Key::Of(T::kF1); return true;
      case KEY_MOUSE: {
        MEVENT ev;
        if (getmouse(&ev) != OK) return ReadKey(key);
        if (ev.bstate & BUTTON4_PRESSED)
          *key = Key::Of(T::kWheelUp);
        else if (ev.bstate & BUTTON5_PRESSED)
          *key = Key::Of(T::kWheelDown);
        else if (ev.bstate & BUTTON1_PRESSED)
          *key = {T::kClick, 0, ev.y};
        else
          return ReadKey(key);
        return true;
      }
      default: return ReadKey(key);  // a key the ui has no use for (KEY_RESIZE among them)
    }
  }
  switch (ch) {
    case '\r':
    case '\n': *key = Key::Of(T::kEnter); return true;
    // ncurses has by now waited for the rest of a sequence and matched none.
    case 27: *key = Key::Of(T::kEscape); return true;
    // Terminals differ in which of the two Backspace sends.
    case 127:
    case 8: *key = Key::Of(T::kBackspace); return true;
    case '\t': *key = Key::Of(T::kTab); return true;
    // Control characters without a case above come through here as well, such as 3 for Ctrl-C.
    default: *key = Key::Char(static_cast<char32_t>(ch)); return true;
  }
}

}  // namespace ravelin::tools::ui
