// The command line of ravelin as a real program: help, version, usage
// errors and exit statuses, the channel option, bash completion.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/object_store.h"
#include "platform/user_dir.h"
#include "ravelin/ravelin.h"
#include "ravelin/ravelin_c.h"
#include "ravelin/version.h"
#include "support/case_at.h"
#include "support/cli_runner.h"
#include "support/json_lines.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;

TEST(Cli, HelpAndVersion) {
  Result version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version line also carries the object layout number. Both values come from the library's
  // headers, so the expectation follows a change there without an edit here.
  EXPECT_EQ(version.out, "ravelin "s + RAVELIN_VERSION_STRING + " (layout " +
                             std::to_string(RAVELIN_OBJECT_LAYOUT) + ")\n");
  // The first entry asks for the program's own help, the others for the help of one subcommand
  // each. A new subcommand needs an entry here to be covered.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"view", "--help"},
                                             {"send", "--help"},
                                             {"dump", "--help"},
                                             {"clear", "--help"},
                                             {"list", "--help"},
                                             {"run", "--help"},
                                             {"ui", "--help"},
                                             {"capture", "--help"}}) {
    SCOPED_TRACE(args[0]);
    Result help = RunTool(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
  }
  // --highlight is an option of view, so finding it shows that the subcommand prints its own
  // options and not just a general text with "Usage:" in it.
  EXPECT_NE(RunTool({"view", "--help"}).out.find("--highlight"), std::string::npos);
  // The footer names every exit status.
  const std::string footer = RunTool({"--help"}).out;
  // Each string is a status together with the first words of its meaning, so a number that stands
  // beside the wrong text fails as well. 64, 69, 73 and 74 follow sysexits.h, and 127 is the
  // status shells use for a command that is not found.
  for (const char* code :
       {"0 success", "1 a channel", "64 usage", "69 a channel", "73 the --output file or the store",
        "74 reading input", "127 it is not found"})
    EXPECT_NE(footer.find(code), std::string::npos) << code << "\n" << footer;
}

