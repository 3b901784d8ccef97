// ravelin ui: an interactive viewer of channels in the terminal.
//
// It takes the listener role on each channel itself and keeps what arrives
// in a bounded scrollback in memory (scrollback.h), shows it as a live list
// (app.h) on the terminal (screen.h), and gives the terminal back on every
// way out (terminal_guard.h for those that do not unwind).
#ifndef RAVELIN_TOOLS_UI_UI_H
#define RAVELIN_TOOLS_UI_UI_H

#include <cstddef>
#include <string>
#include <vector>

namespace ravelin::tools {

struct UiOptions {
  std::vector<std::string> channels;  // at least one
  std::size_t scrollback = 100000;    // records held at most
};

// The process's exit status (common.h).
int RunUi(const UiOptions& options);

}  // namespace ravelin::tools

#endif
