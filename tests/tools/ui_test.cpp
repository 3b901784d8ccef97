// ravelin ui as a person at a terminal meets it: run in a tmux pane of a
// tmux server of the test's own (its own socket, no configuration), typed
// at with send-keys and read with capture-pane.  Skipped where tmux is
// missing.  Each test has channels of its own, and the binary runs on a
// private /dev/shm, so a user's own viewer never meets the tests'.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"

#include "support/cli_runner.h"
#include "support/test_support.h"
#include "tools/escape.h"
#include "tools/store_reader.h"

namespace {

using namespace std::chrono_literals;
using namespace ravelin::test;
namespace tools = ravelin::tools;

std::string TmuxPath() {
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How long any one thing on the screen may take to show: generous, for a
// busy machine.
constexpr auto kShowLimit = 20s;

// One tmux server with one pane that runs `ravelin ui ARGS`, then records
// how the ui ended and the terminal's modes before and after it.
class Pane {
 public:
  // config: the ui.conf the ui finds, if any.
  Pane(const std::string& tmux, const std::vector<std::string>& ui_args, int width, int height,
       const std::vector<std::string>& env = {}, const std::string& config = {})
      : tmux_(tmux) {
    char dir[] = "/tmp/ravelin-ui-test-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    config_home_ = dir_ + "/config";
    // The store the ui looks for is the test's, never the user's.
    state_home_ = dir_ + "/state";
    ::mkdir(state_home_.c_str(), 0700);
    ::mkdir((state_home_ + "/ravelin").c_str(), 0700);
    if (!config.empty()) {
      ::mkdir(config_home_.c_str(), 0700);
      ::mkdir((config_home_ + "/ravelin").c_str(), 0700);
      std::ofstream(config_home_ + "/ravelin/ui.conf") << config;
    }
    std::ofstream(dir_ + "/tmux.conf") << "set -g default-terminal screen\nset -g status off\n";
    std::string ui = std::string("'") + kCli + "' ui";
    for (const std::string& a : ui_args) ui += " '" + a + "'";
    // The ui runs in the pane's foreground, bounded in time so that a test
    // that dies leaves nothing running for long; the pane outlives it for
    // a while so that its screen can be read.
    const std::string script = "stty -g >'" + dir_ +
                               "/before'; timeout --foreground 300 sh -c 'echo $$ >\"" + dir_ +
                               "/pid\"; exec " + Escaped(ui) + "'; echo $? >'" + dir_ +
                               "/status'; stty -g >'" + dir_ + "/after'; sleep 60";
    std::vector<std::string> environment = {"LANG=C.UTF-8",
                                            "LC_ALL",
                                            "NO_COLOR",
                                            "TMUX",
                                            "XDG_CONFIG_HOME=" + config_home_,
                                            "XDG_STATE_HOME=" + state_home_};
    environment.insert(environment.end(), env.begin(), env.end());
    Result r = Run({"-f", dir_ + "/tmux.conf", "new-session", "-d", "-s", "ui", "-x",
                    std::to_string(width), "-y", std::to_string(height), script},
                   environment);
    started_ = r.status == 0;
    EXPECT_TRUE(started_) << r.err;
  }

  ~Pane() {
    Run({"kill-server"});
    for (const char* f : {"/before", "/after", "/status", "/pid", "/tmux.conf", "/sock",
                          "/saved.txt", "/config/ravelin/ui.conf"})
      ::unlink((dir_ + f).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(state_home_, ignored);
    ::rmdir((config_home_ + "/ravelin").c_str());
    ::rmdir(config_home_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& dir() const { return dir_; }
  const std::string& config_home() const { return config_home_; }
  // Where a collector keeps the store this ui finds.
  std::string store() const { return state_home_ + "/ravelin/capture.sqlite"; }

  Result Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
    args.insert(args.begin(), {"-S", dir_ + "/sock"});
    Tool t(args, env, tmux_.c_str());
    return t.Finish(30s);
  }

  // The screen as text, or with its attributes as escape sequences.
  std::string Screen(bool escapes = false) const {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "ui"};
    if (escapes) args.push_back("-e");
    return Run(args).out;
  }
  std::vector<std::string> Lines() const { return SplitLines(Screen()); }

  // Named keys ("Enter", "C-c", "Up") or, with `literal`, text as typed.
  void Keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "ui"};
    args.insert(args.end(), keys.begin(), keys.end());
    EXPECT_EQ(Run(args).status, 0);
  }
  void Type(const std::string& text) const {
    EXPECT_EQ(Run({"send-keys", "-t", "ui", "-l", text}).status, 0);
  }

  std::string Format(const std::string& format) const {
    std::string out = Run({"display-message", "-p", "-t", "ui", format}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Until `done` holds for the screen; the last screen in *last.
  bool WaitScreen(const std::function<bool(const std::string&)>& done, std::string* last = nullptr,
                  bool escapes = false) const {
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + kShowLimit;
    for (;;) {
      screen = Screen(escapes);
      if (done(screen)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        if (last != nullptr) *last = screen;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (last != nullptr) *last = screen;
    return true;
  }
  bool WaitText(const std::string& text, std::string* last = nullptr) const {
    return WaitScreen([&](const std::string& s) { return s.find(text) != std::string::npos; },
                      last);
  }

  // The ui's pid, once it has started; its exit status, once it has ended.
  pid_t UiPid() const {
    pid_t pid = 0;
    WaitUntil(
        [&] { return (pid = static_cast<pid_t>(std::atoi(Slurp(dir_ + "/pid").c_str()))) > 0; });
    return pid;
  }
  bool WaitEnded(std::string* status) const {
    return WaitUntil(
        [&] {
          return !(*status = Slurp(dir_ + "/status")).empty() && !Slurp(dir_ + "/after").empty();
        },
        kShowLimit);
  }
  std::string Before() const { return Slurp(dir_ + "/before"); }
  std::string After() const { return Slurp(dir_ + "/after"); }

 private:
  // `text` inside a single-quoted sh string that is itself single-quoted.
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }

  std::string tmux_, dir_, config_home_, state_home_;
  bool started_ = false;
};

class UiTest : public testing::Test {
 protected:
  void SetUp() override {
    tmux_ = TmuxPath();
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed (Debian: apt-get install tmux)";
  }
  // A pane with the ui on `channels`, once the ui listens on the first.
  std::unique_ptr<Pane> Start(const std::vector<std::string>& channels, int width = 120,
                              int height = 24, const std::vector<std::string>& env = {}) {
    auto pane = std::make_unique<Pane>(tmux_, channels, width, height, env);
    EXPECT_TRUE(WaitAttached(channels.front())) << "the ui did not attach: " << pane->Screen();
    return pane;
  }
  std::string tmux_;
};

// The display column where `needle` starts on `line`.
int ColumnOf(const std::string& line, const std::string& needle) {
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return -1;
  return static_cast<int>(tools::DisplayWidth(line.substr(0, at)));
}

// Whether one of the SGR sequences ("\x1b[0;7m") on `line` sets `attribute`.
bool HasAttribute(const std::string& line, const std::string& attribute) {
  for (std::size_t at = line.find("\x1b["); at != std::string::npos;
       at = line.find("\x1b[", at + 1)) {
    const std::size_t end = line.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || line[end] != 'm') continue;
    std::stringstream params(line.substr(at + 2, end - at - 2));
    for (std::string p; std::getline(params, p, ';');)
      if (p == attribute) return true;
  }
  return false;
}

std::string LineWith(const std::vector<std::string>& lines, const std::string& needle) {
  for (const std::string& l : lines)
    if (l.find(needle) != std::string::npos) return l;
  return {};
}

TEST_F(UiTest, LinesAppearInAlignedColumnsEscaped) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("ui-lines");
  auto pane = Start({channel});
  ASSERT_EQ(
      SendLines(
          channel,
          {"Time: 1520 Delta: 87 Pid: 4711 Tid: 4713 File: parser.cpp Line: 42 warning: parsed 12 "
           "items",
           "Time: 1530 Delta: 10 Pid: 4711 Tid: 4714 File: 日本語.cpp Line: 7 wide file alpha",
           "plain \x1b[31mred\x1b[0m omega"})
          .status,
      0);
  std::string screen;
  ASSERT_TRUE(pane->WaitText("omega", &screen)) << screen;
  const std::vector<std::string> lines = SplitLines(screen);
  const std::string header = lines.at(0), first = LineWith(lines, "parsed 12"),
                    wide = LineWith(lines, "alpha"), plain = LineWith(lines, "omega");
  for (const char* column : {"written", "pid", "command", "tid", "level", "file:line", "message"})
    EXPECT_NE(header.find(column), std::string::npos) << column << ": " << header;
  // The debug prefix in its columns, the message after them.
  for (const char* item :
       {"1.520", "4711", "4713", "warning ", "parser.cpp:42", "warning: parsed 12 items"})
    EXPECT_NE(first.find(item), std::string::npos) << item << ": " << first;
  EXPECT_EQ(first.find("Pid:"), std::string::npos) << first;
  // A wide file name before the message does not move it.
  EXPECT_EQ(ColumnOf(wide, "wide file"), ColumnOf(first, "warning: parsed"));
  EXPECT_EQ(ColumnOf(plain, "plain"), ColumnOf(first, "warning: parsed"));
  EXPECT_EQ(ColumnOf(header, "message"), ColumnOf(first, "warning: parsed"));
  // The escape sequence shown, not obeyed.
  EXPECT_NE(plain.find("\\x1b[31mred\\x1b[0m"), std::string::npos) << plain;
  // The status line: the channel, following, the counts, where the
  // scrollback lives.
  const std::string status = lines.at(lines.size() - 2);
  for (const std::string& item :
       {channel, std::string("LIVE"), std::string("shown 3 / held 3"), std::string("lost 0"),
        std::string("in memory"), std::string("no collector")})
    EXPECT_NE(status.find(item), std::string::npos) << item << ": " << status;
}

TEST_F(UiTest, PauseStopsTheScrollAndResumesWithTheCount) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("ui-pause");
  auto pane = Start({channel});
  ASSERT_EQ(SendLines(channel, {"before 1", "before 2"}).status, 0);
  std::string screen;
  ASSERT_TRUE(pane->WaitText("before 2", &screen)) << screen;
  pane->Keys({"Space"});
  ASSERT_TRUE(pane->WaitText("PAUSED +0 new", &screen)) << screen;
  ASSERT_EQ(SendLines(channel, {"after 1", "after 2", "after 3"}).status, 0);
  ASSERT_TRUE(pane->WaitText("PAUSED +3 new", &screen)) << screen;
  EXPECT_EQ(screen.find("after"), std::string::npos) << screen;
  EXPECT_NE(screen.find("held 5"), std::string::npos) << screen;  // kept meanwhile
  pane->Keys({"Space"});
  ASSERT_TRUE(pane->WaitText("after 3", &screen)) << screen;
  EXPECT_NE(screen.find("LIVE"), std::string::npos) << screen;
}

TEST_F(UiTest, SearchJumpsToTheMatchAndRepeats) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("ui-search");
  auto pane = Start({channel}, 100, 16);
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i)
    sent.push_back(i == 5 || i == 40 ? "needle " + std::to_string(i) : "hay " + std::to_string(i));
  ASSERT_EQ(SendLines(channel, sent).status, 0);
  std::string screen;
  ASSERT_TRUE(pane->WaitText("hay 59", &screen)) << screen;
  EXPECT_EQ(screen.find("needle 5"), std::string::npos);  // scrolled away
  // Forward from the newest line: past the bottom, on from the top.
  pane->Keys({"/"});
  pane->Type("needle \\d$");
  pane->Keys({"Enter"});
  ASSERT_TRUE(pane->WaitText("needle 5", &screen)) << screen;
  EXPECT_NE(screen.find("PAUSED"), std::string::npos) << screen;
  EXPECT_NE(screen.find("on from the top"), std::string::npos) << screen;
  // The match is the selected line: shown in reverse (SGR 7).
  const std::string marked = LineWith(SplitLines(pane->Screen(true)), "needle");
  EXPECT_TRUE(HasAttribute(marked, "7")) << tools::EscapeText(marked);
  // n: the next match; ? backward; an invalid expression is told.
  pane->Keys({"/"});
  pane->Type("needle");
  pane->Keys({"Enter", "n"});
  ASSERT_TRUE(pane->WaitScreen(
      [](const std::string& s) {
        return s.find("needle 40") != std::string::npos && s.find("hay 59") == std::string::npos;
      },
      &screen))
      << screen;
  pane->Keys({"?"});
  pane->Type("(unclosed");
  pane->Keys({"Enter"});
  ASSERT_TRUE(pane->WaitText("invalid regular expression", &screen)) << screen;
}

