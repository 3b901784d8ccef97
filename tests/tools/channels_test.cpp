// The commands on channels as a whole (ravelin dump, clear, list) as a real
// program.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/object_store.h"
#include "ravelin/ravelin.h"
#include "support/case_at.h"
#include "support/cli_runner.h"
#include "support/gate.h"
#include "support/json_lines.h"
#include "support/test_support.h"
#include "tools/escape.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;
using testing::MatchesRegex;
namespace tools = ravelin::tools;

TEST(Channels, DumpEscapesOnATerminalAndIsExactOnAPipe) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-dump");
  CTraceObject holder(channel.c_str());  // keeps the channel between the commands
  // Six bytes of text and the NUL that send adds make the 7 that dump reports, and the same seven
  // bytes appear in the hex part as 61 62 1b 5b 32 4a 00.
  ASSERT_EQ(RunTool({"send", "--channel", channel, "ab\x1b[2J"}).status, 0);

  Result piped = RunTool({"dump", channel});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("CSharedMemory::m_pSharedMemoryHeader->m_lSize 7 \n"),
            std::string::npos);
  EXPECT_NE(piped.out.find("char data follows\nab\x1b[2J"s + '\0' + "\n"), std::string::npos);
  EXPECT_NE(piped.out.find("hex data follows\n61621b5b324a00\n\n"), std::string::npos);

  Result shown = RunOnTerminal({"dump", channel}, {"TERM=xterm"}, [] {});
  EXPECT_EQ(shown.status, 0);
  // The escape byte and the NUL now appear as the visible text \x1b and \x00, so the stored "clear
  // screen" sequence cannot act on the terminal. Lines end in \r\n because the terminal turns each
  // newline into that pair.
  EXPECT_NE(shown.out.find("char data follows\r\nab\\x1b[2J\\x00\r\n"), std::string::npos)
      << tools::EscapeText(shown.out);
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);

  Result cleared = RunTool({"clear", channel});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  // The holder still has the channel open, so clear empties it without removing it, and a second
  // dump finds it with size 0.
  Result after = RunTool({"dump", channel});
  EXPECT_NE(after.out.find("m_lSize 0 \n"), std::string::npos) << after.out;
}

// A channel left by a process killed while it held it.
void LeaveStale(const std::string& name) {
  // The child opens the gate only after its Write, so the parent's kill cannot come before the
  // three bytes are in the channel. SIGKILL runs no destructors, which is what leaves the channel
  // behind.
  Gate ready;
  pid_t crasher = Spawn([&] {
    CTraceObject w(name.c_str());
    long n;
    int wr;
    w.Write(const_cast<char*>("abc"), 3, &n, &wr);
    if (!ready.Open()) return 1;
    ::pause();
    return 0;
  });
  const bool took_it = ready.Wait();
  ::kill(crasher, SIGKILL);
  // The child is killed and reaped before the gate's result is checked, so a failed start leaves
  // no child behind. A death by signal is reported the way shells do it, 128 plus the signal
  // number, here 137.
  EXPECT_EQ(WaitChild(crasher, 20s), 128 + SIGKILL);
  // ASSERT returns from this helper only. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that
  // their own test stops as well.
  ASSERT_TRUE(took_it) << "the crasher did not take the channel";
}

// The files of the user's named objects whose names begin with `name` (a
// name of plain bytes, which stand for themselves in file names).
std::vector<std::string> FilesOf(const std::string& name) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(ravelin::platform::ObjectFolderPath().c_str());
  if (dir == nullptr) return found;  // no folder, no files
  // The match is by prefix, so files that add a suffix to the channel name, such as _SharedMutex,
  // are found too.
  for (const dirent* e; (e = ::readdir(dir)) != nullptr;)
    if (std::string(e->d_name).rfind(name, 0) == 0) found.push_back(e->d_name);
  ::closedir(dir);
  return found;
}

