// The rules a user edits while the ui runs: filters, which decide what the
// list shows, and highlights, which colour the lines they match.
//
// A filter includes or excludes records by one field: the text (the whole
// record, debug prefix and all, as `ravelin view --grep` matches it), the
// channel name or the command, each by a PCRE2 expression; the pid, by a
// list of numbers; the level, by a name (that level and the more urgent
// ones, as journalctl -p reads it) or a range "debug..info".  A record
// that claims no level counts as info.  A record is shown when, for every
// field that has include rules, it matches at least one of them, and it
// matches no exclude rule; markers of lost records are always shown.
//
// A highlight is an expression and a colour: the first rule that matches a
// record's text colours its line.
// Rules are plain values; the sets compile them once.
#ifndef RAVELIN_TOOLS_UI_RULES_H
#define RAVELIN_TOOLS_UI_RULES_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/format.h"
#include "tools/level.h"
#include "tools/ui/record.h"

namespace ravelin::tools::ui {

enum class Field : std::uint8_t { kText, kChannel, kPid, kLevel, kCommand };
inline constexpr Field kFields[] = {Field::kText, Field::kChannel, Field::kPid, Field::kLevel,
                                    Field::kCommand};
// "text", "channel", "pid", "level", "command".
std::string_view FieldName(Field field);
std::optional<Field> FieldFromName(std::string_view name);

struct FilterRule {
  bool include = true;  // false: exclude
  Field field = Field::kText;
  std::string pattern;
  bool enabled = true;
  bool operator==(const FilterRule&) const = default;
};

// The eight colours of a terminal, and none (the terminal's own).
enum class Color : std::uint8_t {
  kDefault,
  kBlack,
  kRed,
  kGreen,
  kYellow,
  kBlue,
  kMagenta,
  kCyan,
  kWhite
};
struct Colors {
  Color fg = Color::kRed, bg = Color::kDefault;
  bool operator==(const Colors&) const = default;
};
// "red", or a foreground and a background as "white/red"; "default" for
// the terminal's own.
std::optional<Colors> ParseColors(std::string_view text);
std::string ColorsName(Colors colors);
// The colours a user can pick from, in the order 'c' cycles through them.
const std::vector<Colors>& ColorChoices();

struct HighlightRule {
  std::string pattern;
  Colors colors;
  bool enabled = true;
  bool operator==(const HighlightRule&) const = default;
};

// Why `pattern` cannot stand in a rule on `field`: empty when it can.
std::string PatternProblem(Field field, const std::string& pattern);

// The levels a level pattern takes in: [most urgent, least urgent].
std::optional<std::pair<Severity, Severity>> ParseLevelRange(std::string_view pattern);
// The pids of a pid pattern: numbers separated by commas or blanks.
std::optional<std::vector<long long>> ParsePidList(std::string_view pattern);

class FilterSet {
 public:
  FilterSet();
  ~FilterSet();
  FilterSet(const FilterSet&) = delete;
  FilterSet& operator=(const FilterSet&) = delete;

  // Compiles the enabled rules; a rule whose pattern is not usable is left
  // out, and the first such problem returned (empty when none).
  // channels: the ui's channel names, by index.
  std::string Set(const std::vector<FilterRule>& rules, const std::vector<std::string>* channels);
  // Whether `record` is shown.
  bool Passes(const Record& record) const;
  // Whether any rule is in force.
  bool active() const { return !compiled_.empty(); }

 private:
  struct Compiled;
  bool Matches(const Compiled& rule, const Record& record) const;
  std::vector<std::unique_ptr<Compiled>> compiled_;
  const std::vector<std::string>* channels_ = nullptr;
};

class HighlightSet {
 public:
  HighlightSet();
  ~HighlightSet();
  HighlightSet(const HighlightSet&) = delete;
  HighlightSet& operator=(const HighlightSet&) = delete;

  // As FilterSet::Set.  The index a match reports is the rule's place in
  // `rules`, disabled ones counted.
  std::string Set(const std::vector<HighlightRule>& rules);
  // The first enabled rule that matches the record's text, or -1.
  int Match(const Record& record) const;

 private:
  struct Compiled {
    int index;
    Regex re;
  };
  std::vector<std::unique_ptr<Compiled>> compiled_;
};

}  // namespace ravelin::tools::ui

#endif
