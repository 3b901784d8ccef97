// ui.conf: where it is, and that what the ui writes it reads back the same.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/ui/config.h"

namespace {

namespace ui = ravelin::tools::ui;
using ui::Field;

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UiConfig, Path) {
  // The first argument stands for XDG_CONFIG_HOME and wins over the home folder when it is an
  // absolute path.
  EXPECT_EQ(ui::ConfigPath("/x/cfg", "/home/me"), "/x/cfg/ravelin/ui.conf");
  EXPECT_EQ(ui::ConfigPath(nullptr, "/home/me"), "/home/me/.config/ravelin/ui.conf");
  // A relative or empty XDG_CONFIG_HOME does not count.
  EXPECT_EQ(ui::ConfigPath("rel/cfg", "/home/me"), "/home/me/.config/ravelin/ui.conf");
  EXPECT_EQ(ui::ConfigPath("", "/home/me"), "/home/me/.config/ravelin/ui.conf");
  // With neither folder given there is no place for the file, which the empty path tells.
  EXPECT_EQ(ui::ConfigPath(nullptr, nullptr), "");
}

TEST(UiConfig, RoundTripKeepsEveryRuleExactly) {
  ui::UiConfig c;
  // A rule is include or exclude, field, pattern and whether it is on, which it is when left out.
  // The channel rule is off, so that state has to survive the round trip too.
  c.filters = {
      {true, Field::kText, "error|warn"},
      // Blanks, backslashes and a leading blank stay as typed: no quoting.
      {false, Field::kText, " \\bheart beat\\b  (?i)x"},
      {true, Field::kChannel, "^日本$", false},
      {true, Field::kPid, "4711,4712"},
      {false, Field::kLevel, "debug..info"},
      {true, Field::kCommand, "^my app"},
  };
  // The second pattern holds blanks and a #, so a parser that cut comments off the end of a line
  // would lose part of it.
  c.highlights = {
      {"timeout", {ui::Color::kRed, ui::Color::kDefault}, true},
      {"\\bpanic\\b # not a comment", {ui::Color::kWhite, ui::Color::kRed}, false},
  };
  ui::ColumnSet columns{};
  columns[0] = columns[2] = columns[7] = true;
  c.columns = columns;
  c.time = ui::TimeSource::kReceived;
  const std::string text = ui::FormatConfig(c);
  ui::UiConfig back = ui::ParseConfig(text);
  // front() is evaluated only when the expectation fails, and then the list has an entry.
  EXPECT_TRUE(back.problems.empty()) << back.problems.front();
  EXPECT_EQ(back, c) << text;
  // Formatting what was parsed gives the same text again, so loading and saving repeatedly does
  // not alter the file.
  EXPECT_EQ(ui::FormatConfig(back), text);
}

TEST(UiConfig, LinesNotUnderstoodAreToldAndKept) {
  const std::string text =
      "# a comment\n"
      "filter include text ok\n"
      "filter sideways text x\n"
      "filter include colour red\n"
      "filter include pid twelve\n"
      "filter include text (open\n"
      "highlight pink x\n"
      "highlight red \x1b[31m\n"
      "columns time,size\n"
      "colour me\n";
  ui::UiConfig c = ui::ParseConfig(text);
  ASSERT_EQ(c.filters.size(), 1u);
  EXPECT_EQ(c.filters[0].pattern, "ok");
  EXPECT_TRUE(c.highlights.empty());
  ASSERT_EQ(c.problems.size(), 8u);
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(c.problems[0].rfind("line 3: ", 0), 0u) << c.problems[0];
  EXPECT_EQ(c.problems[7].rfind("line 10: ", 0), 0u) << c.problems[7];
  for (const std::string& p : c.problems) EXPECT_EQ(p.find('\x1b'), std::string::npos) << p;
  // Written back as they were, after what the ui understands.
  const std::string again = ui::FormatConfig(c);
  EXPECT_NE(again.find("filter sideways text x\n"), std::string::npos);
  EXPECT_NE(again.find("colour me\n"), std::string::npos);
  EXPECT_EQ(ui::ParseConfig(again).kept, c.kept);
}

TEST(UiConfig, SaveMakesTheFoldersAndLoadReadsItBack) {
  // mkdtemp writes the name it picks over the Xs, so this has to be a writable array.
  char dir[] = "/tmp/ravelin-ui-config-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The folder takes the place of XDG_CONFIG_HOME. Its ravelin subfolder does not exist until
  // SaveConfig makes it.
  const std::string path = ui::ConfigPath(dir, nullptr);
  ui::UiConfig missing;
  std::string why;
  ASSERT_TRUE(ui::LoadConfig(path, &missing, &why)) << why;  // no file yet: nothing set
  EXPECT_EQ(missing, ui::UiConfig());

  ui::UiConfig c;
  c.filters = {{false, Field::kText, "noise"}};
  c.highlights = {{"alarm", {ui::Color::kYellow, ui::Color::kDefault}, true}};
  // SaveConfig returns the problem as text, empty on success, where LoadConfig returns a bool and
  // fills in why.
  ASSERT_EQ(ui::SaveConfig(path, c), "");
  struct stat st;
  ASSERT_EQ(::stat((std::string(dir) + "/ravelin").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves the permission bits. The folder, and the
  // file below, must be open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ui::UiConfig back;
  ASSERT_TRUE(ui::LoadConfig(path, &back, &why)) << why;
  EXPECT_EQ(back, c) << Slurp(path);
  // A second save replaces the file whole.
  c.filters.clear();
  ASSERT_EQ(ui::SaveConfig(path, c), "");
  EXPECT_EQ(Slurp(path).find("noise"), std::string::npos);

  ::unlink(path.c_str());
  ::rmdir((std::string(dir) + "/ravelin").c_str());
  ::rmdir(dir);
}

}  // namespace