// The keys of the record view, help and a prompt's line editing, and the
// save prompt's question before it overwrites a file.
TEST_F(UiTest, TheRecordViewHelpAndPromptsTakeTheirKeys) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("ui-keys");
  auto pane = Start({channel});
  ASSERT_EQ(SendLines(channel, {"alpha 1", "beta 2", "gamma 3"}).status, 0);
  std::string screen;
  ASSERT_TRUE(pane->WaitText("gamma 3", &screen)) << screen;
  // Enter shows the selected record (the newest, while following), Left the
  // one before it, which the list then selects.  The title numbers the
  // record as the list counts its lines.
  auto title = [](const std::string& s) { return SplitLines(s).at(0); };
  pane->Keys({"Enter"});
  ASSERT_TRUE(pane->WaitText("message     gamma 3", &screen)) << screen;
  EXPECT_EQ(title(screen).rfind("Record 3 of 3 ", 0), 0u) << screen;
  EXPECT_NE(screen.find("Left Right the record before / after"), std::string::npos) << screen;
  pane->Keys({"Left"});
  ASSERT_TRUE(pane->WaitText("message     beta 2", &screen)) << screen;
  EXPECT_EQ(title(screen).rfind("Record 2 of 3 ", 0), 0u) << screen;
  // The list again (an overlay covers all of it), paused on that record.
  auto list = [](const std::string& s) { return s.find("alpha 1") != std::string::npos; };
  pane->Keys({"Escape"});
  ASSERT_TRUE(pane->WaitScreen(list, &screen)) << screen;
  EXPECT_NE(screen.find("PAUSED"), std::string::npos) << screen;
  const std::vector<std::string> lines = SplitLines(pane->Screen(true));
  const std::string beta = LineWith(lines, "beta 2"), gamma = LineWith(lines, "gamma 3");
  EXPECT_TRUE(HasAttribute(beta, "7")) << tools::EscapeText(beta);
  EXPECT_FALSE(HasAttribute(gamma, "7")) << tools::EscapeText(gamma);
  // Help opens from F1 and from "??", at its top, scrolls under its title,
  // and closes back to the list.
  auto quit_row = [](int row) {
    return [row](const std::string& s) {
      const std::vector<std::string> rows = SplitLines(s);
      return rows.size() > static_cast<std::size_t>(row) &&
             rows[static_cast<std::size_t>(row)].find("q, Ctrl-C") != std::string::npos;
    };
  };
  for (const std::vector<std::string>& open : {std::vector<std::string>{"F1"}, {"?", "?"}}) {
    SCOPED_TRACE(open.front());
    pane->Keys(open);
    ASSERT_TRUE(pane->WaitScreen(quit_row(2), &screen)) << screen;
    EXPECT_NE(SplitLines(screen)[0].find("Keys of ravelin ui"), std::string::npos) << screen;
    pane->Keys({"j"});
    ASSERT_TRUE(pane->WaitScreen(quit_row(1), &screen)) << screen;
    pane->Keys({"PPage"});
    ASSERT_TRUE(pane->WaitScreen(quit_row(2), &screen)) << screen;
    pane->Keys({"Escape"});
    ASSERT_TRUE(pane->WaitScreen(list, &screen)) << screen;
  }
  // A prompt edits characters, not bytes: Backspace takes the whole é.
  pane->Keys({"/"});
  pane->Type("bé2");
  pane->Keys({"Left", "BSpace", "Enter"});
  ASSERT_TRUE(pane->WaitText("not found: b2", &screen)) << screen;
  // s offers a file named after the time; a file that exists is named once
  // in the question, and overwritten only after a y: n and Escape go back.
  const std::string path = pane->dir() + "/saved.txt";
  std::ofstream(path) << "older\n";
  for (const char* answer : {"n", "Escape", "y"}) {
    SCOPED_TRACE(answer);
    pane->Keys({"s"});
    ASSERT_TRUE(pane->WaitText("save the 3 lines shown to: ravelin-ui-", &screen)) << screen;
    pane->Keys({"C-u"});
    pane->Type(path);
    pane->Keys({"Enter"});
    ASSERT_TRUE(pane->WaitText("exists: overwrite it? (y/n)", &screen)) << screen;
    const std::string question = SplitLines(screen).back();
    EXPECT_EQ(question, path + " exists: overwrite it? (y/n)") << screen;
    EXPECT_EQ(Slurp(path), "older\n");
    pane->Keys({answer});
    if (answer[0] == 'y') break;
    ASSERT_TRUE(pane->WaitText("q quit  space pause", &screen)) << screen;
    EXPECT_EQ(screen.find("exists:"), std::string::npos) << screen;
  }
  ASSERT_TRUE(pane->WaitText("saved 3 lines to", &screen)) << screen;
  const std::vector<std::string> saved = SplitLines(Slurp(path));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_NE(saved[1].find("beta 2"), std::string::npos) << saved[1];
  // Enter on a filter edits its pattern.
  pane->Keys({"f", "a", "t"});
  pane->Type("alpha");
  pane->Keys({"Enter"});
  ASSERT_TRUE(pane->WaitText("include text     alpha", &screen)) << screen;
  pane->Keys({"Enter"});
  ASSERT_TRUE(pane->WaitText("include text: alpha", &screen)) << screen;
  pane->Keys({"C-u"});
  pane->Type("gamma");
  pane->Keys({"Enter"});
  ASSERT_TRUE(pane->WaitText("include text     gamma", &screen)) << screen;
  pane->Keys({"Escape"});
  ASSERT_TRUE(pane->WaitText("gamma 3", &screen)) << screen;
  EXPECT_EQ(screen.find("alpha 1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("shown 1 (filtered)"), std::string::npos) << screen;
  // Filtered, the title counts both ways.
  pane->Keys({"Enter"});
  ASSERT_TRUE(pane->WaitText("message     gamma 3", &screen)) << screen;
  EXPECT_EQ(title(screen).rfind("Record 1 of 1 shown (3 of 3 held) ", 0), 0u) << screen;
}

TEST_F(UiTest, AFilterHidesLinesAndIsKeptForTheNextUi) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("ui-filter");
  std::string saved;
  {
    auto pane = Start({channel});
    ASSERT_EQ(SendLines(channel, {"keep 1", "noise 2", "keep 3"}).status, 0);
    std::string screen;
    ASSERT_TRUE(pane->WaitText("keep 3", &screen)) << screen;
    pane->Keys({"f", "x", "t"});
    pane->Type("noi.e");
    pane->Keys({"Enter"});
    ASSERT_TRUE(pane->WaitText("exclude text     noi.e", &screen)) << screen;
    pane->Keys({"Escape"});
    auto hidden = [](const std::string& s) {
      return s.find("keep 3") != std::string::npos && s.find("noise") == std::string::npos;
    };
    ASSERT_TRUE(pane->WaitScreen(hidden, &screen)) << screen;
    EXPECT_NE(screen.find("shown 2 (filtered) / held 3"), std::string::npos) << screen;
    // s saves what is shown: the filtered lines.
    pane->Keys({"s", "C-u"});
    pane->Type(pane->dir() + "/saved.txt");
    pane->Keys({"Enter"});
    ASSERT_TRUE(pane->WaitText("saved 2 lines to", &screen)) << screen;
    const std::vector<std::string> saved_lines = SplitLines(Slurp(pane->dir() + "/saved.txt"));
    ASSERT_EQ(saved_lines.size(), 2u);
    EXPECT_NE(saved_lines[0].find("keep 1"), std::string::npos) << saved_lines[0];
    EXPECT_NE(saved_lines[1].find("keep 3"), std::string::npos) << saved_lines[1];
    // Switched off, the rule lets the line back; on again, it hides it.
    pane->Keys({"f", "Space", "Escape"});
    ASSERT_TRUE(pane->WaitText("noise 2", &screen)) << screen;
    pane->Keys({"f", "Space", "Escape"});
    ASSERT_TRUE(pane->WaitScreen(hidden, &screen)) << screen;
    saved = Slurp(pane->config_home() + "/ravelin/ui.conf");
    EXPECT_NE(saved.find("filter exclude text noi.e\n"), std::string::npos) << saved;
  }
  // The next ui of the user starts with the filter.
  Pane next(tmux_, {channel}, 120, 24, {}, saved);
  ASSERT_TRUE(WaitAttached(channel));
  ASSERT_EQ(SendLines(channel, {"keep 4", "noise 5", "keep 6"}).status, 0);
  std::string screen;
  ASSERT_TRUE(next.WaitText("keep 6", &screen)) << screen;
  EXPECT_EQ(screen.find("noise 5"), std::string::npos) << screen;
}

