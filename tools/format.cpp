#include "tools/format.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "tools/escape.h"

namespace ravelin::tools {

// ---------------------------------------------------------------------------
// Regular expressions

namespace {

// One compiled form of a pattern with what matching it needs.
struct Compiled {
  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ~Compiled() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(match);
    pcre2_code_free(code);
  }

  // Empty on success, otherwise PCRE2's message with the offset.
  std::string Compile(const std::string& pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                         &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      return reinterpret_cast<const char*>(message) + std::string(" at offset ") +
             std::to_string(offset);
    }
    match = pcre2_match_data_create_from_pattern(code, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (match == nullptr || context == nullptr) return "out of memory";
    // The interpreter's limits bound the work one hostile message can cost.
    pcre2_set_match_limit(context, 1000000);
    pcre2_set_depth_limit(context, 10000);
    // Without the JIT (a platform that lacks it) the interpreter does the same.
    if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0) {
      stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
      if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    return {};
  }

  bool Find(std::string_view text, std::size_t from, std::size_t* begin, std::size_t* end) const {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                         match, context);
    if (rc < 0) return false;  // no match, or a limit reached
    PCRE2_SIZE* v = pcre2_get_ovector_pointer(match);
    *begin = v[0];
    *end = v[1];
    return *begin <= *end && *end <= text.size();
  }
};

}  // namespace

struct Regex::State {
  Compiled utf;    // for text that is well-formed UTF-8
  Compiled bytes;  // for any other text; empty when the pattern needs UTF
};

Regex::Regex() : s_(std::make_unique<State>()) {}
Regex::~Regex() = default;

std::string Regex::Compile(const std::string& pattern, bool ignore_case) {
  const std::uint32_t caseless = ignore_case ? PCRE2_CASELESS : 0;
  std::string error = s_->utf.Compile(pattern, PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | caseless);
  if (!error.empty()) return error;
  // Messages are bytes from any process.  Text with bytes that are not
  // UTF-8 is matched byte by byte, so that such a byte is one more
  // character for '.' instead of a wall that no match crosses.  A pattern
  // that only makes sense as UTF-8 (\x{100}) keeps the UTF form, under
  // which invalid sequences match nothing.
  (void)s_->bytes.Compile(pattern, caseless);  // leaves no code when it fails
  return {};
}

Regex::Subject::Subject(std::string_view t) : text(t), utf8(IsValidUtf8(t)) {}

bool Regex::Find(const Subject& subject, std::size_t from, std::size_t* begin,
                 std::size_t* end) const {
  if (s_->utf.code == nullptr || from > subject.text.size()) return false;
  const Compiled& c = s_->bytes.code != nullptr && !subject.utf8 ? s_->bytes : s_->utf;
  return c.Find(subject.text, from, begin, end);
}

bool Regex::Matches(const Subject& subject) const {
  std::size_t b, e;
  return Find(subject, 0, &b, &e);
}

