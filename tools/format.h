// Turning messages into lines: regular expressions, clock texts, counts,
// the debug prefix, JSON objects and highlights.  No input or output
// happens here.
#ifndef RAVELIN_TOOLS_FORMAT_H
#define RAVELIN_TOOLS_FORMAT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravelin::tools {

using WallClock = std::chrono::system_clock;

// A Perl-compatible regular expression (PCRE2, compiled to machine code
// where the JIT is available), matched against a message's bytes.  The
// pattern is UTF-8 and matches UTF-8 text by characters; text that is not
// well-formed UTF-8 is matched byte by byte.
class Regex {
 public:
  Regex();
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Empty on success, otherwise PCRE2's message with the offset.
  std::string Compile(const std::string& pattern, bool ignore_case);

  // Text to match, with whether it is well-formed UTF-8 told once: a text
  // matched against several expressions, or searched for match after
  // match, is not checked again each time.
  struct Subject {
    explicit Subject(std::string_view text);
    std::string_view text;
    bool utf8;
  };

  // The first match at or after `from` as [begin, end).  A match that runs
  // into PCRE2's limits (catastrophic backtracking) counts as no match.
  bool Find(const Subject& subject, std::size_t from, std::size_t* begin, std::size_t* end) const;
  bool Matches(const Subject& subject) const;
  bool Matches(std::string_view text) const { return Matches(Subject(text)); }

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Several expressions of one option, compiled with the same case rule.
using RegexList = std::vector<std::unique_ptr<Regex>>;
// Empty on success, otherwise the message for the first pattern that fails.
std::string CompileAll(const std::vector<std::string>& patterns, bool ignore_case, RegexList* out);

// "12:34:56.789" in local time.
std::string ClockText(WallClock::time_point t);
// RFC 3339 in UTC with milliseconds: 2024-05-01T12:34:56.789Z.
std::string IsoTime(WallClock::time_point t);
// printf of one double.
std::string Seconds(double s, const char* format);

// A count with the word for it: "1 line", "0 lines", "3 lines".
std::string Plural(std::uint64_t n, const char* one, const char* many);

// The items of the prefix that the debug functions put in front of a
// message ("Time: 12 Delta: 80 Pid: 4711 Tid: 4712 File: a.cpp Line: 42 "),
// any of them left out, always in that order.
struct DebugPrefix {
  std::optional<long long> time_ms, delta_us, pid, tid, line;
  std::optional<std::string> file;
  std::size_t length = 0;  // bytes of the message the prefix takes
};
// The prefix at the start of `text`, if it has one.
std::optional<DebugPrefix> ParseDebugPrefix(std::string_view text);

// Marks, for every byte of `text`, whether a match of one of `patterns`
// covers it.
std::vector<char> MatchMask(const std::string& text, const RegexList& patterns);

// The escaped text with the bytes marked in `mask` between `on` and `off`.
std::string Highlighted(const std::string& text, const std::vector<char>& mask, const char* on,
                        const char* off);

// Appends the JSON members of a debug prefix (",\"time_ms\":12" and so on).
void AppendPrefixMembers(const DebugPrefix& prefix, std::string* out);

}  // namespace ravelin::tools

#endif