TEST_F(UiTest, AHighlightColoursItsLines) {
  Watchdog dog(120s);
  struct Case {
    CaseAt at;
    std::vector<std::string> env;
    std::string marked;  // the SGR attribute the matching line carries, and no other
  };
  const std::vector<Case> cases = {
      {CASE_AT, {}, "31"},  // SGR 31: red
      // NO_COLOR: no colour at all, bold (SGR 1) instead.
      {CASE_AT, {"NO_COLOR=1"}, "1"},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    const std::string channel = UniqueName("ui-highlight");
    auto pane = Start({channel}, 120, 24, c.env);
    ASSERT_EQ(SendLines(channel, {"calm 1", "an alarm 2", "calm 3"}).status, 0);
    std::string screen;
    ASSERT_TRUE(pane->WaitText("calm 3", &screen)) << screen;
    pane->Keys({"h", "a"});
    pane->Type("alarm");
    pane->Keys({"Enter"});
    ASSERT_TRUE(pane->WaitText("colour (red", &screen)) << screen;
    pane->Keys({"Enter"});  // red, as offered
    ASSERT_TRUE(pane->WaitText("[on ] red", &screen)) << screen;
    pane->Keys({"Escape"});
    ASSERT_TRUE(pane->WaitText("calm 3", &screen)) << screen;
    std::vector<std::string> lines = SplitLines(pane->Screen(true));
    const std::string alarm = LineWith(lines, "alarm 2"), calm = LineWith(lines, "calm 1");
    EXPECT_TRUE(HasAttribute(alarm, c.marked)) << tools::EscapeText(alarm);
    EXPECT_FALSE(HasAttribute(calm, c.marked)) << tools::EscapeText(calm);
    if (!c.env.empty()) {
      // No colour anywhere on the screen: no SGR 30 to 37 or 40 to 47.
      for (const std::string& line : lines)
        for (int code = 30; code <= 47; ++code)
          if (code != 38 && code != 39) {
            EXPECT_FALSE(HasAttribute(line, std::to_string(code))) << code;
          }
    }
  }
}

