/*
 * Turns the rules as the user typed them into compiled forms and judges records by them. Set
 * validates and compiles the enabled rules, leaves out those that fail and returns only the first
 * problem; Passes and Match then work on the compiled rules alone, so Set must run again after a
 * change. A record passes when no exclude rule matches it and, for each field that has include
 * rules, at least one of them does. Markers are never filtered or highlighted.
 */
#include "tools/ui/rules.h"

#include <algorithm>
#include <cstdlib>

namespace ravelin::tools::ui {
namespace {

// Both tables are indexed by enum value and searched to give one back, so their order must stay
// that of Field and Color.
constexpr std::string_view kFieldNames[] = {"text", "channel", "pid", "level", "command"};
constexpr std::string_view kColorNames[] = {"default", "black",   "red",  "green", "yellow",
                                            "blue",    "magenta", "cyan", "white"};

std::optional<Color> ColorFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kColorNames); ++i)
    if (kColorNames[i] == name) return static_cast<Color>(i);
  return std::nullopt;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view FieldName(Field field) { return kFieldNames[static_cast<std::size_t>(field)]; }

std::optional<Field> FieldFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFieldNames); ++i)
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  return std::nullopt;
}

// Without a slash the first substr takes the whole text: "red" is red on default, "white/red" is
// white on red. A missing name on either side of a slash, as in "red/", fails.
std::optional<Colors> ParseColors(std::string_view text) {
  text = Trimmed(text);
  const std::size_t slash = text.find('/');
  Colors c;
  std::optional<Color> fg = ColorFromName(Trimmed(text.substr(0, slash)));
  if (!fg) return std::nullopt;
  c.fg = *fg;
  c.bg = Color::kDefault;
  if (slash != std::string_view::npos) {
    std::optional<Color> bg = ColorFromName(Trimmed(text.substr(slash + 1)));
    if (!bg) return std::nullopt;
    c.bg = *bg;
  }
  return c;
}

std::string ColorsName(Colors colors) {
  std::string name(kColorNames[static_cast<std::size_t>(colors.fg)]);
  // A default background is left out, and ParseColors reads its absence back as default.
  if (colors.bg != Color::kDefault)
    name += "/" + std::string(kColorNames[static_cast<std::size_t>(colors.bg)]);
  return name;
}

const std::vector<Colors>& ColorChoices() {
  static const std::vector<Colors> choices = {
      {Color::kRed, Color::kDefault},     {Color::kGreen, Color::kDefault},
      {Color::kYellow, Color::kDefault},  {Color::kBlue, Color::kDefault},
      {Color::kMagenta, Color::kDefault}, {Color::kCyan, Color::kDefault},
      {Color::kWhite, Color::kRed},       {Color::kBlack, Color::kYellow},
      {Color::kWhite, Color::kBlue},      {Color::kBlack, Color::kGreen},
      {Color::kBlack, Color::kCyan},      {Color::kWhite, Color::kMagenta},
  };
  return choices;
}

std::optional<std::pair<Severity, Severity>> ParseLevelRange(std::string_view pattern) {
  pattern = Trimmed(pattern);
  const std::size_t dots = pattern.find("..");
  if (dots == std::string_view::npos) {
    std::optional<Severity> s = ParseSeverityName(pattern);
    if (!s) return std::nullopt;
    // A lone level reaches up to the most urgent one: "warning" gives emerg to warning.
    return std::make_pair(Severity::kEmerg, *s);
  }
  std::optional<Severity> a = ParseSeverityName(Trimmed(pattern.substr(0, dots)));
  std::optional<Severity> b = ParseSeverityName(Trimmed(pattern.substr(dots + 2)));
  if (!a || !b) return std::nullopt;
  // Either order is accepted: "debug..info" is swapped to info, debug, since Matches expects the
  // more urgent level first.
  if (static_cast<int>(*a) > static_cast<int>(*b)) std::swap(a, b);
  return std::make_pair(*a, *b);
}

std::optional<std::vector<long long>> ParsePidList(std::string_view pattern) {
  std::vector<long long> pids;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ',' || pattern[i] == ' ' || pattern[i] == '\t') {
      ++i;
      continue;
    }
    long long v = 0;
    std::size_t digits = 0;
    // At most 12 digits are read, which cannot overflow a long long; a thirteenth is then no
    // separator and the whole list is refused, as "12a" is.
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9' && digits < 12) {
      v = v * 10 + (pattern[i++] - '0');
      ++digits;
    }
    if (digits == 0 ||
        (i < pattern.size() && pattern[i] != ',' && pattern[i] != ' ' && pattern[i] != '\t'))
      return std::nullopt;
    pids.push_back(v);
  }
  if (pids.empty()) return std::nullopt;
  return pids;
}

std::string PatternProblem(Field field, const std::string& pattern) {
  switch (field) {
    case Field::kPid:
      return ParsePidList(pattern) ? std::string()
                                   : "a pid rule takes numbers, as in 4711 or 4711,4712";
    case Field::kLevel:
      return ParseLevelRange(pattern)
                 ? std::string()
                 : "a level rule takes a level (that level and the more urgent ones) or a range as "
                   "in "
                   "debug..info; levels: emerg, alert, crit, err, warning, notice, info, debug";
    default: {
      if (pattern.empty()) return "the expression is empty";
      // Compiled only to get the error text; FilterSet::Set compiles its own.
      Regex re;
      std::string error = re.Compile(pattern, false);
      return error.empty() ? error : "invalid regular expression: " + error;
    }
  }
}