// Every usage error, the parser's included, is one line in one form: what
// is wrong, then what to type instead.
TEST(Cli, UsageErrorsSayWhatToTypeInstead) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-usage");
  // 300 plain bytes are more than the 255 that Linux file systems commonly allow in one file name,
  // and a channel's name becomes part of file names.
  const std::string too_long(300, 'n');
  // More channels than one process can listen to.
  std::vector<std::string> view_too_many = {"view"};
  // One name more than the limit: with a limit of 256 the loop makes 257 names, the two numbers
  // the expected message gives. A changed limit needs that message changed too, since the numbers
  // are written out there.
  for (int i = 0; i < RAVELIN_MAX_LISTENERS + 1; ++i)
    view_too_many.push_back(channel + "-" + std::to_string(i));
  // One command line and the text it must produce. Every case here expects status 64, so a failure
  // with another status belongs in another test.
  struct Case {
    CaseAt at;
    std::vector<std::string> args;
    std::string message;  // after "ravelin: ", up to the end of the line or a part of it
  };
  // The messages mostly name an option by its long form even when the short one was typed: -n is
  // reported as --lines, -c as --channel and -o as --format, while -p stays -p. Entries that stop
  // in the middle of a sentence are deliberate, since the text is searched for and not compared
  // whole. Where a case differs from its neighbour by one word, as --max-age with "forever" and
  // with "0", both must give the same advice.
  const std::vector<Case> cases = {
      {CASE_AT,
       {},
       "no subcommand given; use one of view, ui, send, run, capture, dump, clear or list"},
      {CASE_AT,
       {"bogus", "x"},
       "unknown subcommand 'bogus'; use one of view, ui, send, run, capture, dump, clear "
       "or list, as in 'ravelin view CHANNEL' or 'ravelin send TEXT'"},
      {CASE_AT,
       {"--bogus"},
       "unknown option '--bogus'; options follow the subcommand; try 'ravelin --help'"},
      {CASE_AT,
       {"view", "--bogus"},
       "unknown option '--bogus' for 'ravelin view'; try 'ravelin view --help'"},
      {CASE_AT,
       {"send", "-x", "text"},
       "unknown option '-x' for 'ravelin send'; to send text that begins with "
       "'-' use: ravelin send -- TEXT"},
      {CASE_AT,
       {"list", "extra"},
       "unexpected argument 'extra'; to list only some channels use: ravelin list -c NAME"},
      {CASE_AT,
       {"dump", channel, "extra"},
       "unexpected argument 'extra'; dump shows one channel: ravelin dump [CHANNEL]"},
      {CASE_AT, {"send", "-c"}, "--channel needs a NAME; try 'ravelin send --help'"},
      {CASE_AT,
       {"view", channel, "--count", "0"},
       "--count takes a whole number above 0, not '0'; try 'ravelin view --help'"},
      {CASE_AT,
       {"view", channel, "-n", "1.5"},
       "--lines takes a whole number of 0 or more, not '1.5'"},
      {CASE_AT,
       {"view", channel, "-n", "-1"},
       "--lines takes a whole number of 0 or more, not '-1'"},
      {CASE_AT,
       {"view", channel, "--duration", "-1"},
       "--duration takes a number above 0, not '-1'"},
      {CASE_AT,
       {"view", channel, "--since", "soon"},
       "--since takes a time, not 'soon'; use a time such as "
       "'2026-12-25 18:00', '18:00', 'today', 'yesterday', '-10min' or '1h ago'"},
      {CASE_AT, {"view", channel, "--until", "25:00"}, "--until takes a time, not '25:00'"},
      {CASE_AT,
       {"view", channel, "-p", "loud"},
       "-p takes a level, not 'loud'; use one of emerg, alert, crit, err, "
       "warning, notice, info, debug or 0 to 7"},
      {CASE_AT, {"view", channel, "--pid", "0"}, "--pid takes a whole number above 0, not '0'"},
      {CASE_AT,
       {"ui", channel, "--scrollback", "0"},
       "--scrollback takes a whole number above 0, not '0'; try 'ravelin ui --help'"},
      {CASE_AT, {"ui", ""}, "the channel name must not be empty;"},
      {CASE_AT,
       {"view", channel, "--time", "weekly"},
       "--time takes none, received, clock, elapsed, delta or writer, "
       "not 'weekly'; try 'ravelin view --help'"},
      {CASE_AT,
       {"view", channel, "--color", "sometimes"},
       "--color takes auto, always or never, not 'sometimes'"},
      {CASE_AT, {"view", channel, "-o", "xml"}, "--format takes text or json, not 'xml'"},
      {CASE_AT,
       {"view", channel, "--json", "-o", "json"},
       "--json cannot be used with --format; --json is the same as -o json"},
      {CASE_AT,
       {"view", channel, "--raw", "--grep", "x"},
       "--raw cannot be used with --grep; --raw shows whole blocks, "
       "unfiltered; drop one of them"},
      {CASE_AT, {"view", channel, "-g", "(unclosed"}, "invalid regular expression '(unclosed': "},
      {CASE_AT,
       {"view", channel, "--syslog=nosuch"},
       "unknown syslog facility 'nosuch'; use one of kern, user,"},
      {CASE_AT,
       {"view", channel, "--syslog="},
       "--syslog= needs a FACILITY; use --syslog=local0 and the like"},
      {CASE_AT,
       {"view", channel, "--syslog", "--syslog-max-priority", "severe"},
       "--syslog-max-priority takes a level, not 'severe'; use one of emerg, alert,"},
      {CASE_AT,
       {"view", channel, "--syslog-max-priority", "err"},
       "--syslog-max-priority applies to the system log only; add --syslog[=FACILITY]"},
      {CASE_AT,
       {"view", channel, "--journal-max-priority", "err"},
       "--journal-max-priority applies to the journal only; add --journal"},
      {CASE_AT,
       {"capture", channel, "--journal-max-priority", "err"},
       "--journal-max-priority applies to the journal only; add --journal"},
      {CASE_AT,
       {"view", channel, "--journal", "--journal-max-priority", "severe"},
       "--journal-max-priority takes a level, not 'severe'; use one of emerg, alert,"},
      {CASE_AT,
       {"capture", channel, "--journal", "--journal-max-priority", "severe"},
       "--journal-max-priority takes a level, not 'severe'; use one of emerg, alert,"},
      {CASE_AT,
       {"send", "--raw", "--channel", channel, "text"},
       "--raw sends standard input and takes no TEXT; to "
       "send TEXT use: ravelin send TEXT"},
      {CASE_AT, {"send", "--raw", "--tag", "t", "-c", channel}, "cannot be used with --"},
      {CASE_AT,
       {"send", "--tag", std::string(2000, 't'), "-c", channel, "x"},
       "the tag is too long (2000 bytes, at "
       "most 1024); use a shorter --tag"},
      {CASE_AT,
       {"run", "-c", channel},
       "run needs a command to run; use: ravelin run [-c NAME] [-t TAG] [-q] -- "
       "COMMAND [ARG...]"},
      {CASE_AT,
       {"dump", channel, "-c", channel},
       "the channel is given twice; use either ravelin dump CHANNEL or "
       "ravelin dump -c CHANNEL"},
      {CASE_AT,
       {"clear", "--stale", channel},
       "--stale removes every stale channel and takes no channel; to clear "
       "one channel use: ravelin clear CHANNEL"},
      {CASE_AT,
       {"capture", channel, "--max-size", "10x"},
       "--max-size takes a size such as 512M or 2G, not '10x'; "
       "try 'ravelin capture --help'"},
      {CASE_AT,
       {"capture", channel, "--max-size", "100K"},
       "--max-size takes a size of at least 1M, not '100K'"},
      {CASE_AT,
       {"capture", channel, "--max-age", "forever"},
       "--max-age takes a duration such as 12h, 30d or 1w, "
       "not 'forever'"},
      {CASE_AT,
       {"capture", channel, "--max-age", "0"},
       "--max-age takes a duration such as 12h, 30d or 1w, not '0'"},
      {CASE_AT,
       {"capture", channel, "--store", ""},
       "--store needs a PATH; leave --store out for the default store"},
      {CASE_AT, {"capture", ""}, "the channel name must not be empty;"},
      {CASE_AT,
       {"view", ""},
       "the channel name must not be empty; name a channel, or leave the name out for DebugOutput"},
      {CASE_AT, {"send", "--channel", "", "text"}, "the channel name must not be empty;"},
      {CASE_AT, {"dump", ""}, "the channel name must not be empty;"},
      // A name too long for the channel folder, with the reason.
      {CASE_AT,
       {"view", too_long, "--duration", "5"},
       "the channel name is too long (300 bytes once encoded"},
      {CASE_AT, {"send", "--channel", too_long, "x"}, "; use a shorter name"},
      {CASE_AT, {"run", "-c", too_long, "--", "true"}, "; use a shorter name"},
      {CASE_AT, {"dump", too_long}, "; use a shorter name"},
      {CASE_AT, view_too_many,
       "257 channels given, and one viewer shows at most 256; start a second viewer "
       "for the others"},
      {CASE_AT, {"clear", "-c", too_long}, "; use a shorter name"},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    Result r = RunTool(c.args);
    // 64 is EX_USAGE of sysexits.h. Standard output must stay empty, so a program that reads it
    // through a pipe never takes an error for data.
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ravelin: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // One line, the problem and the hint after "; ", nothing in the
    // parser's own words.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The semicolon and space separate the problem from the hint. A new message without a hint
    // therefore fails here even if its case above lists only the first half.
    EXPECT_NE(r.err.find("; "), std::string::npos) << r.err;
    // These are fragments of the argument parser's own messages. Finding one means that an error
    // reached the user without being put into the common form.
    for (const char* theirs : {"The following argument", "required", " excludes ", "Run 'ravelin",
                               " not in {", "Could not convert"})
      EXPECT_EQ(r.err.find(theirs), std::string::npos) << r.err;
    // A remark about the state of a channel would show that the command had gone on to look at
    // channels before its arguments were accepted.
    EXPECT_EQ(r.err.find("no process holds"), std::string::npos) << r.err;
  }
  // Many of the cases name this channel along with a bad argument. It must still not exist after
  // all of them, which shows that arguments are checked before a channel is opened.
  ravelin::ChannelInfo info;
  EXPECT_FALSE(FindChannel(channel, &info)) << "a usage error opened the channel";
}

