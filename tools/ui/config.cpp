/*
 * Turns the ui's settings file into a UiConfig and back, one setting to a line. ParseConfig cuts
 * the text into lines and gives each to ParseLine, which either adds to the UiConfig or returns
 * what is wrong with the line. A refused line is kept as it stands and FormatConfig writes it
 * back, so a rewrite does not lose it. LoadConfig and SaveConfig put the file access around these
 * two, and the writer's word order has to match what the parser expects.
 */
#include "tools/ui/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/escape.h"

namespace ravelin::tools::ui {
namespace {

// Both lines begin with '#', so ParseConfig skips them and the header does not pile up from one
// rewrite to the next.
constexpr char kHeader[] =
    "# ravelin ui: filters, highlights, columns and time source.  The ui rewrites this file\n"
    "# when they change; see ravelin(1) for the form of each line.\n";

// The first word of *rest, which loses it and the blank after it.
std::string_view Word(std::string_view* rest) {
  // "off include text" gives "off" and leaves "include text"; without a blank the whole text is
  // the word and nothing is left. Just one blank is dropped, so a pattern that begins with a blank
  // keeps it.
  const std::size_t space = rest->find(' ');
  std::string_view word = rest->substr(0, space);
  rest->remove_prefix(space == std::string_view::npos ? rest->size() : space + 1);
  return word;
}

// Text that could steer a terminal once shown, or that a line cannot hold.
bool Unsafe(std::string_view pattern) {
  // The cast matters where char is signed: bytes of 0x80 and up would be negative there, and every
  // non-ASCII character would count as a control code.
  for (char c : pattern)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return !IsValidUtf8(pattern);
}

// Returns an empty string when the line was taken. *c changes once the whole line has proved good,
// so a refused line leaves nothing half set. Filters and highlights add up in file order; for
// columns and time the last line wins.
std::string ParseLine(std::string_view line, UiConfig* c) {
  std::string_view rest = line;
  const std::string_view key = Word(&rest);
  if (key == "filter") {
    FilterRule r;
    std::string_view w = Word(&rest);
    if (w == "off") {
      r.enabled = false;
      w = Word(&rest);
    }
    if (w != "include" && w != "exclude") return "a filter says include or exclude";
    r.include = w == "include";
    std::optional<Field> f = FieldFromName(Word(&rest));
    if (!f) return "a filter's field is text, channel, pid, level or command";
    r.field = *f;
    // All that is left of the line, blanks included: "filter off exclude text foo bar" gives a
    // disabled exclude rule with the pattern "foo bar".
    r.pattern = std::string(rest);
    if (Unsafe(r.pattern))
      return "the pattern holds control characters or bytes that are not UTF-8";
    if (std::string problem = PatternProblem(r.field, r.pattern); !problem.empty()) return problem;
    c->filters.push_back(std::move(r));
    return {};
  }
  if (key == "highlight") {
    HighlightRule r;
    std::string_view w = Word(&rest);
    if (w == "off") {
      r.enabled = false;
      w = Word(&rest);
    }
    // The colours are a single word, so a pair is written with a slash and no blanks; what follows
    // is the pattern.
    std::optional<Colors> colors = ParseColors(w);
    if (!colors) return "a highlight's colours are a colour or two, as in red or white/red";
    r.colors = *colors;
    r.pattern = std::string(rest);
    if (Unsafe(r.pattern))
      return "the pattern holds control characters or bytes that are not UTF-8";
    if (std::string problem = PatternProblem(Field::kText, r.pattern); !problem.empty())
      return problem;
    c->highlights.push_back(std::move(r));
    return {};
  }
  if (key == "columns") {
    // Starts with every column hidden, so those not named stay hidden. An empty list is accepted
    // and shows none, which is also how FormatConfig writes that state.
    ColumnSet shown{};
    std::string_view list = rest;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::optional<Column> col = ColumnFromName(list.substr(0, comma));
      if (!col) return "unknown column '" + std::string(list.substr(0, comma)) + "'";
      shown[static_cast<std::size_t>(*col)] = true;
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    c->columns = shown;
    return {};
  }
  if (key == "time") {
    if (rest == "written")
      c->time = TimeSource::kWritten;
    else if (rest == "received")
      c->time = TimeSource::kReceived;
    else
      return "time is written or received";
    return {};
  }
  return "unknown setting '" + std::string(key) + "'";
}

}  // namespace

// A value that is unset, empty or not an absolute path is passed over, XDG_CONFIG_HOME first and
// then HOME. If neither serves the result is empty, which SaveConfig reports as an error.
std::string ConfigPath(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    return std::string(xdg_config_home) + "/ravelin/ui.conf";
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/ravelin/ui.conf";
  return {};
}

UiConfig ParseConfig(std::string_view text) {
  UiConfig c;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counts blank and comment lines too, so the number in a problem is the one an editor shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string problem = ParseLine(line, &c);
    if (!problem.empty()) {
      // The line is kept raw, to be written back unchanged, while the problem is escaped because
      // it may quote the file's text and is meant for display.
      c.kept.emplace_back(line);
      c.problems.push_back("line " + std::to_string(number) + ": " + EscapeText(problem));
    }
  }
  return c;
}

