/*
 * Turns level words, digits and the opening bytes of a message into severities, and caps them. One
 * word table serves both directions: its first rows are indexed by level number, and the whole of
 * it is searched by word. For a message, the same claim test runs behind the debug prefix and then
 * behind a tag, and the first hit wins.
 */
#include "tools/level.h"

#include "tools/format.h"

namespace ravelin::tools {
namespace {

struct Word {
  std::string_view word;
  Severity severity;
};

// The names first, in the order of their levels: SeverityName takes them
// from here.  Their synonyms after them.
constexpr Word kWords[] = {
    {"emerg", Severity::kEmerg},     {"alert", Severity::kAlert},     {"crit", Severity::kCrit},
    {"err", Severity::kErr},         {"warning", Severity::kWarning}, {"notice", Severity::kNotice},
    {"info", Severity::kInfo},       {"debug", Severity::kDebug},     {"panic", Severity::kEmerg},
    {"emergency", Severity::kEmerg}, {"critical", Severity::kCrit},   {"fatal", Severity::kCrit},
    {"error", Severity::kErr},       {"warn", Severity::kWarning},    {"trace", Severity::kDebug},
};
// Also sizes the buffer in FromWord, so a longer word in the table needs a larger value here.
constexpr std::size_t kLongestWord = 9;  // "emergency"

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<Severity> FromWord(std::string_view word) {
  if (word.empty() || word.size() > kLongestWord) return std::nullopt;
  char lower[kLongestWord];
  for (std::size_t i = 0; i < word.size(); ++i) lower[i] = Lower(word[i]);
  const std::string_view folded(lower, word.size());
  for (const Word& w : kWords)
    if (folded == w.word) return w.severity;
  return std::nullopt;
}

// A claim right at `at` in `text`: "<N>" or a level word and ':'.
bool ClaimAt(std::string_view text, std::size_t at, ClaimedLevel* out) {
  std::string_view rest = text.substr(at);
  if (rest.size() >= 3 && rest[0] == '<' && rest[1] >= '0' && rest[1] <= '7' && rest[2] == '>') {
    *out = {static_cast<Severity>(rest[1] - '0'), true, at, at + 3};
    return true;
  }
  std::size_t n = 0;
  // Stops after ten letters at most, however long the message; FromWord then rejects a run of ten.
  while (n < rest.size() && n <= kLongestWord &&
         ((rest[n] >= 'a' && rest[n] <= 'z') || (rest[n] >= 'A' && rest[n] <= 'Z')))
    ++n;
  if (n == rest.size() || rest[n] != ':') return false;
  std::optional<Severity> s = FromWord(rest.substr(0, n));
  if (!s) return false;
  *out = {*s, true, at, at};
  return true;
}

}  // namespace

std::string_view SeverityName(Severity severity) {
  const int i = static_cast<int>(severity);
  return i >= 0 && i <= 7 ? kWords[i].word : std::string_view("info");
}

std::optional<Severity> ParseSeverityName(std::string_view word) {
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '7')
    return static_cast<Severity>(word[0] - '0');
  return FromWord(word);
}

ClaimedLevel ReadClaimedLevel(std::string_view text) {
  ClaimedLevel level;
  std::size_t start = 0;
  if (auto prefix = ParseDebugPrefix(text)) start = prefix->length;
  if (ClaimAt(text, start, &level)) return level;
  // Searching from `start` keeps the ": " inside "Time: 12" from passing for a tag. In "app[12]:
  // <3>disk" the tag ends at 7, so the mark is [9, 12).
  const std::size_t tag_end = text.find(": ", start);
  if (tag_end != std::string_view::npos && ClaimAt(text, tag_end + 2, &level)) return level;
  return {};
}

Severity CapSeverity(Severity claimed, Severity most) {
  // The larger number is the less urgent: emerg (0) capped at err (3) gives err, while info (6)
  // stays.
  return static_cast<int>(claimed) < static_cast<int>(most) ? most : claimed;
}

}  // namespace ravelin::tools