TEST_F(UiTest, AResizeKeepsTheLayout) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("ui-resize");
  auto pane = Start({channel}, 120, 24);
  ASSERT_EQ(SendLines(channel, {"Pid: 4711 Tid: 4712 error: first message",
                                "Pid: 4711 Tid: 4712 second message"})
                .status,
            0);
  std::string screen;
  ASSERT_TRUE(pane->WaitText("second message", &screen)) << screen;
  for (auto [w, h] : std::vector<std::pair<int, int>>{{70, 12}, {140, 30}, {50, 8}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    ASSERT_EQ(
        pane->Run({"resize-window", "-t", "ui", "-x", std::to_string(w), "-y", std::to_string(h)})
            .status,
        0);
    // A copy for the lambda: clang before 16 cannot capture a structured binding.
    const int rows = h;
    // The status line right above the last line, the header on top, the
    // messages in one column.
    ASSERT_TRUE(pane->WaitScreen(
        [&](const std::string& s) {
          std::vector<std::string> lines = SplitLines(s);
          return lines.size() == static_cast<std::size_t>(rows) &&
                 lines[rows - 2].find("LIVE") != std::string::npos &&
                 lines[rows - 2].find("F1 help") != std::string::npos;
        },
        &screen))
        << screen;
    std::vector<std::string> lines = SplitLines(screen);
    EXPECT_NE(lines[0].find("message"), std::string::npos) << lines[0];
    EXPECT_EQ(ColumnOf(lines[1], "error: first"), ColumnOf(lines[2], "second"));
    EXPECT_EQ(ColumnOf(lines[0], "message"), ColumnOf(lines[2], "second"));
    for (const std::string& l : lines)
      EXPECT_LE(tools::DisplayWidth(l), static_cast<std::size_t>(w)) << l;
  }
}