// ---------------------------------------------------------------------------

struct FilterSet::Compiled {
  bool include;
  Field field;
  Regex re;
  std::vector<long long> pids;
  Severity most = Severity::kEmerg, least = Severity::kDebug;
};

FilterSet::FilterSet() = default;
// Compiled is complete here, as destroying the owned rules requires.
FilterSet::~FilterSet() = default;

std::string FilterSet::Set(const std::vector<FilterRule>& rules,
                           const std::vector<std::string>* channels) {
  // Only the pointer is kept, so the vector must stay alive until the next Set call or the end of
  // this object.
  channels_ = channels;
  compiled_.clear();
  std::string first_problem;
  for (const FilterRule& r : rules) {
    if (!r.enabled) continue;
    std::string problem = PatternProblem(r.field, r.pattern);
    if (problem.empty()) {
      auto c = std::make_unique<Compiled>();
      c->include = r.include;
      c->field = r.field;
      if (r.field == Field::kPid) {
        c->pids = *ParsePidList(r.pattern);
      } else if (r.field == Field::kLevel) {
        std::tie(c->most, c->least) = *ParseLevelRange(r.pattern);
      } else {
        problem = c->re.Compile(r.pattern, false);
      }
      if (problem.empty()) compiled_.push_back(std::move(c));
    }
    if (!problem.empty() && first_problem.empty())
      first_problem = std::string(r.include ? "include" : "exclude") + " " +
                      std::string(FieldName(r.field)) + " '" + r.pattern + "': " + problem;
  }
  // Include rules of one field stand together: Passes walks them in order.
  std::stable_sort(compiled_.begin(), compiled_.end(),
                   [](const auto& a, const auto& b) { return a->field < b->field; });
  return first_problem;
}

bool FilterSet::Matches(const Compiled& rule, const Record& record) const {
  switch (rule.field) {
    case Field::kText: return rule.re.Matches(record.text);
    case Field::kChannel: {
      // A channel that cannot be named matches nothing, so an include rule on channels hides the
      // record and an exclude rule leaves it.
      if (channels_ == nullptr || record.channel >= channels_->size()) return false;
      return rule.re.Matches((*channels_)[record.channel]);
    }
    // An unknown command matches no expression, not even one that accepts empty text.
    case Field::kCommand: return !record.command.empty() && rule.re.Matches(record.command);
    case Field::kPid:
      return record.pid &&
             std::find(rule.pids.begin(), rule.pids.end(), *record.pid) != rule.pids.end();
    case Field::kLevel: {
      // Records that claim no level count as info, so the rule "info" matches them and "warning"
      // does not.
      const int l = static_cast<int>(record.level);
      return l >= static_cast<int>(rule.most) && l <= static_cast<int>(rule.least);
    }
  }
  return false;
}

// With include text error, include text warn and include pid 4711, a record "warn: slow" of pid
// 4711 passes: its text group is met by the second rule, its pid group by the only one. The same
// text from pid 12 fails at the end of the pid group.
bool FilterSet::Passes(const Record& record) const {
  if (compiled_.empty() || record.IsMarker()) return true;
  // compiled_ is sorted by field: each field's includes form a group.
  std::size_t i = 0;
  while (i < compiled_.size()) {
    const Field field = compiled_[i]->field;
    bool has_include = false, included = false;
    for (; i < compiled_.size() && compiled_[i]->field == field; ++i) {
      const Compiled& rule = *compiled_[i];
      if (rule.include) {
        has_include = true;
        // Once one include has matched, the others of the group need no test, but the loop goes on
        // because an exclude rule may still reject the record.
        if (!included && Matches(rule, record)) included = true;
      } else if (Matches(rule, record)) {
        return false;
      }
    }
    if (has_include && !included) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

HighlightSet::HighlightSet() = default;
HighlightSet::~HighlightSet() = default;

std::string HighlightSet::Set(const std::vector<HighlightRule>& rules) {
  compiled_.clear();
  std::string first_problem;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].enabled) continue;
    auto c = std::make_unique<Compiled>();
    // The position in the caller's list, disabled rules counted, so that the result of Match
    // indexes that list: with rule 0 disabled, rule 1 still reports 1.
    c->index = static_cast<int>(i);
    std::string problem = rules[i].pattern.empty() ? "the expression is empty"
                                                   : c->re.Compile(rules[i].pattern, false);
    if (problem.empty())
      compiled_.push_back(std::move(c));
    else if (first_problem.empty())
      first_problem = "highlight '" + rules[i].pattern + "': " + problem;
  }
  return first_problem;
}

// The first compiled rule that matches wins, so the order of the rules is their priority; -1 means
// no highlight.
int HighlightSet::Match(const Record& record) const {
  if (record.IsMarker()) return -1;
  const Regex::Subject subject(record.text);
  for (const auto& c : compiled_)
    if (c->re.Matches(subject)) return c->index;
  return -1;
}

}  // namespace ravelin::tools::ui
