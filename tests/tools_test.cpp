// The ravelin command, run as a real program in child processes: on pipes,
// on a pseudo-terminal, against a real syslog daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "ravelin/version.h"
#include "support/private_shm.h"
#include "support/test_support.h"
#include "tools/escape.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ravelin::test::UniqueName;
using ravelin::test::WaitChild;
using ravelin::test::WaitUntil;
using ravelin::test::Watchdog;
namespace tools = ravelin::tools;

// Expands to two initializers, so a table row that starts with AT fills the first two members of a
// Case, which must therefore be file and line in that order. SCOPED_TRACE prints them, and a
// failure inside a loop over cases then names the row it came from.
#define AT __FILE__, __LINE__

// ===========================================================================
// Matching lines against a shape: "%d" one or more digits (captured), "%w"
// one or more letters (captured), "%9" exactly one digit, "%_" any number of
// spaces, "%*" anything; every other character stands for itself.

bool LikeAt(std::string_view t, std::string_view p, std::vector<std::string>* caps) {
  // A used-up shape matches only when the text is used up too, so a match covers the whole text
  // and not just a prefix. That is why shapes for lines with variable endings finish in "%*".
  if (p.empty()) return t.empty();
  // A literal costs one character of both sides and one level of recursion. A single '%' at the
  // very end of a shape has no kind after it and also lands here, standing for itself.
  if (p[0] != '%' || p.size() < 2) return !t.empty() && t[0] == p[0] && LikeAt(t.substr(1), p.substr(1), caps);
  const char kind = p[1];
  auto fits = [kind](char c) {
    switch (kind) {
      case 'd': case '9': return c >= '0' && c <= '9';
      case 'w': return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      case '_': return c == ' ';
      default: return true;
    }
  };
  // The longest run of characters that this kind accepts. It is only an upper bound: the loop
  // below gives characters back when the rest of the shape needs them.
  std::size_t most = 0;
  while (most < t.size() && fits(t[most])) ++most;
  if (kind == '9') most = std::min<std::size_t>(most, 1);
  const std::size_t least = kind == '_' || kind == '*' ? 0 : 1;
  // Greedy with backtracking: tries the longest run first, then shorter ones down to least. The
  // test compares n before lowering it, hence the start at most + 1. With most 2 and least 1 it
  // tries 2 and 1; with most 0 and least 1 it tries nothing and the match fails; with both 0 it
  // tries the empty run once.
  for (std::size_t n = most + 1; n-- > least;) {
    std::size_t mark = caps->size();
    if (kind == 'd' || kind == 'w') caps->emplace_back(t.substr(0, n));
    if (LikeAt(t.substr(n), p.substr(2), caps)) return true;
    // Drops the capture of this attempt together with those that deeper calls added. A failing
    // call therefore leaves caps as it found it, and the captures of a successful match are in the
    // order of the shape, without remains of abandoned attempts.
    caps->resize(mark);
  }
  return false;
}

// Matches the whole text and hands out the captured pieces in shape order. Earlier contents of
// caps are discarded, and after a failed match it is empty, so read it only after a true result.
// Without caps the captures go to a local vector, because LikeAt always needs one.
bool Like(std::string_view text, std::string_view shape, std::vector<std::string>* caps = nullptr) {
  std::vector<std::string> ignored;
  if (caps == nullptr) caps = &ignored;
  caps->clear();
  return LikeAt(text, shape, caps);
}

TEST(Shape, Matching) {
  std::vector<std::string> caps;
  EXPECT_TRUE(Like("Pid: 12 Tid: 345 first", "Pid: %d Tid: %d %w", &caps));
  EXPECT_EQ(caps, (std::vector<std::string>{"12", "345", "first"}));
  EXPECT_TRUE(Like("  1.250 x", "%_%d.%9%9%9 x"));
  EXPECT_FALSE(Like("1.25 x", "%_%d.%9%9%9 x"));
  // "%*" first takes the whole text and gives back until " 5 " fits. The space before the 5 in the
  // shape is what rejects "15" in the next check: there the character before the 5 is a 1. The
  // checks on rows of the list command rely on this.
  EXPECT_TRUE(Like("name   5        0  -   live", "%* 5 %_0 %_- %_live"));
  EXPECT_FALSE(Like("name  15        0  -   live", "%* 5 %_0 %_- %_live"));
}

// ===========================================================================
// A tiny JSON reader: one object of strings, numbers and booleans per line.

class JsonLine {
 public:
  // False when `text` is not one such object.
  bool Parse(const std::string& text) {
    // Keeps a copy of the text and resets cursor and fields, so one object can parse several lines
    // in turn. After a false result, fields_ may still hold the members read before the error.
    s_ = text;
    i_ = 0;
    fields_.clear();
    Space();
    if (!Eat('{')) return false;
    Space();
    // An empty object is accepted, with nothing but blanks after it. The comma operator skips
    // those blanks first and then yields the comparison as the return value.
    if (Eat('}')) return Space(), i_ == s_.size();
    for (;;) {
      Space();
      std::string key, value;
      if (!String(&key)) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      // Strings are stored decoded and other values as their literal text, all in the same map.
      // The number 5 and the string "5" both read back as 5, so a test that compares with Get does
      // not tell the two apart.
      if (Peek() == '"') {
        if (!String(&value)) return false;
      } else if (!Scalar(&value)) {
        return false;
      }
      if (!fields_.emplace(key, value).second) return false;  // duplicate key
      Space();
      if (Eat('}')) break;
      // After a comma the loop demands another quoted key, so a trailing comma as in {"a":1,} is
      // rejected.
      if (!Eat(',')) return false;
    }
    Space();
    return i_ == s_.size();
  }
  bool Has(const std::string& key) const { return fields_.count(key) != 0; }
  // An absent key gives a visible word instead of an exception, so a failed comparison prints
  // "<missing>" next to what was expected. Use Has to check for absence.
  std::string Get(const std::string& key) const {
    auto it = fields_.find(key);
    return it == fields_.end() ? "<missing>" : it->second;
  }

 private:
  // Returns NUL at the end of the text, so Eat and Parse can look ahead without a bounds check of
  // their own.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Takes everything up to a comma, a closing brace, a space or the end, then checks the piece as
  // a whole. strchr also finds the terminator of its list, so a NUL byte ends the piece as well.
  // Nested objects and arrays fail here, since "[1]" is neither a keyword nor a number.
  bool Scalar(std::string* out) {
    std::size_t start = i_;
    while (i_ < s_.size() && std::strchr(",} ", s_[i_]) == nullptr) ++i_;
    *out = s_.substr(start, i_ - start);
    return *out == "true" || *out == "false" || *out == "null" || Number(*out);
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
  static bool Number(std::string_view v) {
    std::size_t i = 0;
    // Moves i past a run of digits and returns its length; each part of the number below calls it
    // in turn and judges that length.
    auto digits = [&] {
      std::size_t start = i;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
      return i - start;
    };
    if (i < v.size() && v[i] == '-') ++i;
    std::size_t first = i;
    std::size_t n = digits();
    // The integer part needs a digit, and a zero may only stand alone: "0" and "-0" pass, "01" has
    // n == 2 with a leading zero and fails, and "-" has n == 0 and fails.
    if (n == 0 || (n > 1 && v[first] == '0')) return false;
    // The comma operator steps over the dot before counting, so "1." fails for want of a digit
    // after it, while "1.0" goes on to the exponent.
    if (i < v.size() && v[i] == '.' && (++i, digits() == 0)) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
      ++i;
      if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == v.size();
  }
  static void PutUtf8(char32_t cp, std::string* out) {
    // Chooses the sequence length by the size of the code point, then puts the high bits in the
    // lead byte and six bits in each following one. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the
    // low six bits are 0x29. Surrogates are dealt with in String before this is called.
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool Hex4(char32_t* v) {
    // The cursor never passes the end of the text, so the subtraction cannot wrap. Four digits are
    // read, most significant first: "00e9" gives 0xE9. A bad digit returns false with the cursor
    // already moved, which does no harm because the whole parse then fails.
    if (s_.size() - i_ < 4) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<char32_t>(d);
    }
    return true;
  }
  // Reads a quoted string and appends its decoded form to out, so the caller passes an empty one.
  // Bytes from 0x20 up are copied as they are: UTF-8 goes through without validation. A missing
  // closing quote or an unknown escape gives false.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // raw control characters are not JSON
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          char32_t v;
          if (!Hex4(&v)) return false;
          if (v >= 0xD800 && v <= 0xDBFF) {
            char32_t low;
            if (!Eat('\\') || !Eat('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            return false;
          }
          PutUtf8(v, out);
          break;
        }
        default: return false;
      }
    }
  }

  std::string s_;
  // The cursor shared by the parsing methods: each starts where the one before it stopped. It is
  // never moved back, so a failed attempt ends the parse instead of being retried in another way.
  std::size_t i_ = 0;
  std::map<std::string, std::string> fields_;
};

// ===========================================================================
// Running the command

const char* const kCli = RAVELIN_CLI_PATH;
const char* const kDemo = RAVELIN_DEMO_PATH;