TEST_F(UiTest, LossIsMarkedAndCounted) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("ui-loss");
  auto pane = Start({channel});
  const pid_t ui = pane->UiPid();
  ASSERT_GT(ui, 0);
  // Stopped, the ui drains nothing: writers overwrite what it has not taken.
  ASSERT_EQ(::kill(ui, SIGSTOP), 0);
  std::vector<std::string> flood;
  for (int i = 0; i < 3000; ++i)
    flood.push_back("flood " + std::to_string(i) + " " + std::string(80, 'x'));
  Result sent = SendLines(channel, flood);
  ::kill(ui, SIGCONT);
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::string screen;
  ASSERT_TRUE(pane->WaitText("flood 2999", &screen)) << screen;
  EXPECT_NE(screen.find("lost 1"), std::string::npos) << screen;
  pane->Keys({"g"});  // the oldest held: the marker stands before the torn records
  ASSERT_TRUE(pane->WaitText("--- lost: the channel overflowed ---", &screen)) << screen;
}

TEST_F(UiTest, QuitRestoresTheTerminalOnEveryWayOut) {
  Watchdog dog(120s);
  struct Case {
    CaseAt at;
    std::vector<std::string> keys;  // typed, or
    int signal;                     // sent
    std::string status;
  };
  const std::vector<Case> cases = {
      {CASE_AT, {"q"}, 0, "0"},
      {CASE_AT, {"C-c"}, 0, "0"},
      {CASE_AT, {"f", "q", "q"}, 0, "0"},  // from inside an editor
      {CASE_AT, {}, SIGTERM, "0"},
      {CASE_AT, {}, SIGHUP, "0"},
      // A crash: the terminal guard restores, and the process still dies
      // of the signal.
      {CASE_AT, {}, SIGSEGV, "139"},
      {CASE_AT, {}, SIGABRT, "134"},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    const std::string channel = UniqueName("ui-quit");
    auto pane = Start({channel});
    const std::string modes =
        "#{alternate_on} #{cursor_flag} #{keypad_flag} #{keypad_cursor_flag} #{mouse_any_flag}";
    // The ui's modes: the alternate screen, no cursor, keypad and mouse on.
    ASSERT_TRUE(WaitUntil([&] { return pane->Format(modes) == "1 0 1 1 1"; }))
        << pane->Format(modes);
    if (c.signal != 0) {
      const pid_t ui = pane->UiPid();
      ASSERT_GT(ui, 0);
      ::kill(ui, c.signal);
    } else {
      pane->Keys(c.keys);
    }
    std::string status;
    ASSERT_TRUE(pane->WaitEnded(&status)) << pane->Screen();
    EXPECT_EQ(status, c.status + "\n");
    EXPECT_EQ(pane->Format(modes), "0 1 0 0 0");
    EXPECT_EQ(pane->After(), pane->Before());
    EXPECT_FALSE(pane->Before().empty());
    // The channel is free again for the next listener.
    ravelin::ChannelInfo info;
    EXPECT_TRUE(WaitUntil([&] { return !FindChannel(channel, &info) || !info.listener_alive; }));
  }
}

