// The bridge into the journal (ravelin view --journal, ravelin capture
// --journal) against a real systemd-journald that the test starts itself:
// the binary runs in a mount namespace of its own (private_shm_main.cpp),
// where a tmpfs on /run makes journald's socket and its volatile journal
// the test's, and a tmpfs on /etc/systemd gives it a configuration that
// forwards nowhere (no wall messages for an emerg) and limits no rate.
// Read back with journalctl -o json.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_runner.h"
#include "support/json_lines.h"
#include "support/private_shm.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;

std::string FirstProgram(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (::access(path, X_OK) == 0) return path;
  return {};
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// A journald of the test's own, in the binary's mount namespace.
class OwnJournald {
 public:
  // Empty once it takes entries (with `run` false: once its /run is
  // there, without journald), else why the test cannot run here.
  std::string Start(bool run = true) {
    if (!OnPrivateShm()) return "no mount namespace of its own: " + PrivateShmFailure();
    if (::geteuid() != 0) return "journald runs as root only";
    const std::string journald =
        FirstProgram({"/usr/lib/systemd/systemd-journald", "/lib/systemd/systemd-journald"});
    journalctl_ = FirstProgram({"/usr/bin/journalctl", "/bin/journalctl"});
    if (journald.empty() || journalctl_.empty())
      return "systemd-journald or journalctl is not installed (Debian package systemd)";
    struct stat st;
    if (::stat("/etc/systemd", &st) != 0) return "no /etc/systemd to lay a configuration over";
    for (const char* dir : {"/run", "/etc/systemd"})
      if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=256m") != 0)
        return std::string("cannot mount a tmpfs on ") + dir + ": " + std::strerror(errno);
    for (const char* dir : {"/usr/lib/systemd/journald.conf.d", "/lib/systemd/journald.conf.d",
                            "/usr/local/lib/systemd/journald.conf.d"})
      if (::stat(dir, &st) == 0 && ::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, nullptr))
        return std::string("cannot hide ") + dir + ": " + std::strerror(errno);
    if (!WriteFile("/etc/systemd/journald.conf",
                   "[Journal]\nStorage=volatile\nRateLimitBurst=0\nForwardToSyslog=no\n"
                   "ForwardToWall=no\nForwardToKMsg=no\nForwardToConsole=no\nReadKMsg=no\n"))
      return "cannot write journald.conf";
    if (!run) return {};
    daemon_ = std::make_unique<Tool>(std::vector<std::string>{}, std::vector<std::string>{},
                                     journald.c_str());
    if (!WaitUntil([] { return ::access("/run/systemd/journal/socket", F_OK) == 0; }, 30s))
      return "journald did not make its socket";
    return {};
  }
  ~OwnJournald() {
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
  }

  void Pause() { ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0); }
  void Resume() { ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0); }

  // The entries of `channel` and the bridges' own notices, in order.
  std::vector<JsonLine> Entries(const std::string& channel) {
    Tool reader({"-D", "/run/log/journal", "-q", "-o", "json", "--all",
                 "RAVELIN_CHANNEL=" + channel, "+", "SYSLOG_IDENTIFIER=ravelin"},
                {}, journalctl_.c_str());
    Result r = reader.Finish(60s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<JsonLine> entries;
    for (const std::string& line : SplitLines(r.out)) {
      entries.emplace_back();
      EXPECT_TRUE(entries.back().Parse(line)) << line.substr(0, 300);
    }
    return entries;
  }
  // The same, once there are at least `count` of them (or 60 s passed).
  std::vector<JsonLine> WaitEntries(const std::string& channel, std::size_t count) {
    std::vector<JsonLine> entries;
    WaitUntil(
        [&] {
          entries = Entries(channel);
          return entries.size() >= count;
        },
        60s);
    return entries;
  }

 private:
  std::string journalctl_;
  std::unique_ptr<Tool> daemon_;
};

#define START_JOURNALD(journald)                 \
  do {                                           \
    const std::string why_ = (journald).Start(); \
    if (!why_.empty()) GTEST_SKIP() << why_;     \
  } while (0)

// "<missing>" for a field the entry must not have.
using Fields = std::map<std::string, std::string>;