// dump opens only what a live process holds: a missing channel is named
// as missing and not created, a stale leftover is left as it is.
TEST(Channels, DumpCreatesNothingAndTakesNoLeftoverOver) {
  Watchdog dog(120s);
  const std::string held = UniqueName("cli-dump-held");
  const std::string missing = UniqueName("cli-dump-missing");
  const std::string stale = UniqueName("cli-dump-stale");
  CTraceObject holder(held.c_str());
  // Proves that FilesOf can find the files of an existing channel. Without this, the empty result
  // expected for the missing channel at the end would also pass if FilesOf looked in the wrong
  // place.
  ASSERT_FALSE(FilesOf(held).empty()) << "FilesOf sees no channel at all";
  ASSERT_NO_FATAL_FAILURE(LeaveStale(stale));
  struct Case {
    CaseAt at;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {CASE_AT,
       {"dump", missing},
       "ravelin: cannot dump channel '" + missing + "': there is no such channel"},
      {CASE_AT,
       {"dump", "-c", missing},
       "ravelin: cannot dump channel '" + missing + "': there is no such channel"},
      {CASE_AT,
       {"dump", stale},
       "ravelin: cannot dump channel '" + stale + "': no live process holds it"},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    Result r = RunTool(c.args);
    // 69 is EX_UNAVAILABLE of sysexits.h. The message is compared from the start of standard
    // error, so nothing may be printed ahead of it, but text may follow.
    EXPECT_EQ(r.status, 69);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  EXPECT_EQ(FilesOf(missing), std::vector<std::string>{});
  ravelin::ChannelInfo info;
  // The refused dump must leave the leftover as the killed child left it: still stale, and still
  // holding the 3 bytes of "abc".
  ASSERT_TRUE(FindChannel(stale, &info));
  EXPECT_TRUE(info.stale);
  EXPECT_EQ(info.bytes_held, 3);
  EXPECT_EQ(RunTool({"dump", held}).status, 0);
  CTraceObject cleanup(stale.c_str());  // taken over, removed as this process ends
}

TEST(Channels, ListFitsItsColumnsToTheTerminal) {
  Watchdog dog(120s);
  const std::string plain = UniqueName("f");
  const std::string accented = UniqueName("caf\xc3\xa9");  // one column, two bytes
  // Padded to exactly 120 bytes, twice the terminal's 60 columns, so the name can never share a
  // line with its cells. The name from UniqueName must not be longer than 120 bytes, as the
  // subtraction is unsigned.
  std::string wide = UniqueName("w");
  wide += std::string(120 - wide.size(), 'x');
  CTraceObject a(plain.c_str()), b(accented.c_str()), c(wide.c_str());

  // On a terminal 60 columns wide: every row fits, and the long name stands
  // whole on a line of its own above its row.
  Result shown = RunOnTerminal({"list"}, {"COLUMNS=60", "TERM=xterm"}, [] {});
  EXPECT_EQ(shown.status, 0);
  std::vector<std::string> lines = SplitLines(shown.out);
  // The terminal ends lines with \r\n. The \r has to go before whole lines are compared and their
  // widths measured.
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  ASSERT_FALSE(lines.empty());
  const std::size_t state = lines[0].find("STATE");
  ASSERT_NE(state, std::string::npos) << lines[0];
  // Returns the index of the first line that begins with the name, or lines.size() if there is
  // none, so callers check the result before they index. It captures lines by reference and
  // therefore searches the piped output once lines is assigned again below.
  auto row = [&](const std::string& name) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(name, 0) == 0) return i;
    return lines.size();
  };
  for (const std::string& line : lines)
    if (line != wide) {
      EXPECT_LE(tools::DisplayWidth(line), 60u) << line;
    }
  const std::size_t at = row(wide);
  // Checks two things at once: the name was found, and a line follows it to hold its cells.
  ASSERT_LT(at + 1, lines.size()) << shown.out;
  EXPECT_EQ(lines[at], wide);
  EXPECT_THAT(lines[at + 1], MatchesRegex(" +0 +0 +- +live"));
  EXPECT_EQ(lines[at + 1].find("live"), state);
  ASSERT_LT(row(plain), lines.size()) << shown.out;
  EXPECT_EQ(lines[row(plain)].find("live"), state);
  ASSERT_LT(row(accented), lines.size()) << shown.out;
  // find counts bytes, while the table is aligned by columns. The accented letter is one column
  // but two bytes, so in a correctly aligned row "live" starts one byte later than STATE does in
  // the header.
  EXPECT_EQ(lines[row(accented)].find("live"), state + 1) << "padded by columns, not bytes";

  // A pipe gets every name in its row, for programs.
  Result piped = RunTool({"list"});
  EXPECT_EQ(piped.status, 0);
  lines = SplitLines(piped.out);
  ASSERT_LT(row(wide), lines.size()) << piped.out;
  EXPECT_THAT(lines[row(wide)], MatchesRegex(wide + " +0 +0 +- +live"));
}