struct Result {
  // RunOnTerminal also leaves this at -1 when no pseudo-terminal could be set up.
  int status = -1;  // exit status, 128 + signal, or -1 when it ran past its limit
  std::string out, err;
};

// A newline at the end of the text adds no empty last line, and a last line without its newline
// still counts: "one\nthree" and "one\nthree\n" both give two lines. Compare the text itself where
// the final newline matters. Empty lines in between are kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A child running the command with pipes on its standard streams.
class Tool {
 public:
  // env: extra "NAME=value" entries; "NAME" alone removes the variable.
  explicit Tool(std::vector<std::string> args, const std::vector<std::string>& env = {},
                const char* program = kCli) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps this process's pipe ends out of the program, and out of others started
    // while this Tool lives. A child that still held the write end of its own input would never
    // see that input end. The copies dup2 makes on 0, 1 and 2 do not carry the flag and survive
    // the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      std::abort();
    std::vector<std::string> environment = Environment(env);
    args.insert(args.begin(), program);
    // The arrays are built before the fork, so the child makes nothing but system calls between
    // fork and exec. They point into the strings of args and environment, which must not be
    // changed or moved from here on. The null entries end the lists for execve.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(program, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // What remains open here is the other side of each pipe. The child's ends were closed just
    // above because a write end left open in this process would keep the reads from ever reporting
    // the end of the output.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // The object owns a process and up to three descriptors; a copy would signal and close them a
  // second time. The helpers that return a viewer therefore hand it out in a unique_ptr.
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  ~Tool() {
    // Finish sets pid_ to -1, so this applies only to a child nobody has waited for, for instance
    // after an ASSERT left the test early.
    if (pid_ > 0) {
      // A clean stop, so that the tool removes what it was the last to hold;
      // WaitChild kills it if it does not end.
      ::kill(pid_, SIGTERM);
      WaitChild(pid_, 10s);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  // Builds the child's environment from this process's own, applying the changes in order. Static,
  // because RunOnTerminal needs it without a Tool.
  static std::vector<std::string> Environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
      // Without an '=' the find gives npos and the name is the whole entry. Matching on the name
      // plus '=' keeps longer names with the same beginning. "NO_COLOR" thus only removes the
      // variable, while "NO_COLOR=1" removes the old value and then adds the new one, leaving no
      // duplicate.
      std::string name = change.substr(0, change.find('='));
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }),
                env.end());
      if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
  }

  pid_t pid() const { return pid_; }
  int out_fd() const { return out_; }

  // Writes `data` to the child's standard input; a child that stops
  // reading early ends the writing, not the test.
  void Input(const std::string& data) {
    ::signal(SIGPIPE, SIG_IGN);
    const char* p = data.data();
    std::size_t left = data.size();
    // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
    // stopped. With SIGPIPE ignored, writing to a child that has gone returns an error and ends
    // the loop. The child's output is not read meanwhile, so this is for commands that print
    // little while they still have input to take.
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void CloseInput() {
    ::close(in_);
    // The -1 marks the descriptor as closed for Finish and the destructor, which would otherwise
    // close a number that may by then belong to something else.
    in_ = -1;
  }
  void CloseOutput() {
    ::close(out_);
    // Finish still works after this: it sees -1, skips standard output and reads only the error
    // stream.
    out_ = -1;
  }

  // Reads standard output until `done` holds for what was read, the output
  // ends, or `limit` passes.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The text gathers in out_text_ over all calls, so done is given everything since the start,
    // not just the latest piece, and is asked before anything is read. A test that waits for one
    // more line has to look for that line's own text.
    while (!done(out_text_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the remaining time decides.
      // Without the poll, the read could block beyond the limit.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return done(out_text_);
      out_text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes standard input, reads both outputs to their end and waits for the
  // exit; kills the child when it runs past `limit`.
  Result Finish(std::chrono::milliseconds limit = 30s) {
    // The end of input must come before the waiting: a command that reads its standard input until
    // it ends would otherwise not exit, and both sides would wait until the limit.
    if (in_ >= 0) CloseInput();
    Result r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string err;
    // Both outputs are served in one loop. Reading one to its end before the other could hang,
    // with the child blocked on a full pipe nobody is emptying. The loop ends when both streams
    // have ended or the time is up.
    while (out_ >= 0 || err_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // A stream that has ended has descriptor -1 here; poll skips negative descriptors and
      // reports nothing for them, so the array can keep its two fixed places.
      struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        // Any event leads to a read, not only POLLIN: when the writer has gone, poll may report a
        // hang-up alone, and the read that returns 0 is what closes the stream.
        if (p[k].revents == 0) continue;
        int& fd = k == 0 ? out_ : err_;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fd);
          fd = -1;
        } else {
          (k == 0 ? out_text_ : err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never less than one millisecond, even when the reading used up the whole limit, so that a
    // child that has already exited can still be collected with its real status.
    r.status = WaitChild(pid_, std::max(left, std::chrono::milliseconds(1)));
    pid_ = -1;
    // Includes what ReadUntil had already taken, so the result holds the complete standard output
    // from the start.
    r.out = out_text_;
    r.err = err;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  // Shared by ReadUntil and Finish. The error stream has no such buffer: it is read only in
  // Finish, so a child that writes much there before that would have to wait.
  std::string out_text_;
};

// Runs one command from start to exit and returns its outcome. With no input given, Finish closes
// the pipe at once and the command sees an empty standard input.
Result RunTool(const std::vector<std::string>& args, const std::string& input = "",
           const std::vector<std::string>& env = {}) {
  Tool t(args, env);
  if (!input.empty()) t.Input(input);
  return t.Finish();
}

// Looks the name up in a fresh listing and copies its entry to out, which stays untouched when
// there is none. The callback is a lambda without captures, as a plain function pointer requires,
// so the name and the result travel through the context pointer.
bool FindChannel(const std::string& name, ravelin::ChannelInfo* out) {
  struct Ctx {
    const std::string* name;
    ravelin::ChannelInfo* out;
    bool found;
  } ctx{&name, out, false};
  ravelin::ListChannels(
      [](const ravelin::ChannelInfo& info, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (info.name == *c->name) {
          *c->out = info;
          c->found = true;
        }
      },
      &ctx);
  return ctx.found;
}

// Until a viewer's listener is attached to `name` and has raised the flag.
bool WaitAttached(const std::string& name) {
  return WaitUntil([&] {
    ravelin::ChannelInfo info;
    return FindChannel(name, &info) && info.listener_alive && info.reader_flag;
  });
}

// A viewer on `channel` with the given options, stopped by --count and,
// whatever happens, by a generous --duration.
std::unique_ptr<Tool> StartViewer(const std::string& channel, std::vector<std::string> options,
                                  const std::vector<std::string>& env = {}) {
  // The viewer must be attached before a test sends, since the tests count on it to receive each
  // message. The given options come after the fixed ones. The attachment is checked with EXPECT,
  // because ASSERT cannot be used in a function that returns a value; after a failure the test
  // goes on with the viewer it got.
  std::vector<std::string> args = {"view", channel, "--duration", "60"};
  args.insert(args.end(), options.begin(), options.end());
  auto viewer = std::make_unique<Tool>(args, env);
  EXPECT_TRUE(WaitAttached(channel)) << "the viewer did not attach to " << channel;
  return viewer;
}

// ===========================================================================
// view and send

TEST(Cli, ViewerReceivesWhatSendSendsInOrder) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-order");
  std::vector<std::string> expected = {"first argument", "second argument", "third"};
  std::string lines;
  for (int i = 0; i < 300; ++i) {
    expected.push_back("line " + std::to_string(i) + " of standard input");
    lines += expected.back() + "\n";
    // Adds three blank lines, after i = 0, 100 and 200. They are absent from expected, so 303
    // messages remain. Were a blank line sent as a message, the viewer would reach its count too
    // early and the last lines would be missing.
    if (i % 100 == 0) lines += "\n";  // empty lines are no messages
  }
  auto viewer = StartViewer(channel, {"--count", std::to_string(expected.size())});
  Result args = RunTool({"send", "--channel", channel, expected[0], expected[1], expected[2]});
  EXPECT_EQ(args.status, 0) << args.err;
  // Sent only after the first command has exited, so the three arguments must come before the
  // lines of standard input in the viewer's output.
  Result in = RunTool({"send", "--channel", channel}, lines);
  EXPECT_EQ(in.status, 0) << in.err;
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(SplitLines(shown.out), expected);
}

TEST(Cli, JsonLinesParseAndCarryTheExactText) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-json");
  const std::vector<std::string> texts = {
      "plain",  "with \"quotes\" and \\ backslash", "tab\tand \x1b[31mred\x1b[0m",
      "caf\xc3\xa9 \xf0\x9f\x98\x80", "not utf-8 \xff\xfe here",
      "Time: 1520 Delta: 87 Pid: 4711 Tid: 4713 File: my parser.cpp Line: 42 parsed 12 items",
  };
  // The count must equal the number of texts above; with fewer messages than that the viewer would
  // run on instead of ending. The elapsed time is asked for in addition to the absolute one, and
  // both are checked as separate members below.
  auto viewer = StartViewer(channel, {"-o", "json", "--time", "elapsed", "--count", "6"});
  std::vector<std::string> args = {"send", "--channel", channel};
  args.insert(args.end(), texts.begin(), texts.end());
  Result sent = RunTool(args);
  EXPECT_EQ(sent.status, 0) << sent.err;
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::vector<std::string> lines = SplitLines(shown.out);
  ASSERT_EQ(lines.size(), texts.size()) << shown.out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    JsonLine j;
    ASSERT_TRUE(j.Parse(lines[i]));
    EXPECT_TRUE(Like(j.Get("time"), "%9%9%9%9-%9%9-%9%9T%9%9:%9%9:%9%9.%9%9%9Z")) << j.Get("time");
    EXPECT_EQ(j.Get("channel"), channel);
    EXPECT_GE(std::stod(j.Get("elapsed")), 0.0);
    // Text that is valid UTF-8 must come back unchanged and without a hex member. In the one
    // invalid text the bytes FF and FE each become U+FFFD, which loses them, so the hex member is
    // what still carries the exact bytes.
    if (tools::IsValidUtf8(texts[i])) {
      EXPECT_EQ(j.Get("text"), texts[i]);
      EXPECT_FALSE(j.Has("hex"));
    } else {
      EXPECT_EQ(j.Get("text"), "not utf-8 \xef\xbf\xbd\xef\xbf\xbd here");
      EXPECT_EQ(j.Get("hex"), tools::HexString(texts[i]));
    }
    // The debug prefix, when there is one, as members of its own; the text
    // stays whole.
    const bool prefixed = texts[i].rfind("Time: ", 0) == 0;
    EXPECT_EQ(j.Has("pid"), prefixed);
    if (prefixed) {
      EXPECT_EQ(j.Get("time_ms"), "1520");
      EXPECT_EQ(j.Get("delta_us"), "87");
      EXPECT_EQ(j.Get("pid"), "4711");
      EXPECT_EQ(j.Get("tid"), "4713");
      EXPECT_EQ(j.Get("file"), "my parser.cpp");
      EXPECT_EQ(j.Get("line"), "42");
    }
    EXPECT_FALSE(j.Has("lost"));
  }
}

TEST(Cli, FiltersAndHighlight) {
  Watchdog dog(120s);
  struct Case {
    const char* file;
    int line;
    std::vector<std::string> options;
    std::vector<std::string> sent;
    std::vector<std::string> shown;
  };
  // Each row gives options, messages sent and lines expected, and its count equals the number of
  // expected lines, so the viewer ends by itself. In the first row "rotten apple" passes the grep
  // but falls to the exclude, and "a cherry" fails because ^cherry is anchored, which leaves
  // three. In the second, "d first" is there to show that \d means a digit.
  const std::vector<Case> cases = {
      {AT,
       {"--grep", "apple|pear", "--grep", "^cherry", "--exclude", "rotten", "--count", "3"},
       {"apple pie", "rotten apple", "banana", "a cherry", "pear", "rotten pear", "cherry tart"},
       {"apple pie", "pear", "cherry tart"}},
      // Perl syntax, short options, and -i for every expression.
      {AT, {"-g", "^\\d", "-i", "--exclude", "SKIP", "-n", "2"}, {"d first", "1 one", "2 skip", "3 three"},
       {"1 one", "3 three"}},
      {AT, {"--highlight", "X", "-i", "--color", "always", "-n", "1"}, {"axb"}, {"a\x1b[1;31mx\x1b[0mb"}},
      // Filters see the bytes that were sent, not their escaped form.
      {AT, {"--grep", "\x1b", "--count", "1"}, {"no escape", "an \x1b escape"}, {"an \\x1b escape"}},
      {AT, {"--highlight", "b+", "--color", "always", "--count", "2"}, {"abbbc", "none"},
       {"a\x1b[1;31mbbb\x1b[0mc", "none"}},
      {AT, {"--highlight", "b+", "--color", "never", "--count", "1"}, {"abbbc"}, {"abbbc"}},
      // Colour for a pipe only when asked for: auto gives none.
      {AT, {"--highlight", "b+", "--count", "1"}, {"abbbc"}, {"abbbc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    // A new channel for each row, so nothing held over from one case can count towards the next.
    const std::string channel = UniqueName("cli-filter");
    auto viewer = StartViewer(channel, c.options);
    std::vector<std::string> args = {"send", "--channel", channel};
    args.insert(args.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(RunTool(args).status, 0);
    Result shown = viewer->Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(SplitLines(shown.out), c.shown);
  }
}

TEST(Cli, TimeColumns) {
  Watchdog dog(120s);
  struct Case {
    const char* file;
    int line;
    const char* mode;
    const char* pattern;
  };
  // Clock time has fixed two-digit fields; elapsed and delta are seconds with three decimals
  // behind optional padding, and delta has a plus sign in front of that padding. With none, the
  // line is the message alone.
  const std::vector<Case> cases = {
      {AT, "clock", "%9%9:%9%9:%9%9.%9%9%9 one"},
      {AT, "elapsed", "%_%d.%9%9%9 one"},
      {AT, "delta", "+%_%d.%9%9%9 one"},
      {AT, "none", "one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    const std::string channel = UniqueName("cli-time");
    auto viewer = StartViewer(channel, {"--time", c.mode, "--count", "1"});
    EXPECT_EQ(RunTool({"send", "--channel", channel, "one"}).status, 0);
    Result shown = viewer->Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::vector<std::string> lines = SplitLines(shown.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Like(lines[0], c.pattern)) << lines[0];
  }
}

TEST(Cli, RawBlocksAndRawSend) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-raw");
  {
    auto viewer = StartViewer(channel, {"--raw", "--json", "--count", "1"});
    // The s suffix keeps the NUL bytes, which a plain C string would end at. With --raw the block
    // arrives as it is: a, NUL, b, NUL, NUL, c and newline are the 7 bytes checked below, and
    // nothing is added to them.
    Result sent = RunTool({"send", "--raw", "--channel", channel}, "a\0b\0\0c\n"s);
    EXPECT_EQ(sent.status, 0) << sent.err;
    Result shown = viewer->Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    JsonLine j;
    ASSERT_TRUE(j.Parse(SplitLines(shown.out).at(0))) << shown.out;
    EXPECT_EQ(j.Get("hex"), "610062000063" "0a");
    EXPECT_EQ(j.Get("length"), "7");
  }
  {
    auto viewer = StartViewer(channel, {"--raw", "--count", "1"});
    // Sent without --raw, so the three bytes H, i and ESC get a terminating NUL. That makes the 4
    // bytes of the expected dump, where ESC and NUL appear as dots in the text column.
    EXPECT_EQ(RunTool({"send", "--channel", channel, "Hi\x1b"}).status, 0);
    Result shown = viewer->Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "-- 4 bytes\n"
              "00000000  48 69 1b 00                                       |Hi..|\n");
  }
}

TEST(Cli, OutputFileGetsEveryShownLineWithoutColour) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-output");
  std::string path_template = testing::TempDir() + "ravelin-tools-test-XXXXXX";
  // mkstemp replaces the X's in place, so this pointer and path_template both hold the real file
  // name afterwards.
  char* path = path_template.data();
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text put there beforehand: it must still be at the front at the end, which shows that --output
  // appends instead of truncating.
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  ::close(fd);
  auto viewer = StartViewer(channel, {"--output", path, "--highlight", "o", "--color", "always",
                                      "--exclude", "skip", "--count", "2"});
  EXPECT_EQ(RunTool({"send", "--channel", channel, "one", "skip me", "two\x1b"}).status, 0);
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  // Standard output has the colour codes around each "o", since always was asked for, while the
  // file below has none. The escape byte of the message is written as \x1b in both. The excluded
  // message appears in neither and does not count towards the two.
  EXPECT_EQ(shown.out, "\x1b[1;31mo\x1b[0mne\ntw\x1b[1;31mo\x1b[0m\\x1b\n");
  std::string copy;
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char buf[256];
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  ::unlink(path);
  EXPECT_EQ(std::string(buf, n), "before\none\ntwo\\x1b\n");
}

// ===========================================================================
// Terminals

// Runs the command on a new pseudo-terminal, as a user at a terminal would,
// and returns everything the terminal received.
Result RunOnTerminal(const std::vector<std::string>& tool_args, const std::vector<std::string>& env,
                     const std::function<void()>& while_running) {
  Result r;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Returns with status -1 when the pseudo-terminal cannot be set up; while_running is not called
  // then.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
  std::string slave_name = ::ptsname(master);
  std::vector<std::string> args = tool_args;
  args.insert(args.begin(), kCli);
  std::vector<std::string> environment = Tool::Environment(env);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  // setsid frees the child from the test's own terminal and makes it a session leader, which is
  // the condition for the terminal opened next to become its controlling one. The steps must keep
  // this order.
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) ::_exit(126);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execve(kCli, argv.data(), envp.data());
    ::_exit(127);
  }
  // Runs in this process before anything is read from the terminal, so the command's output waits
  // in the terminal's buffer until it returns. That suits the short outputs here; a long one could
  // fill the buffer and block the command.
  while_running();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) break;
    // Waits in slices of 100 ms, so an exit is noticed even if the terminal stays silent and
    // reports no end.
    if (::poll(&p, 1, 100) <= 0) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Marks the child as collected, so the wait after the loop is skipped; its process number
        // may already belong to another process.
        pid = -1;
        // Whatever is still buffered in the terminal.
        char buf[4096];
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        // The child has exited, so what it wrote is complete, but some may still be unread. The
        // descriptor was made non-blocking just above, so this loop stops when the buffer is empty
        // instead of waiting for more.
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
        break;
      }
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: every holder of the terminal's other side is gone
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  // Reached with a child still to collect when the terminal ended first or the 30 seconds passed.
  // The remaining time is raised to at least 1 ms.
  if (pid > 0) r.status = WaitChild(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::max(deadline - std::chrono::steady_clock::now(),
                                                      std::chrono::steady_clock::duration(1ms))));
  ::close(master);
  return r;
}

