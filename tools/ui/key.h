// A key press or mouse event as the ui's state machine (app.h) sees it, told
// apart from how the terminal library reports it (screen.h).
#ifndef RAVELIN_TOOLS_UI_KEY_H
#define RAVELIN_TOOLS_UI_KEY_H

#include <cstdint>

namespace ravelin::tools::ui {

struct Key {
  enum class Type : std::uint8_t {
    kChar,  // a character (ch), control characters included (Ctrl-C is 3)
    kUp,
    kDown,
    kLeft,
    kRight,
    kPageUp,
    kPageDown,
    kHome,
    kEnd,
    kEnter,
    kEscape,
    kBackspace,
    kDelete,
    kTab,
    kF1,
    kWheelUp,
    kWheelDown,
    kClick,  // the first button, at row y
  };
  Type type = Type::kChar;
  char32_t ch = 0;
  int y = -1;

  static Key Char(char32_t c) { return {Type::kChar, c, -1}; }
  static Key Of(Type t) { return {t, 0, -1}; }
  bool Is(char32_t c) const { return type == Type::kChar && ch == c; }
};

}  // namespace ravelin::tools::ui

#endif