// A refused open is reported with the library's own reason.  Each case runs
// on a /dev/shm of its own, whose user folder it may squat.
TEST(Cli, ARefusedOpenGivesTheLibrarysReason) {
  Watchdog dog(200s);
  namespace pf = ravelin::platform;
  // The paths are worked out once, out here, and name the same places inside each private
  // /dev/shm. They are also part of the expected messages, so the text is checked with the real
  // path in it.
  const std::string folder = pf::NamespacePath();
  const std::string objects = pf::ObjectFolderPath();
  const std::string removed = "; it must be removed before the channel can be used\n";
  // plant puts the obstacle in place and returns whether that worked, so a failed setup is
  // reported as such and not as a wrong message from the tool.
  struct Case {
    CaseAt at;
    std::function<bool()> plant;
    std::vector<std::string> args;
    std::string expected;  // the message line on standard error
  };
  // Builds a plant function for an obstacle inside the object folder, a FIFO or a symbolic link.
  // The inner lambda captures by value because it runs long after this call has returned, when the
  // parameters entry and fifo no longer exist.
  auto in_folder = [&](std::string entry, bool fifo) {
    return [=] {
      // The order matters: the outer folder must exist before the one inside it, and both before
      // the entry. The && chain stops at the first step that fails, and mode 0700 keeps the
      // folders to their owner.
      return ::mkdir(folder.c_str(), 0700) == 0 && ::mkdir(objects.c_str(), 0700) == 0 &&
             (fifo ? ::mkfifo((objects + "/" + entry).c_str(), 0600)
                   : ::symlink("/dev/shm", (objects + "/" + entry).c_str())) == 0;
    };
  };
  // The first two cases block the channel folder itself, the last two a single object inside a
  // proper folder. The message differs accordingly: it names either the folder or the object and
  // its role for the channel, and in both forms it says what is in the way and that it must be
  // removed.
  const Case cases[] = {
      {CASE_AT,
       [&] { return ::mkfifo(folder.c_str(), 0600) == 0; },
       {"send", "-c", "x", "hello"},
       "ravelin: cannot send to channel 'x': the channel folder " + folder +
           " is a FIFO, not a folder; it must be removed before you can trace\n"},
      {CASE_AT,
       [&] { return ::symlink("/dev/shm", folder.c_str()) == 0; },
       {"list"},
       "ravelin: cannot list the channels: the channel folder " + folder +
           " is a symbolic link, not a folder; it must be removed before you can trace\n"},
      {CASE_AT,
       in_folder("x_SharedMutex", false),
       {"send", "-c", "x", "hello"},
       "ravelin: cannot send to channel 'x': " + objects +
           "/x_SharedMutex, the mutex of channel \"x\", is a symbolic link" + removed},
      {CASE_AT,
       in_folder("x_ThreadLaunchEvent", true),
       {"view", "x", "--duration", "5"},
       "ravelin: cannot view channel 'x': " + objects +
           "/x_ThreadLaunchEvent, the launch event of channel \"x\", is a FIFO" + removed},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    // The obstacle is planted and the tool run inside the same private /dev/shm, so the user's
    // real folder is not touched and each case starts without the obstacle of the one before.
    // Failures travel back in the returned Report.
    EXPECT_IN_OWN_SHM(16 * 1024, 60s, [&] {
      Report report;
      CASE_CHECK(c.plant());
      Result r = RunTool(c.args);
      // 69 and not 64: the command line is correct here, and what cannot be had is the channel.
      CASE_CHECK(r.status == 69);
      CASE_CHECK(r.err.find(c.expected) != std::string::npos);
      // The tool's own words are added only on a mismatch, because the check alone does not show
      // what was printed instead.
      if (r.err.find(c.expected) == std::string::npos) report += "stderr: " + r.err;
      return report;
    });
  }
}

