// ravelin ui: an interactive viewer of channels in the terminal.
//
// When a running collector holds every channel, it reads the collector's
// store (store_source.h); else it takes the listener role on each channel
// itself (live_source.h).  Either way it keeps the records in a bounded
// scrollback in memory (scrollback.h), shows them as a live list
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