TEST(Cli, EscapeSequencesReachATerminalEscaped) {
  Watchdog dog(120s);
  // The literal is split after \x9b because a hex escape takes as many hex digits as follow:
  // joined, it would swallow the 3 and the 1 of "31m".
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\rfake\xc2\x9b" "31m\xe2\x80\xae\xff end";
  const std::string escaped = "\\x1b]0;owned\\x07\\x1b[2J\\rfake\\xc2\\x9b31m\\xe2\\x80\\xae\\xff end";
  struct Case {
    const char* file;
    int line;
    std::vector<std::string> env;
    bool colour;  // our own highlight codes expected
  };
  // The bare NO_COLOR removes a variable the test run may have inherited, so the first row gets
  // colour and the dumb terminal loses it for its own reason. No --color option is given: the
  // viewer has to decide from the terminal and these variables.
  const std::vector<Case> cases = {
      {AT, {"TERM=xterm", "NO_COLOR"}, true},
      {AT, {"TERM=xterm", "NO_COLOR=1"}, false},
      {AT, {"TERM=dumb", "NO_COLOR"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    const std::string channel = UniqueName("cli-tty");
    Result r = RunOnTerminal({"view", channel, "--count", "1", "--duration", "60", "--highlight", "end"},
                             c.env, [&] {
                               // A failed ASSERT leaves only this lambda, not the test; the viewer
                               // then runs until its duration and the checks that follow report
                               // the rest.
                               ASSERT_TRUE(WaitAttached(channel));
                               EXPECT_EQ(RunTool({"send", "--channel", channel, hostile}).status, 0);
                             });
    EXPECT_EQ(r.status, 0) << r.out;
    std::string expected = escaped;
    // The highlighted word is the last three characters of the escaped text, so those are
    // exchanged for the same word inside the colour codes.
    if (c.colour) expected.replace(expected.size() - 3, 3, "\x1b[1;31mend\x1b[0m");
    EXPECT_NE(r.out.find(expected + "\r\n"), std::string::npos) << tools::EscapeText(r.out);
    // Nothing of the message reached the terminal raw: no BEL, no CR of its
    // own, no C1 CSI, no override; ESC only in our colour codes.
    std::string rest = r.out;
    // The expected sequences are taken out first. The terminal turns each newline into \r\n, so
    // only after removing those pairs does a remaining \r have to come from the message.
    for (const char* ours : {"\x1b[1;31m", "\x1b[0m", "\r\n"})
      for (std::size_t at; (at = rest.find(ours)) != std::string::npos;) rest.erase(at, std::strlen(ours));
    for (const char* raw : {"\x1b", "\x07", "\r", "\xc2\x9b", "\xe2\x80\xae", "\xff"})
      EXPECT_EQ(rest.find(raw), std::string::npos) << tools::EscapeText(raw);
  }
}

TEST(Cli, SeveralChannelsOnATerminalWithInvisibleCharactersEscaped) {
  Watchdog dog(120s);
  const std::string a = UniqueName("cli-tty-a");
  const std::string b = UniqueName("cli-tty-bb");
  Result r = RunOnTerminal({"view", a, "-c", b, "-n", "2", "--duration", "60", "--color", "always",
                            "-i", "--highlight", "PLAIN"},
                           {"TERM=xterm"}, [&] {
                             ASSERT_TRUE(WaitAttached(a));
                             ASSERT_TRUE(WaitAttached(b));
                             // Zero-width space, right-to-left mark, byte order mark.
                             EXPECT_EQ(RunTool({"send", "-c", a, "x\xe2\x80\x8by\xe2\x80\x8f\xef\xbb\xbf"}).status, 0);
                             // Waits until the viewer has taken the first message from its channel
                             // before the second is sent to the other one. Messages on different
                             // channels have no order of their own, and the check below expects
                             // them in this sequence.
                             ASSERT_TRUE(WaitUntil([&] {
                               ravelin::ChannelInfo info;
                               return FindChannel(a, &info) && info.bytes_held == 0;
                             }));
                             EXPECT_EQ(RunTool({"send", "-c", b, "plain"}).status, 0);
                           });
  EXPECT_EQ(r.status, 0) << tools::EscapeText(r.out);
  // The channel column is as wide as the longest name, so the shorter name gets the difference in
  // spaces. The subtraction is unsigned and needs b to be at least as long as a, which is why b is
  // made from the longer word.
  const std::string pad(b.size() - a.size(), ' ');
  EXPECT_NE(r.out.find(a + pad + " x\\xe2\\x80\\x8by\\xe2\\x80\\x8f\\xef\\xbb\\xbf\r\n" + b +
                       " \x1b[1;31mplain\x1b[0m\r\n"),
            std::string::npos)
      << tools::EscapeText(r.out);
  for (const char* raw : {"\xe2\x80\x8b", "\xe2\x80\x8f", "\xef\xbb\xbf"})
    EXPECT_EQ(r.out.find(raw), std::string::npos) << tools::EscapeText(raw);
}

TEST(Cli, DumpEscapesOnATerminalAndIsExactOnAPipe) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-dump");
  CTraceObject holder(channel.c_str());  // keeps the channel between the commands
  ASSERT_EQ(RunTool({"send", "--channel", channel, "ab\x1b[2J"}).status, 0);

  Result piped = RunTool({"dump", channel});
  EXPECT_EQ(piped.status, 0) << piped.err;
  // The six bytes a, b, ESC, [, 2 and J plus the terminating NUL make 7. The same seven appear
  // below as raw characters and as the fourteen hex digits.
  EXPECT_NE(piped.out.find("CSharedMemory::m_pSharedMemoryHeader->m_lSize 7 \n"), std::string::npos);
  EXPECT_NE(piped.out.find("char data follows\nab\x1b[2J"s + '\0' + "\n"), std::string::npos);
  EXPECT_NE(piped.out.find("hex data follows\n61621b5b324a00\n\n"), std::string::npos);

  // The first dump left the contents in place, so the second one shows the same bytes. On a
  // terminal the ESC and the NUL must be spelled out, and the output may contain no ESC at all.
  Result shown = RunOnTerminal({"dump", channel}, {"TERM=xterm"}, [] {});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("char data follows\r\nab\\x1b[2J\\x00\r\n"), std::string::npos)
      << tools::EscapeText(shown.out);
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);

  Result cleared = RunTool({"clear", channel});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  Result after = RunTool({"dump", channel});
  EXPECT_NE(after.out.find("m_lSize 0 \n"), std::string::npos) << after.out;
}