void ExpectFields(const JsonLine& entry, const Fields& want) {
  for (const auto& [name, value] : want) {
    const std::string got = entry.Get(name);
    if (got.size() > 200 || value.size() > 200)
      EXPECT_TRUE(got == value) << name << ": " << got.size() << " bytes, not " << value.size();
    else
      EXPECT_EQ(got, value) << name;
  }
}

// The notice count N of "N records not forwarded to the journal (...)".
std::size_t NoticeCount(const JsonLine& entry) {
  const std::string text = entry.Get("MESSAGE");
  if (entry.Get("SYSLOG_IDENTIFIER") != "ravelin" ||
      text.find(" not forwarded to the journal (") == std::string::npos)
    return 0;
  return std::stoul(text);
}

// Where journald takes nothing, the bridge says so as it starts.
TEST(Journal, WithoutJournaldTheBridgeDoesNotStart) {
  Watchdog dog(60s);
  OwnJournald journald;
  if (const std::string why = journald.Start(false); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string channel = UniqueName("cli-journal-none");
  for (const auto& args :
       {std::vector<std::string>{"view", "-c", channel, "--journal", "--duration", "20"},
        std::vector<std::string>{"capture", "-c", channel, "--journal", "--store",
                                 dir.File("capture.sqlite")}}) {
    SCOPED_TRACE(args[0]);
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 69);  // unavailable
    EXPECT_EQ(r.err,
              "ravelin: journald does not take entries at /run/systemd/journal/socket: No such "
              "file or directory\n");
  }
}

TEST(Journal, ViewForwardsEveryRecordWithItsFields) {
  Watchdog dog(110s);
  OwnJournald journald;
  START_JOURNALD(journald);
  const std::string channel = UniqueName("cli-journal");
  const std::string id = "ravelin/" + channel;
  const std::string huge = std::string(100000, 'h') + "\xff";  // not UTF-8 either
  const Fields none = {{"RAVELIN_PID", "<missing>"},
                       {"RAVELIN_TID", "<missing>"},
                       {"SYSLOG_PID", "<missing>"},
                       {"CODE_FILE", "<missing>"},
                       {"CODE_LINE", "<missing>"},
                       {"RAVELIN_WRITER_TIME_MS", "<missing>"},
                       {"RAVELIN_WRITER_DELTA_US", "<missing>"}};
  auto plain = [&](std::string message, std::string priority) {
    Fields f = none;
    f.insert({{"MESSAGE", message},
              {"PRIORITY", priority},
              {"SYSLOG_IDENTIFIER", id},
              {"RAVELIN_CHANNEL", channel}});
    return f;
  };
  struct Step {
    std::vector<std::string> view_options, send_options;
    std::string input;
    std::vector<Fields> expected;
  };
  const std::vector<Step> steps = {
      {{},
       {},
       "Time: 12 Delta: 345 Pid: 3 Tid: 4 File: src/a.cpp Line: 5 warning: hot \x1b[31m\n"
       "<0>sky falls\n"
       "plain \xfe bytes\n"
       "Time: 1 Delta: 2 Pid: 9 Tid: 10 File: b.cpp Line: 7 <6>marked after the prefix\n" +
           huge + "\n",
       {{{"MESSAGE", "warning: hot \x1b[31m"},
         {"PRIORITY", "4"},
         {"SYSLOG_IDENTIFIER", id},
         {"RAVELIN_CHANNEL", channel},
         {"RAVELIN_PID", "3"},
         {"SYSLOG_PID", "3"},
         {"RAVELIN_TID", "4"},
         {"CODE_FILE", "src/a.cpp"},
         {"CODE_LINE", "5"},
         {"RAVELIN_WRITER_TIME_MS", "12"},
         {"RAVELIN_WRITER_DELTA_US", "345"}},
        plain("sky falls", "3"),  // claims above err are capped
        plain("plain \xfe bytes", "6"),
        {{"MESSAGE", "marked after the prefix"},
         {"PRIORITY", "6"},
         {"RAVELIN_PID", "9"},
         {"CODE_FILE", "b.cpp"},
         {"CODE_LINE", "7"}},
        plain(huge, "6")}},
      // A block whole, NULs and all.
      {{"--raw"}, {"--raw"}, "one\0<2>two\0"s, {plain("one\0<2>two\0"s, "6")}},
      // The user may believe more, or less.
      {{"--journal-max-priority", "emerg"},
       {},
       "<0>sky falls\npanic: now\n",
       {plain("sky falls", "0"), plain("panic: now", "0")}},
      {{"--journal-max-priority", "warning"},
       {},
       "error: only a warning\n",
       {plain("error: only a warning", "4")}},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.input.substr(0, 40));
    std::vector<std::string> view = {"view",       "-c",      channel,
                                     "--journal",  "--count", std::to_string(step.expected.size()),
                                     "--duration", "60"};
    view.insert(view.end(), step.view_options.begin(), step.view_options.end());
    Tool viewer(view);
    ASSERT_TRUE(WaitAttached(channel));
    std::vector<std::string> send = {"send", "-c", channel};
    send.insert(send.end(), step.send_options.begin(), step.send_options.end());
    Result sent = RunTool(send, step.input);
    EXPECT_EQ(sent.status, 0) << sent.err;
    Result shown = viewer.Finish(60s);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "") << "the bridge writes to the journal instead of standard output";
    EXPECT_EQ(shown.err, "") << "nothing lost";
    const std::size_t want = seen + step.expected.size();
    const std::vector<JsonLine> entries = journald.WaitEntries(channel, want);
    ASSERT_EQ(entries.size(), want);
    for (std::size_t i = 0; i < step.expected.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectFields(entries[seen + i], step.expected[i]);
    }
    seen = want;
  }
}

