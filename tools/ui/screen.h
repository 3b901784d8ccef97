// The terminal, through ncurses: takes it over, paints frames (frame.h) on
// it, reads keys and mouse events from it, follows its size, and gives it
// back as it was.
//
// Only the ui's main thread calls it.  Start() puts the terminal into the
// ui's modes (raw input, no echo, keypad and mouse reports, the alternate
// screen), Stop() undoes them; the destructor stops too, so that every exit
// that unwinds restores the terminal.  What no unwinding reaches (a crash)
// the terminal guard (terminal_guard.h) restores with the bytes Undo()
// gives.  Colour is used only when asked for and the terminal has it; without
// it, roles and highlights show as bold, underline and reverse.
#ifndef RAVELIN_TOOLS_UI_SCREEN_H
#define RAVELIN_TOOLS_UI_SCREEN_H

#include <termios.h>

#include <string>
#include <vector>

#include "tools/ui/frame.h"
#include "tools/ui/key.h"
#include "tools/ui/rules.h"

namespace ravelin::tools::ui {

class Screen {
 public:
  Screen() = default;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen() { Stop(); }

  // Why the terminal on standard input and output cannot hold the ui (not a
  // terminal, TERM unset or unknown, a terminal that cannot move its
  // cursor such as TERM=dumb); empty when it can.
  static std::string Unusable();

  // Empty on success, else why not.
  std::string Start(bool color);
  void Stop();
  bool started() const { return started_; }

  // The terminal's modes before Start, and the bytes that undo the ui's.
  const struct termios& saved_modes() const { return saved_; }
  std::string Undo() const;

  // After SIGWINCH: the terminal's new size.
  void Resize();
  // Ctrl-Z: gives the terminal back, stops the process, takes it again.
  void Suspend();

  int width() const;
  int height() const;

  // repaint: draw everything anew, not only what changed.
  void Paint(const Frame& frame, const std::vector<HighlightRule>& highlights, bool repaint);

  // The next key or mouse event, without waiting; false when there is none.
  bool ReadKey(Key* key);

 private:
  int Attributes(const Style& style) const;
  void SetHighlights(const std::vector<HighlightRule>& highlights);

  bool started_ = false;
  bool color_ = false;
  struct termios saved_ {};
  bool have_saved_ = false;
  std::vector<HighlightRule> highlights_;  // those the colour pairs are set for
  void* screen_ = nullptr;                 // ncurses' SCREEN
};

}  // namespace ravelin::tools::ui

#endif