// ===========================================================================
// Ending

TEST(Cli, StopSignalsExitZeroAndClearTheReaderFlag) {
  Watchdog dog(120s);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string channel = UniqueName("cli-signal");
    CTraceObject writer(channel.c_str());  // the channel outlives the viewer
    auto viewer = StartViewer(channel, {});
    ASSERT_EQ(::kill(viewer->pid(), signal), 0);
    Result r = viewer->Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ravelin::ChannelInfo info;
    // The lookup succeeds only because writer still holds the channel; the flags left by the ended
    // viewer can then be inspected.
    ASSERT_TRUE(FindChannel(channel, &info));
    EXPECT_FALSE(info.listener_alive);
    // A raised flag would make every writer that fills the channel pause.
    EXPECT_FALSE(info.reader_flag);
    // And a new viewer is welcome at once.
    auto next = StartViewer(channel, {"--count", "1"});
    EXPECT_EQ(RunTool({"send", "--channel", channel, "again"}).status, 0);
    EXPECT_EQ(next->Finish().out, "again\n");
  }
}

TEST(Cli, AViewerWhoseReaderLeavesEnds) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-head");
  // As `ravelin view | head -1`: the reader takes one line and goes away;
  // nothing more arrives, and the viewer still ends, quietly.
  auto viewer = StartViewer(channel, {});
  EXPECT_EQ(RunTool({"send", "--channel", channel, "only", "lines"}).status, 0);
  EXPECT_TRUE(viewer->ReadUntil([](const std::string& s) { return s.find('\n') != std::string::npos; }, 20s));
  viewer->CloseOutput();
  // The limit is well below the viewer's 60 seconds. A viewer that did not notice the closed pipe
  // would still be running, be killed, and fail the status check, so status 0 means it ended by
  // itself.
  Result r = viewer->Finish(20s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  // The same through a shell pipeline; the viewer would run for a minute.
  Tool shell({"-c", std::string(kCli) + " view " + channel + " --duration 60 | head -1"}, {}, "/bin/sh");
  ASSERT_TRUE(WaitAttached(channel));
  EXPECT_EQ(RunTool({"send", "--channel", channel, "first", "second"}).status, 0);
  Result piped = shell.Finish(40s);
  // The shell reports the status of head, the last command of the pipeline. What the check shows
  // is that the pipeline ended within 40 seconds, since the shell waits for the viewer too.
  EXPECT_EQ(piped.status, 0) << "the pipeline did not end";
  EXPECT_EQ(piped.out, "first\n");
}