// A journald that stops reading holds up neither the viewer nor its
// channel's writers: what arrives meanwhile waits in the viewer's queue
// and reaches the journal in order once journald reads again; what does
// not fit is lost, and the journal says how much.  Stopped again, it
// cannot keep the viewer from ending: what is still queued is lost, and
// the viewer says so.
TEST(Journal, AStoppedJournaldHoldsUpNeitherTheViewerNorItsWriters) {
  Watchdog dog(110s);
  OwnJournald journald;
  START_JOURNALD(journald);
  const std::string channel = UniqueName("cli-journal-stuck");
  Tool viewer({"view", "-c", channel, "--journal", "--duration", "100"});
  ASSERT_TRUE(WaitAttached(channel));

  // More than the queue holds (8 MiB).
  constexpr std::size_t kFlood = 1500;
  auto line = [](std::size_t i) { return std::to_string(i) + " " + std::string(8000, 'f'); };
  std::string lines;
  for (std::size_t i = 0; i < kFlood; ++i) lines += line(i) + "\n";
  journald.Pause();
  Result sent = RunTool({"send", "-c", channel}, lines);
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.err, "") << "the viewer kept draining";
  std::this_thread::sleep_for(1s);
  journald.Resume();

  // Whole, in order, the lost ones leaving gaps; every loss told.
  auto tally = [&](const std::vector<JsonLine>& entries, std::size_t* arrived, std::size_t* lost) {
    *arrived = *lost = 0;
    long last = -1;
    for (const JsonLine& e : entries) {
      if (std::size_t n = NoticeCount(e)) {
        EXPECT_EQ(e.Get("PRIORITY"), "4");
        EXPECT_NE(e.Get("MESSAGE").find("(journald not accepting)"), std::string::npos);
        *lost += n;
        continue;
      }
      const std::string text = e.Get("MESSAGE");
      const long i = std::stol(text);
      EXPECT_GT(i, last);
      EXPECT_TRUE(text == line(static_cast<std::size_t>(i))) << text.substr(0, 40);
      last = i;
      ++*arrived;
    }
  };
  std::size_t arrived = 0, lost = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        tally(journald.Entries(channel), &arrived, &lost);
        return arrived + lost >= kFlood;
      },
      60s))
      << arrived << " arrived, " << lost << " told lost";
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(arrived + lost, kFlood);

  // Stopped for good: the viewer still ends, soon after its two seconds
  // for what is queued.
  journald.Pause();
  constexpr std::size_t kLate = 200;
  lines.clear();
  for (std::size_t i = 0; i < kLate; ++i) lines += line(kFlood + i) + "\n";
  EXPECT_EQ(RunTool({"send", "-c", channel}, lines).status, 0);
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(viewer.pid(), SIGTERM), 0);
  Result ended = viewer.Finish(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  EXPECT_EQ(ended.status, 0);
  // "ravelin: N records not forwarded to the journal (A journald not
  // accepting, B still queued when the viewer stopped)"
  const std::string head = "ravelin: ";
  ASSERT_EQ(ended.err.rfind(head, 0), 0u) << ended.err;
  EXPECT_NE(ended.err.find(" still queued when the viewer stopped)\n"), std::string::npos)
      << ended.err;
  const std::size_t summary = std::stoul(ended.err.substr(head.size()));
  journald.Resume();
  std::this_thread::sleep_for(1s);  // what journald had in its socket is written
  tally(journald.Entries(channel), &arrived, &lost);
  EXPECT_EQ(arrived + summary, kFlood + kLate)
      << "what the viewer did not count lost reached the journal";
}