TEST(Channels, ListShowsHeldBytesListenersAndStaleLeftovers) {
  Watchdog dog(120s);
  const std::string held = UniqueName("cli-list-held");
  const std::string watched = UniqueName("cli-list-watched");
  const std::string stale = UniqueName("cli-list-stale");
  CTraceObject writer(held.c_str());
  long written = 0;
  int wrapped = 0;
  // A direct Write stores just the 5 bytes it is given, with no NUL added as send does, hence the
  // "5" expected below.
  ASSERT_EQ(writer.Write(const_cast<char*>("12345"), 5, &written, &wrapped), 0);
  // The viewer object lives to the end of the test, so the channel has its listener during both
  // list commands. Nothing is sent there, and its row shows 0 bytes.
  auto viewer = StartViewer(watched, {});
  // A process that dies holding a channel leaves a stale one.
  ASSERT_NO_FATAL_FAILURE(LeaveStale(stale));

  Result json = RunTool({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  std::map<std::string, JsonLine> rows;
  for (const std::string& line : SplitLines(json.out)) {
    JsonLine j;
    ASSERT_TRUE(j.Parse(line)) << line;
    rows[j.Get("name")] = j;
  }
  // operator[] on a map creates a missing entry, so the rows are counted first; otherwise an
  // absent channel would show up only as empty fields.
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
  auto row = [&](const std::string& name) {
    for (const std::string& line : SplitLines(text.out))
      if (line.rfind(name + " ", 0) == 0) return line;
    return std::string("<none>");
  };
  EXPECT_THAT(row(held), MatchesRegex(".* 5 *0 *- *live"));
  EXPECT_THAT(row(watched), MatchesRegex(".* 0 *0 *attached *live"));
  EXPECT_THAT(row(stale), MatchesRegex(".* 3 *0 *- *stale"));

  // Opening the leftover takes it over; this process removes it at exit.
  CTraceObject cleanup(stale.c_str());
}

TEST(Channels, ListAndClearStaleLeftovers) {
  Watchdog dog(120s);
  const std::string stale = UniqueName("cli-stale");
  const std::string stale_too = UniqueName("cli-stale-too");
  const std::string live = UniqueName("cli-live");
  CTraceObject holder(live.c_str());
  ASSERT_NO_FATAL_FAILURE(LeaveStale(stale));
  ASSERT_NO_FATAL_FAILURE(LeaveStale(stale_too));
  // What a process killed while it made its files may leave: a stub of a
  // region, an empty mutex file.
  const std::string stub = UniqueName("cli-stub"), empty = UniqueName("cli-empty") + "_SharedMutex";
  // The stub gets 100 filler bytes and the mutex file none. O_EXCL makes the open fail if the file
  // already exists, so the test never overwrites one. For the empty file the write of 0 bytes
  // returns 0, which equals size, and the same check holds.
  for (const auto& [name, size] : {std::pair{stub, 100}, std::pair{empty, 0}}) {
    const std::string path = ravelin::platform::ObjectFilePath(name);
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, std::string(static_cast<std::size_t>(size), '\x5A').data(), size), size);
    ::close(fd);
  }

  Result listed = RunTool({"list", "--stale", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::map<std::string, JsonLine> rows;
  for (const std::string& line : SplitLines(listed.out)) {
    JsonLine j;
    ASSERT_TRUE(j.Parse(line)) << line;
    // Checked on every row, so the damaged files must be listed as stale too; the damaged field is
    // what tells them from ordinary leftovers.
    EXPECT_EQ(j.Get("stale"), "true");
    rows[j.Get("name")] = j;
  }
  EXPECT_EQ(rows.count(stale), 1u);
  EXPECT_EQ(rows.count(stale_too), 1u);
  EXPECT_EQ(rows.count(live), 0u);
  for (const std::string& damaged : {stub, empty}) {
    ASSERT_EQ(rows.count(damaged), 1u) << listed.out;
    EXPECT_EQ(rows[damaged].Get("damaged"), "true");
  }
  EXPECT_EQ(rows[stale].Get("damaged"), "false");

  Result cleared = RunTool({"clear", "--stale"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_NE(cleared.out.find("removed stale channel " + stale + "\n"), std::string::npos)
      << cleared.out;
  ravelin::ChannelInfo info;
  EXPECT_FALSE(FindChannel(stale, &info));
  EXPECT_FALSE(FindChannel(stale_too, &info));
  // The channel this process holds must survive the sweep that removed the leftovers.
  EXPECT_TRUE(FindChannel(live, &info));
  EXPECT_EQ(RunTool({"list", "--stale"}).out.find(stale), std::string::npos);
  for (const std::string& damaged : {stub, empty}) {
    EXPECT_NE(cleared.out.find("removed damaged leftover " + damaged + "\n"), std::string::npos)
        << cleared.out;
    // access fails once the file is gone, so this checks the folder itself and not just what clear
    // printed.
    EXPECT_NE(::access(ravelin::platform::ObjectFilePath(damaged).c_str(), F_OK), 0) << damaged;
  }

  // clear on one stale channel removes it as well.
  ASSERT_NO_FATAL_FAILURE(LeaveStale(stale));
  // With no live holder, clear removes the channel altogether, whereas a held channel is only
  // emptied. The name could be used again here because the sweep above had removed the first
  // leftover.
  EXPECT_EQ(RunTool({"clear", stale}).status, 0);
  EXPECT_FALSE(FindChannel(stale, &info));
}

}  // namespace