// ===========================================================================
// Errors

TEST(Cli, HelpAndVersion) {
  Result version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find(RAVELIN_VERSION_STRING), std::string::npos) << version.out;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"view", "--help"}, {"send", "--help"}, {"dump", "--help"},
           {"clear", "--help"}, {"list", "--help"}, {"run", "--help"}}) {
    SCOPED_TRACE(args[0]);
    Result help = RunTool(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
  }
  EXPECT_NE(RunTool({"view", "--help"}).out.find("--highlight"), std::string::npos);
  // The footer names every exit status.
  const std::string footer = RunTool({"--help"}).out;
  // Each fragment joins a status number with the first words of its explanation, so a changed
  // number or a reworded entry in the help text shows up here.
  for (const char* code : {"0 success", "1 a channel", "64 usage", "69 a channel", "73 the --output",
                           "74 reading input", "127 it is not found"})
    EXPECT_NE(footer.find(code), std::string::npos) << code << "\n" << footer;
}

TEST(Cli, UsageErrorsExit64) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-usage");
  // Longer than a channel name may be. The rows that use it must complain about the length, not
  // report that no process holds such a channel, which is what the search for this string below
  // separates.
  const std::string too_long(300, 'n');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"view", "--bogus"},
      {"view", channel, "--count", "0"},
      {"view", channel, "-n", "many"},
      {"view", channel, "--duration", "-1"},
      {"view", channel, "--time", "weekly"},
      {"view", channel, "--color", "sometimes"},
      {"view", channel, "-o", "xml"},
      {"view", channel, "--json", "-o", "json"},
      {"view", channel, "--raw", "--grep", "x"},
      {"view", channel, "-g", "(unclosed"},
      {"view", channel, "--syslog=nosuch"},
      {"view", channel, "--syslog="},
      {"view", ""},
      {"view", "-c", ""},
      {"send", "--raw", "--channel", channel, "text"},
      {"send", "--raw", "--tag", "t", "-c", channel},
      {"send", "--tag", std::string(2000, 't'), "-c", channel, "x"},
      {"send", "--channel", "", "text"},
      {"run", "-c", channel},
      {"dump", channel, "extra"},
      {"dump", channel, "-c", channel},
      {"dump", ""},
      {"clear", "--stale", channel},
      {"list", "extra"},
      // A name too long for the channel folder, with the reason.
      {"view", too_long, "--duration", "5"},
      {"send", "--channel", too_long, "x"},
      {"run", "-c", too_long, "--", "true"},
      {"dump", too_long},
      {"clear", "-c", too_long},
  };
  // Each command line runs on its own and must exit with 64, explain itself on the error stream
  // and print nothing on standard output. The joined arguments label a failure, with brackets that
  // keep empty arguments visible.
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "] ";
    SCOPED_TRACE(joined);
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 64);
    // Every message, CLI11's included, says who speaks.
    EXPECT_EQ(r.err.rfind("ravelin: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    if (std::find(args.begin(), args.end(), too_long) != args.end()) {
      EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("no process holds"), std::string::npos) << r.err;
    }
  }
  Result unknown = RunTool({"bogus", "x"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_EQ(unknown.err.rfind("ravelin: unknown subcommand 'bogus'", 0), 0u) << unknown.err;
  ravelin::ChannelInfo info;
  // The cases above used this channel name with bad options, so finding it now would mean that a
  // command opened the channel before it had checked its arguments.
  EXPECT_FALSE(FindChannel(channel, &info)) << "a usage error opened the channel";
}

TEST(Cli, ASecondViewerIsRefusedWithTheReason) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-busy");
  auto first = StartViewer(channel, {});
  Result second = RunTool({"view", channel, "--duration", "5"});
  EXPECT_EQ(second.status, 69);
  EXPECT_NE(second.err.find("another viewer is attached"), std::string::npos) << second.err;
  // The first viewer is unharmed.
  EXPECT_EQ(RunTool({"send", "--channel", channel, "still here"}).status, 0);
  // Compares for equality, so the message must be the only thing the first viewer has printed: the
  // refused attempt left no trace in its output.
  EXPECT_TRUE(first->ReadUntil([](const std::string& s) { return s == "still here\n"; }, 20s));
}

TEST(Cli, ALineLongerThanTheChannelIsCutIntoRecordsThatFit) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-toolong");
  // Two records are right only while the 200000 characters need exactly two, that is for a
  // capacity from 100001 to 200000 bytes. If the capacity leaves that range, the line length or
  // this count has to follow.
  auto viewer = StartViewer(channel, {"-n", "2"});
  Result r = RunTool({"send", "--channel", channel}, std::string(200000, 'x') + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  Result shown = viewer->Finish();
  const std::size_t first = static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY) - 1;  // and its NUL
  EXPECT_EQ(shown.out, std::string(first, 'x') + "\n" + std::string(200000 - first, 'x') + "\n");
}

// ===========================================================================
// list