TEST(Cli, ChannelOptionOnEverySubcommand) {
  Watchdog dog(120s);
  const std::string channel = UniqueName("cli-named");
  // Keeps the channel alive between the commands below. Each of them is a process of its own, and
  // what send stores must still be there when dump and list look.
  CTraceObject holder(channel.c_str());
  // send's words are always text: without -c they go to DebugOutput.
  {
    // The viewer ends after one record, so Finish returns as soon as the send has arrived.
    // DebugOutput is a fixed name and not a unique one: a record from elsewhere on that channel
    // would use up the count.
    auto viewer = StartViewer("DebugOutput", {"--count", "1"});
    EXPECT_EQ(RunTool({"send", channel, "hello"}).status, 0);
    // The channel's name comes out as the first word of the text, joined to the next by a space.
    // This is the proof that send did not take its first word for a channel, although one of that
    // name exists.
    EXPECT_EQ(viewer->Finish().out, channel + " hello\n");
  }
  EXPECT_EQ(RunTool({"send", "-c", channel, "one", "two"}).status, 0);
  Result dumped = RunTool({"dump", "-c", channel});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  // The s suffix makes the closing NUL part of the search, so the two words must stand joined by
  // one space and end right there.
  EXPECT_NE(dumped.out.find("one two\0"s), std::string::npos);
  Result listed = RunTool({"list", "--json", "-c", channel});
  EXPECT_EQ(listed.status, 0);
  // The option has to narrow the list to exactly one row, whatever other channels exist on the
  // machine at the time. The count is asserted first because the next lines take element 0.
  ASSERT_EQ(SplitLines(listed.out).size(), 1u) << listed.out;
  JsonLine row;
  ASSERT_TRUE(row.Parse(SplitLines(listed.out)[0]));
  EXPECT_EQ(row.Get("name"), channel);
  EXPECT_EQ(row.Get("bytes"), "8");  // "one two" and its NUL
  EXPECT_EQ(RunTool({"clear", "-c", channel}).status, 0);
  // The channel is still held, so it must be found again, now empty; the 8 bytes seen above are
  // gone.
  EXPECT_NE(RunTool({"dump", channel}).out.find("m_lSize 0 \n"), std::string::npos);
  // --count 1 is the expected end. --duration 60 limits the wait, so a lost record ends as a
  // failed comparison and not as a viewer that runs on.
  auto viewer = std::make_unique<Tool>(
      std::vector<std::string>{"view", "-c", channel, "--count", "1", "--duration", "60"});
  // Sending waits until the viewer is attached, so that it receives the record live and not as
  // something left in the channel before it came.
  ASSERT_TRUE(WaitAttached(channel));
  EXPECT_EQ(RunTool({"send", "--tag", "job", "-c", channel, "three"}).status, 0);
  // --tag puts the tag and a process id in front of the text. The id differs on each run, so it is
  // masked before the comparison.
  EXPECT_EQ(MaskPids(viewer->Finish().out), "job[PID]: three\n");
}