// The collector forwards what it stores, and a journald that stops reading
// never holds up the store: the journal loses what its queue cannot hold,
// the collector counts it and still ends when told.
TEST(Journal, CaptureForwardsWhatItStoresAndNeverWaitsForJournald) {
  Watchdog dog(110s);
  OwnJournald journald;
  START_JOURNALD(journald);
  TempDir dir;
  const std::string channel = UniqueName("cli-journal-capture");
  Tool collector({"capture", "-c", channel, "--journal", "--store", dir.File("capture.sqlite")});
  ASSERT_TRUE(WaitAttached(channel));
  EXPECT_EQ(RunTool({"send", "-c", channel},
                    "Time: 1 Delta: 2 Pid: 77 Tid: 78 File: c.cpp Line: 9 error: stored\n"
                    "<0>capped\n")
                .status,
            0);
  std::vector<JsonLine> entries = journald.WaitEntries(channel, 2);
  ASSERT_EQ(entries.size(), 2u);
  ExpectFields(entries[0], {{"MESSAGE", "error: stored"},
                            {"PRIORITY", "3"},
                            {"SYSLOG_IDENTIFIER", "ravelin/" + channel},
                            {"RAVELIN_CHANNEL", channel},
                            {"RAVELIN_PID", "77"},
                            {"RAVELIN_TID", "78"},
                            {"CODE_FILE", "c.cpp"},
                            {"CODE_LINE", "9"}});
  ExpectFields(entries[1],
               {{"MESSAGE", "capped"}, {"PRIORITY", "3"}, {"RAVELIN_PID", "<missing>"}});

  journald.Pause();
  constexpr std::size_t kFlood = 1500;
  std::string lines;
  for (std::size_t i = 0; i < kFlood; ++i)
    lines += std::to_string(i) + std::string(8000, 'c') + "\n";
  Result sent = RunTool({"send", "-c", channel}, lines);
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.err, "");
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(collector.pid(), SIGTERM), 0);
  Result ended = collector.Finish(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.err.find("stopped: " + std::to_string(kFlood + 2) + " records stored\n"),
            std::string::npos)
      << ended.err;
  // "ravelin: N records not forwarded to the journal (...)", the last line.
  const std::string marker = " records not forwarded to the journal (";
  const std::size_t at = ended.err.rfind(marker);
  ASSERT_NE(at, std::string::npos) << ended.err;
  const std::size_t line_start = ended.err.rfind("ravelin: ", at);
  ASSERT_NE(line_start, std::string::npos);
  const std::size_t summary = std::stoul(ended.err.substr(line_start + 9));
  EXPECT_GT(summary, 0u);
  journald.Resume();
  std::this_thread::sleep_for(1s);
  entries = journald.Entries(channel);
  std::size_t arrived = 0;
  for (const JsonLine& e : entries) arrived += e.Get("SYSLOG_IDENTIFIER") != "ravelin";
  EXPECT_EQ(arrived + summary, kFlood + 2);
}

}  // namespace
