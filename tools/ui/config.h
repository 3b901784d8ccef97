// The ui's settings file, $XDG_CONFIG_HOME/ravelin/ui.conf (or
// ~/.config/ravelin/ui.conf): the filters and highlights, and the columns
// and time source once the user has changed them, so that the next ui
// starts as the last one ended.  The ui rewrites the file whenever a rule
// changes; lines it does not understand are kept as they are.
//
// One setting per line, '#' starts a comment line:
//   filter include text error|warn        (filter [off] include|exclude FIELD PATTERN)
//   filter off exclude channel ^noise$
//   highlight red timeout                  (highlight [off] COLOURS PATTERN)
//   highlight white/red \bpanic\b
//   columns time,pid,command,level,message
//   time written                           (or received)
// The pattern is the rest of the line after one blank, as it is: no
// quoting, since an expression needs its backslashes.
#ifndef RAVELIN_TOOLS_UI_CONFIG_H
#define RAVELIN_TOOLS_UI_CONFIG_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ui/columns.h"
#include "tools/ui/rules.h"

namespace ravelin::tools::ui {

enum class TimeSource : std::uint8_t {
  kWritten,   // the Time item of the record's debug prefix where it has one, else received
  kReceived,  // the wall clock when the ui received the record
};

struct UiConfig {
  std::vector<FilterRule> filters;
  std::vector<HighlightRule> highlights;
  std::optional<ColumnSet> columns;
  std::optional<TimeSource> time;
  std::vector<std::string> kept;      // lines not understood, written back as they were
  std::vector<std::string> problems;  // "line 3: ...", one per line not understood
  bool operator==(const UiConfig& o) const {
    return filters == o.filters && highlights == o.highlights && columns == o.columns &&
           time == o.time && kept == o.kept;
  }
};

// The file's path from the environment's XDG_CONFIG_HOME and HOME (either
// may be null); a relative XDG_CONFIG_HOME is ignored, as the XDG base
// directory rules say.  Empty when neither gives an absolute folder.
std::string ConfigPath(const char* xdg_config_home, const char* home);

UiConfig ParseConfig(std::string_view text);
std::string FormatConfig(const UiConfig& config);

// Reads the file; a file that does not exist is an empty configuration.
// False, with the reason in *why, when it cannot be read.
bool LoadConfig(const std::string& path, UiConfig* config, std::string* why);
// Writes the file whole (a new file renamed over the old one), making its
// folders as needed (mode 0700).  Empty on success, else why not.
std::string SaveConfig(const std::string& path, const UiConfig& config);

}  // namespace ravelin::tools::ui

#endif