TEST(Cli, BashCompletionOffersSubcommandsOptionsAndChannels) {
  Watchdog dog(60s);
  const std::string channel = UniqueName("cli-complete");
  CTraceObject holder(channel.c_str());
  std::string bin = kCli;
  // Cuts the program's path at its last slash, which leaves the folder. The script below puts that
  // folder first in PATH, so the name ravelin finds the program under test before an installed
  // one.
  bin.erase(bin.rfind('/'));
  // offered is the complete set of expected words: an extra suggestion fails the case just as a
  // missing one does.
  struct Case {
    CaseAt at;
    std::string words;  // the command line so far; the last word is completed
    std::vector<std::string> offered;
  };
  // The channel cases drop the last two characters of the name and expect it back whole. For
  // --syslog= the offers are bare facility names, both with the equals sign attached and with it
  // as a word of its own, because bash normally splits words at "=". The last case completes a
  // command that does not exist and expects nothing.
  const std::vector<Case> cases = {
      {CASE_AT, "ravelin cl", {"clear"}},
      {CASE_AT, "ravelin ca", {"capture"}},
      {CASE_AT,
       "ravelin capture --",
       {"--channel", "--all", "--store", "--max-size", "--max-age", "--journal",
        "--journal-max-priority", "--help"}},
      {CASE_AT, "ravelin u", {"ui"}},
      {CASE_AT, "ravelin ui --sc", {"--scrollback"}},
      {CASE_AT, "ravelin ui " + channel.substr(0, channel.size() - 2), {channel}},
      {CASE_AT,
       "ravelin view --sys",
       {"--syslog", "--syslog-max-priority", "--syslog-socket", "--syslog="}},
      {CASE_AT, "ravelin view --syslog --syslog-max-priority w", {"warning"}},
      {CASE_AT, "ravelin view --jo", {"--journal", "--journal-max-priority"}},
      {CASE_AT, "ravelin capture --journal --journal-max-priority e", {"emerg", "err"}},
      {CASE_AT,
       "ravelin view --time ",
       {"clock", "delta", "elapsed", "none", "received", "writer"}},
      {CASE_AT, "ravelin clear --st", {"--stale"}},
      {CASE_AT, "ravelin send -c " + channel.substr(0, channel.size() - 2), {channel}},
      {CASE_AT, "ravelin view " + channel.substr(0, channel.size() - 2), {channel}},
      {CASE_AT,
       "ravelin view --syslog=loc",
       {"local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"}},
      {CASE_AT,
       "ravelin view --syslog = local",
       {"local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"}},
      {CASE_AT, "ravelin run -c x -- ravelin-no-such-progra", {}},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    SCOPED_TRACE(c.words);
    // The line as the words bash hands to a completion function.
    std::string script = "PATH='" + bin +
                         "':$PATH; source '" RAVELIN_COMPLETION_PATH
                         "' || exit 3; "
                         "COMP_WORDS=(" +
                         c.words + (c.words.back() == ' ' ? "''" : "") +
                         "); "
                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ravelin; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
    // The words go into COMP_WORDS unquoted, so bash itself splits them: "ravelin cl" gives two
    // words, and COMP_CWORD becomes 1, the last index. A line that ends in a space gets an added
    // '' so that an empty word is completed, as with --time. Since the words are real shell input,
    // a case must not contain characters the shell would interpret. If the completion file cannot
    // be loaded, the shell exits with 3.
    Tool shell({"--norc", "-c", script}, {}, "/bin/bash");
    Result r = shell.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> offered = SplitLines(r.out);
    // printf with an empty array still prints one empty line. Dropping empty strings turns that
    // into an empty list, which the case without offers relies on.
    offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
    std::vector<std::string> expected = c.offered;
    // The script sorts its output by bytes through LC_ALL=C, and std::sort orders strings the same
    // way. The cases can therefore list their words in any order, and a locale cannot change the
    // result.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected) << r.out;
  }
  // The cases above call the completion function directly and would pass even if it were never
  // registered. This checks that loading the file binds the function to the command, as an
  // interactive shell needs.
  Tool loaded({"--norc", "-c", "source '" RAVELIN_COMPLETION_PATH "' && complete -p ravelin"}, {},
              "/bin/bash");
  EXPECT_EQ(loaded.Finish().out, "complete -F _ravelin ravelin\n");
}

}  // namespace