std::string CompileAll(const std::vector<std::string>& patterns, bool ignore_case, RegexList* out) {
  for (const std::string& p : patterns) {
    auto re = std::make_unique<Regex>();
    std::string error = re->Compile(p, ignore_case);
    if (!error.empty()) return "invalid regular expression '" + EscapeText(p) + "': " + error;
    out->push_back(std::move(re));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Clock texts

namespace {

// The whole seconds of `t`, and in *ms the milliseconds past them.
std::time_t WholeSeconds(WallClock::time_point t, int* ms) {
  const auto since_epoch = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  *ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count());
  return static_cast<std::time_t>(secs.count());
}

}  // namespace

std::string ClockText(WallClock::time_point t) {
  int ms;
  const std::time_t secs = WholeSeconds(t, &ms);
  struct tm local;
  ::localtime_r(&secs, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                ms);
  return buf;
}

std::string IsoTime(WallClock::time_point t) {
  int ms;
  const std::time_t secs = WholeSeconds(t, &ms);
  struct tm utc;
  ::gmtime_r(&secs, &utc);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  return buf;
}

std::string Seconds(double s, const char* format) {
  char buf[48];
  std::snprintf(buf, sizeof buf, format, s);
  return buf;
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---------------------------------------------------------------------------
// The debug prefix

namespace {

bool StartsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// "<label><decimal> " at the start of *text, as "%d " prints it.
bool ConsumeNumberItem(std::string_view* text, std::string_view label, std::size_t* used,
                       std::optional<long long>* value) {
  if (!StartsWith(*text, label)) return false;
  std::size_t i = label.size();
  bool negative = i < text->size() && (*text)[i] == '-';
  if (negative) ++i;
  std::size_t digits = i;
  long long v = 0;
  while (i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9' && i - digits < 12)
    v = v * 10 + ((*text)[i++] - '0');
  if (i == digits || i >= text->size() || (*text)[i] != ' ') return false;
  *value = negative ? -v : v;
  *used += i + 1;
  text->remove_prefix(i + 1);
  return true;
}

}  // namespace

std::optional<DebugPrefix> ParseDebugPrefix(std::string_view text) {
  DebugPrefix p;
  bool any = false;
  if (StartsWith(text, "Time: ")) {
    if (!ConsumeNumberItem(&text, "Time: ", &p.length, &p.time_ms) ||
        !ConsumeNumberItem(&text, "Delta: ", &p.length, &p.delta_us))
      return std::nullopt;
    any = true;
  }
  if (StartsWith(text, "Pid: ")) {
    if (!ConsumeNumberItem(&text, "Pid: ", &p.length, &p.pid)) return std::nullopt;
    any = true;
  }
  if (StartsWith(text, "Tid: ")) {
    if (!ConsumeNumberItem(&text, "Tid: ", &p.length, &p.tid)) return std::nullopt;
    any = true;
  }
  if (StartsWith(text, "File: ")) {
    // The base name may hold spaces: with a Line item behind it, it ends at
    // " Line: "; alone, at the first space.
    std::string_view rest = text.substr(6);
    std::size_t end = rest.find(" Line: ");
    std::size_t space = rest.find(' ');
    if (end == std::string_view::npos) end = space;
    if (end == std::string_view::npos) return std::nullopt;
    p.file = std::string(rest.substr(0, end));
    p.length += 6 + end + 1;
    text.remove_prefix(6 + end + 1);
    any = true;
  }
  if (StartsWith(text, "Line: ")) {
    if (!ConsumeNumberItem(&text, "Line: ", &p.length, &p.line)) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return p;
}

void AppendPrefixMembers(const DebugPrefix& p, std::string* out) {
  auto number = [&](const char* key, const std::optional<long long>& v) {
    if (v) *out += std::string(",\"") + key + "\":" + std::to_string(*v);
  };
  number("time_ms", p.time_ms);
  number("delta_us", p.delta_us);
  number("pid", p.pid);
  number("tid", p.tid);
  if (p.file) {
    *out += ",\"file\":\"";
    AppendJsonString(*p.file, out);
    *out += "\"";
  }
  number("line", p.line);
}

// ---------------------------------------------------------------------------
// Highlights

std::vector<char> MatchMask(const std::string& text, const RegexList& patterns) {
  std::vector<char> marked(text.size(), 0);
  const Regex::Subject subject(text);
  for (const auto& re : patterns) {
    std::size_t from = 0, b, e;
    while (from <= text.size() && re->Find(subject, from, &b, &e)) {
      for (std::size_t i = b; i < e; ++i) marked[i] = 1;
      from = e > b ? e : e + 1;  // step over empty matches
    }
  }
  return marked;
}

std::string Highlighted(const std::string& text, const std::vector<char>& mask, const char* on,
                        const char* off) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && mask[j] == mask[i]) ++j;
    if (mask[i]) out += on;
    AppendEscaped(std::string_view(text).substr(i, j - i), &out);
    if (mask[i]) out += off;
    i = j;
  }
  return out;
}

}  // namespace ravelin::tools