TEST(Cli, ListShowsHeldBytesListenersAndStaleLeftovers) {
  Watchdog dog(120s);
  const std::string held = UniqueName("cli-list-held");
  const std::string watched = UniqueName("cli-list-watched");
  const std::string stale = UniqueName("cli-list-stale");
  CTraceObject writer(held.c_str());
  long written = 0;
  int wrapped = 0;
  // Written directly and without a terminating NUL, so the list must report exactly 5 bytes. The
  // const_cast is needed because Write takes a non-const pointer.
  ASSERT_EQ(writer.Write(const_cast<char*>("12345"), 5, &written, &wrapped), 0);
  auto viewer = StartViewer(watched, {});
  // A process that dies holding a channel leaves a stale one.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child reports through the pipe only after its write is done, then waits to be killed.
  // SIGKILL gives it no chance to run the destructor, and that is what leaves the channel behind
  // with its 3 bytes.
  pid_t crasher = ravelin::test::Spawn([&] {
    CTraceObject w(stale.c_str());
    long n;
    int wr;
    w.Write(const_cast<char*>("abc"), 3, &n, &wr);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 1;
    ::pause();
    return 0;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::kill(crasher, SIGKILL);
  EXPECT_EQ(WaitChild(crasher, 20s), 128 + SIGKILL);

  Result json = RunTool({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // Keyed by name because other processes may have channels of their own in the listing; only the
  // three made here are looked up.
  std::map<std::string, JsonLine> rows;
  for (const std::string& line : SplitLines(json.out)) {
    JsonLine j;
    ASSERT_TRUE(j.Parse(line)) << line;
    rows[j.Get("name")] = j;
  }
  ASSERT_EQ(rows.count(held), 1u) << json.out;
  ASSERT_EQ(rows.count(watched), 1u) << json.out;
  ASSERT_EQ(rows.count(stale), 1u) << json.out;
  EXPECT_EQ(rows[held].Get("bytes"), "5");
  EXPECT_EQ(rows[held].Get("listener"), "false");
  EXPECT_EQ(rows[held].Get("stale"), "false");
  EXPECT_EQ(rows[watched].Get("listener"), "true");
  EXPECT_EQ(rows[watched].Get("reader_flag"), "true");
  EXPECT_EQ(rows[stale].Get("stale"), "true");
  EXPECT_EQ(rows[stale].Get("bytes"), "3");
  EXPECT_EQ(rows[held].Get("wraps"), "0");

  Result text = RunTool({"list"});
  EXPECT_EQ(text.status, 0);
  // Finds a table row by the name followed by a space, so a longer name with the same beginning is
  // not taken for it. A missing row gives a text that fails the match and shows up in the message.
  auto row = [&](const std::string& name) {
    for (const std::string& line : SplitLines(text.out))
      if (line.rfind(name + " ", 0) == 0) return line;
    return std::string("<none>");
  };
  EXPECT_TRUE(Like(row(held), "%* 5 %_0 %_- %_live")) << row(held);
  EXPECT_TRUE(Like(row(watched), "%* 0 %_0 %_attached %_live")) << row(watched);
  EXPECT_TRUE(Like(row(stale), "%* 3 %_0 %_- %_stale")) << row(stale);

  // Opening the leftover takes it over; this process removes it at exit.
  CTraceObject cleanup(stale.c_str());
}

// ===========================================================================
// Naming channels, several channels, run

TEST(Cli, ChannelOptionOnEverySubcommand) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-named");
  CTraceObject holder(channel.c_str());
  // send's words are always text: without -c they go to DebugOutput.
  {
    auto viewer = StartViewer("DebugOutput", {"--count", "2"});
    EXPECT_EQ(RunTool({"send", channel, "hello"}).status, 0);
    EXPECT_EQ(viewer->Finish().out, channel + "\nhello\n");
  }
  EXPECT_EQ(RunTool({"send", "-c", channel, "one", "two"}).status, 0);
  Result dumped = RunTool({"dump", "-c", channel});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  // The s suffix keeps both NUL bytes in the search text. Two words of three letters with one NUL
  // each are also the 8 bytes that the list reports below.
  EXPECT_NE(dumped.out.find("one\0two\0"s), std::string::npos);
  Result listed = RunTool({"list", "--json", "-c", channel});
  EXPECT_EQ(listed.status, 0);
  ASSERT_EQ(SplitLines(listed.out).size(), 1u) << listed.out;
  JsonLine row;
  ASSERT_TRUE(row.Parse(SplitLines(listed.out)[0]));
  EXPECT_EQ(row.Get("name"), channel);
  EXPECT_EQ(row.Get("bytes"), "8");
  EXPECT_EQ(RunTool({"clear", "-c", channel}).status, 0);
  // The channel still exists after the clear because holder keeps it, so the dump finds it with
  // size 0.
  EXPECT_NE(RunTool({"dump", channel}).out.find("m_lSize 0 \n"), std::string::npos);
  auto viewer = std::make_unique<Tool>(std::vector<std::string>{"view", "-c", channel, "-n", "1", "--duration", "60"});
  ASSERT_TRUE(WaitAttached(channel));
  EXPECT_EQ(RunTool({"send", "--tag", "job", "-c", channel, "three"}).status, 0);
  EXPECT_EQ(viewer->Finish().out, "job: three\n");
}

TEST(Cli, SeveralChannelsMergeIntoOneStream) {
  Watchdog dog(120s);
  const std::string a = UniqueName("cli-multi-a");
  const std::string b = UniqueName("cli-multi-bbb");
  const std::string busy = UniqueName("cli-multi-busy");
  // Occupies one of the channels, so the view below meets a refusal on it while the other two are
  // free.
  auto other = StartViewer(busy, {});
  CTraceObject holder(a.c_str());
  // Held before the view starts: every channel shows what it holds at once.
  ASSERT_EQ(RunTool({"send", "-c", a, "held in a"}).status, 0);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    // The first round expects three messages: the held one and two new ones. It drains the
    // channel, so the second round, in JSON, has only the two new ones to wait for.
    std::vector<std::string> args = {"view", a, busy, "-c", b, "-n", json ? "2" : "3", "--duration", "60"};
    if (json) args.push_back("--json");
    Tool viewer(args);
    ASSERT_TRUE(WaitAttached(a));
    ASSERT_TRUE(WaitAttached(b));
    EXPECT_EQ(RunTool({"send", "-c", b, "to b"}).status, 0);
    // In text mode the second message is sent only once the first has been shown, which fixes the
    // order of the output. In JSON mode both are sent without waiting, so the lines are compared
    // as a multiset regardless of order.
    if (!json) {
      EXPECT_TRUE(viewer.ReadUntil([](const std::string& s) { return s.find("to b") != std::string::npos; }, 20s));
      EXPECT_EQ(RunTool({"send", "-c", a, "to a"}).status, 0);
    } else {
      EXPECT_EQ(RunTool({"send", "-c", a, "to a"}).status, 0);
    }
    Result r = viewer.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // The busy channel is reported by name, and the others go on.
    EXPECT_NE(r.err.find("'" + busy + "': another viewer is attached"), std::string::npos) << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    if (!json) {
      const std::string pad(b.size() - a.size(), ' ');
      EXPECT_EQ(lines, (std::vector<std::string>{a + pad + " held in a", b + " to b", a + pad + " to a"}));
    } else {
      std::multiset<std::string> seen;
      for (const std::string& line : lines) {
        JsonLine j;
        ASSERT_TRUE(j.Parse(line)) << line;
        seen.insert(j.Get("channel") + "|" + j.Get("text"));
      }
      EXPECT_EQ(seen, (std::multiset<std::string>{b + "|to b", a + "|to a"}));
    }
  }
}

TEST(Cli, RunCapturesLinesAndPassesTheStatusThrough) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-run");
  auto viewer = StartViewer(channel, {"-n", "3"});
  // The script writes to both streams, ends its last line without a newline and exits with 7. The
  // viewer must still receive "three" as a message, while the shown output keeps the missing
  // newline.
  Result ran = RunTool({"run", "-c", channel, "--tag", "job", "--", "sh", "-c",
                        "echo one; echo two >&2; printf three; exit 7"});
  EXPECT_EQ(ran.status, 7) << ran.err;
  // Shown as well, as the command wrote it.
  EXPECT_EQ(ran.out, "one\nthree");
  EXPECT_EQ(ran.err, "two\n");
  Result shown = viewer->Finish();
  std::vector<std::string> lines = SplitLines(shown.out);
  // The two streams are read from separate pipes, so nothing fixes the order between "two" and the
  // others; the comparison ignores it but still counts duplicates.
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
            (std::multiset<std::string>{"job: one", "job: two", "job: three"}));

  struct Case {
    const char* file;
    int line;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // The statuses follow the shell's habit: 128 plus the signal number for a command that was
  // killed (143 for SIGTERM), 127 for one that does not exist and 126 for one that cannot be
  // executed. No case may print on standard output, and for the first row that is the effect of
  // -q.
  const std::vector<Case> cases = {
      {AT, {"run", "-q", "-c", channel, "--", "sh", "-c", "echo quiet; exit 0"}, 0, ""},
      {AT, {"run", "-c", channel, "--", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {AT, {"run", "-c", channel, "--", "/nonexistent/program"}, 127, "cannot run '/nonexistent/program'"},
      {AT, {"run", "-c", channel, "--", "/dev/null"}, 126, "cannot run '/dev/null'"},
  };
  // Keeps the channel between the commands that follow; no viewer is attached any more, so their
  // messages stay in it for the dumps.
  CTraceObject holder(channel.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_NE(RunTool({"dump", channel}).out.find("quiet\0"s), std::string::npos);

  // A SIGTERM for run goes on to the command, which decides how to end.
  Tool runner({"run", "-c", channel, "--", "sh", "-c",
               "trap 'echo got term; exit 5' TERM; echo started; while :; do sleep 0.05; done"});
  // The script prints "started" after it has set its trap. Waiting for that line ensures the
  // signal meets the trap and not the default action, which would end the shell with 143 instead
  // of 5.
  ASSERT_TRUE(runner.ReadUntil([](const std::string& s) { return s == "started\n"; }, 20s));
  ASSERT_EQ(::kill(runner.pid(), SIGTERM), 0);
  Result stopped = runner.Finish();
  EXPECT_EQ(stopped.status, 5) << stopped.err;
  EXPECT_EQ(stopped.out, "started\ngot term\n");
  EXPECT_NE(RunTool({"dump", channel}).out.find("got term\0"s), std::string::npos);
}

// ===========================================================================
// Loss you can see

TEST(Cli, OverflowShowsAMarkerAndSendCountsTheOverwrites) {
  Watchdog dog(120s);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const std::string channel = UniqueName("cli-lost");
    auto viewer = StartViewer(channel, json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    // Settled in its loop (a process stopped inside an open would hold up
    // the next open for a while): it has shown a first message.
    EXPECT_EQ(RunTool({"send", "-c", channel, "ready"}).status, 0);
    ASSERT_TRUE(viewer->ReadUntil([](const std::string& s) { return s.find('\n') != std::string::npos; }, 20s));
    // A stopped viewer drains nothing: 100000 lines overflow the channel.
    ASSERT_EQ(::kill(viewer->pid(), SIGSTOP), 0);
    std::string lines;
    for (int i = 0; i < 100000; ++i) lines += "line " + std::to_string(i) + "\n";
    Result sent = RunTool({"send", "-c", channel}, lines);
    EXPECT_EQ(sent.status, 0);
    // The exact number of overwrites depends on the channel, so the check leaves it out and starts
    // at the word after it.
    EXPECT_NE(sent.err.find(" of 100000 writes to channel '" + channel + "' overwrote bytes"), std::string::npos)
        << sent.err;
    ASSERT_EQ(::kill(viewer->pid(), SIGCONT), 0);
    EXPECT_EQ(RunTool({"send", "-c", channel, "after"}).status, 0);
    // Waits for the last message before the viewer is told to stop, so the output below is
    // complete.
    EXPECT_TRUE(viewer->ReadUntil([](const std::string& s) { return s.find("after") != std::string::npos; }, 30s));
    ::kill(viewer->pid(), SIGTERM);
    Result r = viewer->Finish();
    std::vector<std::string> shown = SplitLines(r.out);
    // At least four lines: "ready", the marker, one line that survived and "after". The checks
    // index from both ends and need them to exist.
    ASSERT_GE(shown.size(), 4u);
    shown.erase(shown.begin());  // "ready"
    if (!json) {
      // The marker comes first, before the torn oldest record.
      EXPECT_EQ(shown[0], "--- lost: the channel overflowed ---");
      EXPECT_EQ(shown.back(), "after");
      // Overflow costs the oldest messages and keeps the newest, so the last of the 100000 lines
      // must stand directly before "after".
      EXPECT_EQ(shown[shown.size() - 2], "line 99999");
    } else {
      JsonLine marker, last;
      ASSERT_TRUE(marker.Parse(shown[0])) << shown[0];
      EXPECT_EQ(marker.Get("lost"), "true");
      EXPECT_EQ(marker.Get("channel"), channel);
      EXPECT_FALSE(marker.Has("text"));
      ASSERT_TRUE(last.Parse(shown.back()));
      EXPECT_EQ(last.Get("text"), "after");
      EXPECT_FALSE(last.Has("lost"));
    }
  }
}

TEST(Cli, TheViewersOwnDropsAreMarkedInTheStream) {
  Watchdog dog(180s);
  const std::string channel = UniqueName("cli-drops");
  // Nobody reads the viewer's output: its queue (32 MiB) fills, and the
  // rest of 48 MB cannot be kept.
  auto viewer = StartViewer(channel, {});
  const std::string filler(110, 'f');
  std::string lines;
  // Each line takes 113 to 118 bytes: one to six digits, a space, 110 filler letters and the
  // newline. The leading number is what lets the check below recognise gaps and order.
  for (int i = 0; i < 400000; ++i) lines += std::to_string(i) + " " + filler + "\n";
  Result sent = RunTool({"send", "-c", channel}, lines);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(RunTool({"send", "-c", channel, "the end"}).status, 0);
  // The stop comes while the output is still unread. Only Finish begins to read, and the viewer
  // then has to write out what it had kept before it exits.
  ASSERT_EQ(::kill(viewer->pid(), SIGTERM), 0);
  Result r = viewer->Finish(120s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("drained blocks dropped: the output could not keep up"), std::string::npos) << r.err;
  std::vector<std::string> shown = SplitLines(r.out);
  std::size_t markers = 0, messages = 0;
  long last = -1;
  for (const std::string& line : shown) {
    std::vector<std::string> caps;
    // The "%*" after "block" accepts singular and plural. The filler lines contain no such text,
    // so markers and messages cannot be confused.
    if (Like(line, "--- lost: %d drained block%* the viewer could not keep up with ---", &caps)) {
      ++markers;
      continue;
    }
    ++messages;
    if (line == "the end") continue;
    // What is shown is in order, and whole.
    ASSERT_TRUE(Like(line, "%d " + filler, &caps)) << line;
    EXPECT_GT(std::stol(caps[0]), last);
    last = std::stol(caps[0]);
  }
  EXPECT_GE(markers, 1u);
  // 400001 messages were sent, the last one included, so fewer must arrive if anything was
  // dropped. The lower bound shows that the queue was really used: 32 MiB divided by 118 bytes is
  // over 284000 lines, well above 200000.
  EXPECT_LT(messages, 400001u);
  EXPECT_GT(messages, 200000u) << "the queue holds 32 MiB";
}

TEST(Cli, AStopSignalShowsWhatIsQueuedFirst) {
  Watchdog dog(180s);
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string channel = UniqueName("cli-queued");
    // Nobody reads the viewer's output yet: its pipe fills, and what
    // arrives waits in its queue.
    auto viewer = StartViewer(channel, {});
    const int total = 150000;
    std::string lines;
    for (int i = 0; i < total; ++i) lines += "queued " + std::to_string(i) + "\n";
    Result sent = RunTool({"send", "-c", channel}, lines);
    EXPECT_EQ(sent.status, 0);
    // An empty error stream means that no write overtook the viewer. Only then can the exact count
    // below be demanded of what the viewer had queued.
    EXPECT_EQ(sent.err, "") << "the viewer kept up, so nothing was overwritten";
    ASSERT_EQ(::kill(viewer->pid(), signal), 0);
    Result r = viewer->Finish(60s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shown = SplitLines(r.out);
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(total)) << r.err;
    for (int i = 0; i < total; i += 997) ASSERT_EQ(shown[i], "queued " + std::to_string(i));
    EXPECT_EQ(shown.back(), "queued " + std::to_string(total - 1));
  }
}

// ===========================================================================
// Stale leftovers

// A channel left by a process killed while it held it.
void LeaveStale(const std::string& name) {
  int ready[2];
  // A failed ASSERT in here returns to the caller and does not stop the test that called this.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t crasher = ravelin::test::Spawn([&] {
    CTraceObject w(name.c_str());
    long n;
    int wr;
    w.Write(const_cast<char*>("abc"), 3, &n, &wr);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 1;
    ::pause();
    return 0;
  });
  char c;
  // Blocks until the child has written its record, so the kill cannot come before the channel
  // exists and holds data.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::kill(crasher, SIGKILL);
  EXPECT_EQ(WaitChild(crasher, 20s), 128 + SIGKILL);
}

TEST(Cli, ListAndClearStaleLeftovers) {
  Watchdog dog(120s);
  const std::string stale = UniqueName("cli-stale");
  const std::string stale_too = UniqueName("cli-stale-too");
  const std::string live = UniqueName("cli-live");
  CTraceObject holder(live.c_str());
  LeaveStale(stale);
  LeaveStale(stale_too);

  // The filter must keep both leftovers and leave out the channel that holder has open. Other
  // leftovers may be listed too, so the test looks for its own names instead of counting lines.
  Result listed = RunTool({"list", "--stale", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> names;
  for (const std::string& line : SplitLines(listed.out)) {
    JsonLine j;
    ASSERT_TRUE(j.Parse(line)) << line;
    EXPECT_EQ(j.Get("stale"), "true");
    names.insert(j.Get("name"));
  }
  EXPECT_EQ(names.count(stale), 1u);
  EXPECT_EQ(names.count(stale_too), 1u);
  EXPECT_EQ(names.count(live), 0u);

  Result cleared = RunTool({"clear", "--stale"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_NE(cleared.out.find("removed stale channel " + stale + "\n"), std::string::npos) << cleared.out;
  ravelin::ChannelInfo info;
  EXPECT_FALSE(FindChannel(stale, &info));
  EXPECT_FALSE(FindChannel(stale_too, &info));
  EXPECT_TRUE(FindChannel(live, &info));
  EXPECT_EQ(RunTool({"list", "--stale"}).out.find(stale), std::string::npos);

  // clear on one stale channel removes it as well.
  LeaveStale(stale);
  EXPECT_EQ(RunTool({"clear", stale}).status, 0);
  EXPECT_FALSE(FindChannel(stale, &info));
}

// ===========================================================================
// The bridge to the system log, against a real rsyslogd

std::string RsyslogdPath() {
  // The first candidate that can be executed wins. An empty result makes the test skip itself
  // instead of failing on machines without the daemon.
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

// A file that cannot be opened reads as empty, so the test can poll the log before the daemon has
// created it.
std::string ReadFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

TEST(Cli, SyslogBridgeReachesARealRsyslogd) {
  const std::string rsyslogd = RsyslogdPath();
  if (rsyslogd.empty()) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
  Watchdog dog(120s);
  // Directly under /tmp to keep the path short: the address of a Unix socket has room for only 108
  // bytes on Linux, and the socket is created in this directory.
  char dir_template[] = "/tmp/ravelin-syslog-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string socket = dir + "/log", out = dir + "/out.log", conf = dir + "/rsyslog.conf";
  {
    // The configuration gives the daemon a socket of its own and switches off the system's log
    // socket, so it does not interfere with a log daemon of the machine. The template writes
    // priority, tag and message between bars, one line per message, which is the form compared
    // below.
    std::string text = "global(workDirectory=\"" + dir + "\")\n"
                       "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                       "input(type=\"imuxsock\" Socket=\"" + socket + "\")\n"
                       "template(name=\"plain\" type=\"string\" string=\"%pri%|%syslogtag%|%msg%\\n\")\n"
                       "*.* action(type=\"omfile\" file=\"" + out + "\" template=\"plain\")\n";
    int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // With -n the daemon stays in the foreground, so the process started here is the daemon itself
  // and its pid can be used to stop it.
  Tool daemon({"-n", "-f", conf, "-i", dir + "/rsyslogd.pid"}, {}, rsyslogd.c_str());
  ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 30s))
      << "rsyslogd did not create its socket";

  const std::string channel = UniqueName("cli-syslog");
  Tool viewer({"view", "-c", channel, "--syslog=local3", "--syslog-socket", socket, "-n", "4",
               "--duration", "60"});
  ASSERT_TRUE(WaitAttached(channel));
  EXPECT_EQ(RunTool({"send", "-c", channel, "<2>critical thing", "error: disk full", "plain words",
                     "Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 warning: hot \x1b[31m"})
                .status,
            0);
  Result shown = viewer.Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "") << "the bridge writes to the log instead of standard output";
  // The viewer's exit says only that the messages were handed over; the daemon writes its file in
  // its own time, so the test waits until four lines are there.
  ASSERT_TRUE(WaitUntil([&] { return SplitLines(ReadFile(out)).size() >= 4; }, 30s)) << ReadFile(out);
  std::vector<std::string> lines = SplitLines(ReadFile(out));
  // local3 is facility 19: the priority is 19 * 8 + severity.
  const std::string tag = "ravelin/" + channel + ":";
  // 19 * 8 is 152, and the severity is added: 2 from the "<2>" prefix, which is removed from the
  // message, 3 for "error:", 6 for plain words and 4 for "warning:", which is recognised behind
  // the debug prefix as well. The escape byte is spelled out in the log too.
  const std::vector<std::string> expected = {
      "154|" + tag + "|critical thing",
      "155|" + tag + "|error: disk full",
      "158|" + tag + "|plain words",
      "156|" + tag + "|Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 warning: hot \\x1b[31m",
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // rsyslog keeps the space after the tag's colon in the message.
    std::size_t bar = line.find('|', line.find('|') + 1);
    if (bar != std::string::npos && line.size() > bar + 1 && line[bar + 1] == ' ') line.erase(bar + 1, 1);
    EXPECT_EQ(line, expected[i]);
  }
  ::kill(daemon.pid(), SIGTERM);
  // The daemon must be gone before its files are removed, otherwise it could still write to the
  // directory. Names that do not exist are simply not unlinked, while rmdir succeeds only if the
  // directory is empty.
  daemon.Finish(20s);
  for (const char* name : {"/log", "/out.log", "/rsyslog.conf", "/rsyslogd.pid", "/imjournal.state"})
    ::unlink((dir + name).c_str());
  ::rmdir(dir.c_str());
}

TEST(Cli, BashCompletionOffersSubcommandsOptionsAndChannels) {
  Watchdog dog(60s);
  const std::string channel = UniqueName("cli-complete");
  CTraceObject holder(channel.c_str());
  std::string bin = kCli;
  // Leaves the directory of the command, which the script puts first in PATH so that the
  // completion function finds this ravelin before an installed one.
  bin.erase(bin.rfind('/'));
  struct Case {
    const char* file;
    int line;
    std::string words;  // the command line so far; the last word is completed
    std::vector<std::string> offered;
  };
  // Channel names are offered from a version two characters short, so the full name can only come
  // from a listing. Bash splits words at '=', so the option with a value is tried both as one word
  // and as the three words --syslog, = and local. After "--" the last row completes a program name
  // and must find nothing.
  const std::vector<Case> cases = {
      {AT, "ravelin cl", {"clear"}},
      {AT, "ravelin view --sys", {"--syslog", "--syslog-socket", "--syslog="}},
      {AT, "ravelin view --time ", {"clock", "delta", "elapsed", "none"}},
      {AT, "ravelin clear --st", {"--stale"}},
      {AT, "ravelin send -c " + channel.substr(0, channel.size() - 2), {channel}},
      {AT, "ravelin view " + channel.substr(0, channel.size() - 2), {channel}},
      {AT, "ravelin view --syslog=loc", {"local0", "local1", "local2", "local3", "local4", "local5",
                                         "local6", "local7"}},
      {AT, "ravelin view --syslog = local", {"local0", "local1", "local2", "local3", "local4", "local5",
                                             "local6", "local7"}},
      {AT, "ravelin run -c x -- ravelin-no-such-progra", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line << " " << c.words);
    // The line as the words bash hands to a completion function.
    std::string script = "PATH='" + bin + "':$PATH; source '" RAVELIN_COMPLETION_PATH "' || exit 3; "
                         "COMP_WORDS=(" + c.words + (c.words.back() == ' ' ? "''" : "") + "); "
                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ravelin; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
    // The script sources the completion file, sets the two variables that bash would set and calls
    // the function directly. A line ending in a space gets an empty last word, since that is the
    // one to complete. Without startup files, the user's own completions stay out of it.
    Tool shell({"--norc", "-c", script}, {}, "/bin/bash");
    Result r = shell.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> offered = SplitLines(r.out);
    // When there is nothing to offer, printf still prints one empty line; removing it lets that
    // case compare equal to an empty list.
    offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
    std::vector<std::string> expected = c.offered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected) << r.out;
  }
  Tool loaded({"--norc", "-c", "source '" RAVELIN_COMPLETION_PATH "' && complete -p ravelin"}, {}, "/bin/bash");
  EXPECT_EQ(loaded.Finish().out, "complete -F _ravelin ravelin\n");
}

// ===========================================================================
// The demo on "DebugOutput", as scripts/demo.sh shows it.

// "DebugOutput" is shared by every process of the user, other test runs on
// the machine included.  Attaches a viewer that shows the demo's messages and
// proves to be the channel's listener by receiving a marker; null when some
// other viewer keeps the channel the whole time.
std::unique_ptr<Tool> AttachDebugOutputViewer(CTraceObject* holder, std::string* marker_out) {
  const std::string marker = UniqueName("marker");
  *marker_out = marker;
  auto busy = [] {
    ravelin::ChannelInfo info;
    return FindChannel("DebugOutput", &info) && info.listener_alive;
  };
  // Between the check that the channel is free and our viewer's start another viewer can still get
  // in, so the whole sequence is tried up to three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!WaitUntil([&] { return !busy(); }, 30s)) return nullptr;
    auto viewer = std::make_unique<Tool>(std::vector<std::string>{
        "view", "--duration", "60", "--grep", "File: examples/demo/demo\\.cpp|^" + marker + "$"});
    // Held in the channel until our viewer drains it, unless another
    // listener takes it first.
    std::string record = marker + '\0';
    long written = 0;
    int wrapped = 0;
    EXPECT_EQ(holder->Write(record.data(), static_cast<long>(record.size()), &written, &wrapped), 0);
    // The writing does not prove who reads. Only our own viewer printing the marker shows that it
    // is the listener; otherwise it has been refused and ends with 69, which is checked before the
    // next attempt.
    if (viewer->ReadUntil([&](const std::string& s) { return s.find(marker + "\n") != std::string::npos; },
                          20s))
      return viewer;
    Result r = viewer->Finish();
    EXPECT_EQ(r.status, 69) << "only another viewer may keep ours out: " << r.err;
  }
  return nullptr;
}

TEST(DebugOutput, DemoMessagesComeFromTwoProcessesAndSeveralThreads) {
  if (!ravelin::test::OnPrivateShm())
    GTEST_SKIP() << "no private /dev/shm: " << ravelin::test::PrivateShmFailure();
  Watchdog dog(240s);
  CTraceObject holder("DebugOutput");
  std::string marker;
  auto viewer = AttachDebugOutputViewer(&holder, &marker);
  if (!viewer) GTEST_SKIP() << "another viewer on this machine keeps \"DebugOutput\"";
  Tool demo({"1.5"}, {}, kDemo);
  // Taken before Finish, which forgets the process number once the process has been collected.
  const pid_t first_process = demo.pid();
  Result ran = demo.Finish(30s);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Each of the six workers says when it is done; then everything is in.
  auto done_lines = [](const std::string& s) {
    // Counts occurrences; moving on by one after each hit keeps find from returning the same place
    // again.
    std::size_t n = 0;
    for (std::size_t at = 0; (at = s.find("done after", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(viewer->ReadUntil([&](const std::string& s) { return done_lines(s) == 6; }, 20s));
  ::kill(viewer->pid(), SIGINT);
  Result shown = viewer->Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::map<std::string, std::set<std::string>> tids_of_pid;
  std::set<std::string> processes;
  // What the channel held before the marker is not the demo's.
  std::vector<std::string> lines = SplitLines(shown.out);
  auto after = std::find(lines.begin(), lines.end(), marker);
  ASSERT_NE(after, lines.end());
  // Removes everything up to and including the marker line, which was written before the demo
  // started.
  lines.erase(lines.begin(), after + 1);
  for (const std::string& l : lines) {
    std::vector<std::string> m;
    ASSERT_TRUE(Like(l, "Time: %d Delta: %d Pid: %d Tid: %d File: examples/demo/demo.cpp Line: %d %w process%*", &m)) << l;
    // The captures follow the shape: 0 is the time, 1 the delta, 2 the process, 3 the thread, 4
    // the line number and 5 the word before "process". Grouping threads by process lets the checks
    // below count both.
    tids_of_pid[m[2]].insert(m[3]);
    processes.insert(m[5]);
  }
  EXPECT_EQ(processes.size(), 2u);
  ASSERT_EQ(tids_of_pid.size(), 2u) << shown.out;
  EXPECT_EQ(tids_of_pid.count(std::to_string(first_process)), 1u);
  // The main thread and three workers in each process.
  for (const auto& [pid, tids] : tids_of_pid) EXPECT_EQ(tids.size(), 4u) << "pid " << pid;
}

}  // namespace