TEST_F(UiTest, AChannelHeldByAnotherListenerNamesItsHolder) {
  Watchdog dog(120s);
  const std::string held = UniqueName("ui-held"), free = UniqueName("ui-free");
  auto viewer = StartViewer(held, {});
  // One of two channels taken: the ui runs on the other and says why.
  auto pane = std::make_unique<Pane>(tmux_, std::vector<std::string>{held, free}, 160, 20);
  ASSERT_TRUE(WaitAttached(free));
  std::string screen;
  ASSERT_TRUE(
      pane->WaitText("already has a listener: pid " + std::to_string(viewer->pid()), &screen))
      << screen;
  pane.reset();
  // All of them taken: nothing to show, the reason on standard error.
  Result r = RunOnTerminal(
      {"ui", held}, {"TERM=screen", "XDG_CONFIG_HOME=/nonexistent", "XDG_STATE_HOME=/nonexistent"},
      [] {});
  EXPECT_EQ(r.status, 69) << r.out;
  EXPECT_NE(r.out.find("cannot view channel '" + held + "': "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pid " + std::to_string(viewer->pid())), std::string::npos) << r.out;
}

// A collector on `channel` with its store in a state folder of the test's
// own, which a ui finds through the environment it gives.
class StoreCollector {
 public:
  explicit StoreCollector(const std::string& channel) {
    char dir[] = "/tmp/ravelin-ui-store-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    state_ = dir;
    ::mkdir((state_ + "/ravelin").c_str(), 0700);
    tool_ = std::make_unique<Tool>(std::vector<std::string>{"capture", "-c", channel, "--store",
                                                            state_ + "/ravelin/capture.sqlite"});
    EXPECT_TRUE(WaitAttached(channel)) << "the collector did not take " << channel;
  }
  ~StoreCollector() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }
  void Stop() {
    if (!tool_) return;
    ::kill(tool_->pid(), SIGTERM);
    tool_->Finish(60s);
    tool_.reset();
  }
  pid_t pid() const { return tool_->pid(); }
  // Until the store holds `count` records.
  bool WaitStored(std::size_t count) const {
    return WaitUntil(
        [&] {
          std::string why;
          auto reader = tools::StoreReader::Open(state_ + "/ravelin/capture.sqlite", &why);
          if (!reader) return false;
          tools::StoreFilter records;
          records.losses = false;
          std::size_t n = 0;
          reader->Read(
              records, 0, 0, [&](const tools::StoredRow&) { return ++n, true; }, &why);
          return n >= count;
        },
        kShowLimit);
  }
  std::vector<std::string> env() const { return {"XDG_STATE_HOME=" + state_}; }

 private:
  std::string state_;
  std::unique_ptr<Tool> tool_;
};

// With a collector on the channel the ui reads its store: what a program
// wrote before the ui started is there, and what comes later follows.
TEST_F(UiTest, WithACollectorItShowsTheStoreAndFollowsIt) {
  Watchdog dog(180s);
  const std::string channel = UniqueName("ui-store");
  StoreCollector collector(channel);
  // The program has ended before the ui starts.
  ASSERT_EQ(SendLines(channel, {"Pid: 4711 stored one", "stored two", "stored three"}).status, 0);
  {
    auto pane =
        std::make_unique<Pane>(tmux_, std::vector<std::string>{channel}, 160, 24, collector.env());
    std::string screen;
    ASSERT_TRUE(pane->WaitText("stored three", &screen)) << screen;
    EXPECT_NE(screen.find("stored one"), std::string::npos) << screen;
    EXPECT_NE(screen.find("4711"), std::string::npos) << screen;
    ASSERT_EQ(SendLines(channel, {"live four"}).status, 0);
    ASSERT_TRUE(pane->WaitText("live four", &screen)) << screen;
    std::vector<std::string> lines = SplitLines(screen);
    std::string status = lines.at(lines.size() - 2);
    for (const std::string& item :
         {std::string("LIVE"), std::string("shown 4 / held 4"),
          "collector pid " + std::to_string(collector.pid()), std::string("store: 4 records")})
      EXPECT_NE(status.find(item), std::string::npos) << item << ": " << status;
    EXPECT_EQ(status.find("in memory"), std::string::npos) << status;
    // The collector stopped: the store stays on the screen, the status says so.
    collector.Stop();
    ASSERT_TRUE(pane->WaitText("no collector, store: 4 records", &screen)) << screen;
    EXPECT_NE(screen.find("stored one"), std::string::npos) << screen;
    pane->Keys({"q"});
    std::string ended;
    ASSERT_TRUE(pane->WaitEnded(&ended));
    EXPECT_EQ(ended, "0\n");
  }
}

// The ui loads the newest screenfuls of the store; moving up past the
// oldest of them reads older ones, until the store's first.
TEST_F(UiTest, ScrollingBackPastTheOldestReadsOlderRecordsFromTheStore) {
  Watchdog dog(180s);
  const std::string channel = UniqueName("ui-storeback");
  StoreCollector collector(channel);
  std::vector<std::string> lines;
  for (int i = 0; i < 2500; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "record %04d", i);
    lines.push_back(text);
  }
  ASSERT_EQ(SendLines(channel, lines).status, 0);
  ASSERT_TRUE(collector.WaitStored(lines.size()));
  auto pane =
      std::make_unique<Pane>(tmux_, std::vector<std::string>{channel}, 160, 24, collector.env());
  std::string screen;
  ASSERT_TRUE(pane->WaitText("record 2499", &screen)) << screen;
  ASSERT_TRUE(pane->WaitText("held 1000", &screen)) << screen;
  pane->Keys({"Home"});
  ASSERT_TRUE(pane->WaitText("held 2000", &screen)) << screen;
  EXPECT_NE(screen.find("record 1500"), std::string::npos) << screen;
  pane->Keys({"Home"});
  ASSERT_TRUE(pane->WaitText("held 2500", &screen)) << screen;
  pane->Keys({"Home"});
  ASSERT_TRUE(pane->WaitText("record 0000", &screen)) << screen;
  // Read from the store before the live ones, it is the first of the list.
  pane->Keys({"Enter"});
  ASSERT_TRUE(pane->WaitText("message     record 0000", &screen)) << screen;
  EXPECT_EQ(SplitLines(screen).at(0).rfind("Record 1 of 2500 ", 0), 0u) << screen;
  // Cleared, what was before does not come back (a ui that has not reached
  // the store's start yet); what comes next does.
  pane.reset();
  pane = std::make_unique<Pane>(tmux_, std::vector<std::string>{channel}, 160, 24, collector.env());
  ASSERT_TRUE(pane->WaitText("held 1000", &screen)) << screen;
  pane->Keys({"c"});
  ASSERT_TRUE(pane->WaitText("held 0 ", &screen)) << screen;
  pane->Keys({"Home"});
  ASSERT_EQ(SendLines(channel, {"after the clear"}).status, 0);
  ASSERT_TRUE(pane->WaitText("after the clear", &screen)) << screen;
  EXPECT_NE(screen.find("shown 1 / held 1 "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("record 0"), std::string::npos) << screen;
}

TEST(Ui, NeedsATerminalThatMovesItsCursor) {
  Watchdog dog(60s);
  const std::string channel = UniqueName("ui-noterm");
  Result piped = RunTool({"ui", channel});
  EXPECT_EQ(piped.status, 64);
  EXPECT_NE(piped.err.find("ravelin: ui needs a terminal"), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find("use ravelin view"), std::string::npos) << piped.err;
  for (const char* term : {"TERM=dumb", "TERM"}) {
    SCOPED_TRACE(term);
    Result dumb = RunOnTerminal({"ui", channel}, {term}, [] {});
    EXPECT_EQ(dumb.status, 64) << dumb.out;
    EXPECT_NE(dumb.out.find("ui needs a terminal that can move its cursor"), std::string::npos)
        << dumb.out;
  }
  // No listener was left behind.
  ravelin::ChannelInfo info;
  EXPECT_FALSE(FindChannel(channel, &info) && info.listener_alive);
}

}  // namespace