std::string FormatConfig(const UiConfig& c) {
  std::string out = kHeader;
  for (const FilterRule& r : c.filters)
    out += std::string("filter ") + (r.enabled ? "" : "off ") +
           (r.include ? "include " : "exclude ") + std::string(FieldName(r.field)) + " " +
           r.pattern + "\n";
  for (const HighlightRule& r : c.highlights)
    out += std::string("highlight ") + (r.enabled ? "" : "off ") + ColorsName(r.colors) + " " +
           r.pattern + "\n";
  // Columns and time are written if they have been set; otherwise the line is left out and the
  // setting stays unset on the next load.
  if (c.columns) {
    std::string list;
    for (std::size_t i = 0; i < kColumnCount; ++i)
      if ((*c.columns)[i])
        list += (list.empty() ? "" : ",") + std::string(ColumnName(static_cast<Column>(i)));
    out += "columns " + list + "\n";
  }
  if (c.time)
    out += std::string("time ") + (*c.time == TimeSource::kWritten ? "written" : "received") + "\n";
  // Kept lines go to the end of the file, in their old order.
  for (const std::string& line : c.kept) out += line + "\n";
  return out;
}

bool LoadConfig(const std::string& path, UiConfig* config, std::string* why) {
  *config = UiConfig();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet is not a failure: the caller gets true and the default settings. Other errors
    // return false with the reason in *why.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *why = std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // A settings file of more than a MiB is not ours.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
    text.append(buf, static_cast<std::size_t>(n));
  // Saved at once, since close may change errno; it has a meaning only if the read failed.
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    *why = std::strerror(err);
    return false;
  }
  *config = ParseConfig(text);
  return true;
}

std::string SaveConfig(const std::string& path, const UiConfig& config) {
  if (path.empty()) return "neither XDG_CONFIG_HOME nor HOME names a folder";
  // The folders up to the file's, each made when missing.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // For /a/b/ui.conf this is /a and then /a/b. The search starts at offset 1, which passes over
    // the root.
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot make " + EscapeText(dir) + ": " + std::strerror(errno);
  }
  // Written beside the target and renamed over it, so a reader finds the old file or the complete
  // new one and a failed write leaves the old one alone.
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot write " + EscapeText(temp) + ": " + std::strerror(errno);
  const std::string text = FormatConfig(config);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so `done` marks where the next call goes on; a call
    // broken off by a signal is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return "cannot write " + EscapeText(temp) + ": " + std::strerror(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a late write error, so it is checked first and the rename is not tried if it
  // fails.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return "cannot write " + EscapeText(path) + ": " + std::strerror(err);
  }
  return {};
}

}  // namespace ravelin::tools::ui
