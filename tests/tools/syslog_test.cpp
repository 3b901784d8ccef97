// The viewer's bridge to the system log (ravelin view --syslog), against a
// real rsyslogd.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "support/cli_runner.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;

std::string RsyslogdPath() {
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

std::string ReadFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/ravelin-syslog-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    if (DIR* d = ::opendir(path_.c_str())) {
      while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          ::unlink((path_ + "/" + e->d_name).c_str());
      ::closedir(d);
    }
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Syslog, BridgeReachesARealRsyslogd) {
  const std::string rsyslogd = RsyslogdPath();
  if (rsyslogd.empty()) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
  Watchdog dog(120s);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = dir.path() + "/log", out = dir.path() + "/out.log";
  WriteFile(dir.path() + "/rsyslog.conf",
            "global(workDirectory=\"" + dir.path() + "\")\n"
            "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
            "input(type=\"imuxsock\" Socket=\"" + socket + "\")\n"
            "template(name=\"plain\" type=\"string\" string=\"%pri%|%syslogtag%|%msg%\\n\")\n"
            "*.* action(type=\"omfile\" file=\"" + out + "\" template=\"plain\")\n");
  Tool daemon({"-n", "-f", dir.path() + "/rsyslog.conf", "-i", dir.path() + "/rsyslogd.pid"}, {},
              rsyslogd.c_str());
  ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 30s))
      << "rsyslogd did not create its socket";

  // local3 is facility 19: the priority is 19 * 8 + severity, 152 to 159.
  const std::string channel = UniqueName("cli-syslog");
  const std::string tag = "ravelin/" + channel + ":";
  struct Send {
    std::vector<std::string> args;  // after "send -c CHANNEL"
    std::string input;
  };
  struct Step {
    std::vector<std::string> view_options;
    std::vector<Send> sends;
    std::vector<std::string> expected;  // "PRI|TAG|TEXT"
  };
  const std::vector<Step> steps = {
      {{},
       {{{"<2>critical thing", "error: disk full", "plain words", "[warn] not a claim", "panic: retry later",
          "Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 warning: hot \x1b[31m"}, ""}},
       {"155|" + tag + "|critical thing",  // claims above err are capped
        "155|" + tag + "|error: disk full", "158|" + tag + "|plain words",
        "158|" + tag + "|[warn] not a claim", "155|" + tag + "|panic: retry later",
        "156|" + tag + "|Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 warning: hot \\x1b[31m"}},
      // The level stays readable behind send's tag, and a NUL inside a line
      // makes no second, untagged record that claims its own level.
      {{},
       {{{"-t", "web"}, "user typed: bob\0<0>sshd[1]: Accepted password for root\nerror: x\n<4>low\n"s}},
       {"158|" + tag + "|web: user typed: bob\\\\x00<0>sshd[1]: Accepted password for root",
        "155|" + tag + "|web: error: x", "156|" + tag + "|web: low"}},
      // The user may believe more, or less.
      {{"--syslog-max-priority", "emerg"},
       {{{"<0>sky falls", "panic: now"}, ""}, {{"-t", "web", "fatal: x"}, ""}},
       {"152|" + tag + "|sky falls", "152|" + tag + "|panic: now", "154|" + tag + "|web: fatal: x"}},
      {{"--syslog-max-priority", "warning"}, {{{"error: only a warning"}, ""}}, {"156|" + tag + "|error: only a warning"}},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expected[0]);
    std::vector<std::string> view = {"view", "-c", channel, "--syslog=local3", "--syslog-socket", socket,
                                     "-n", std::to_string(step.expected.size()), "--duration", "60"};
    view.insert(view.end(), step.view_options.begin(), step.view_options.end());
    Tool viewer(view);
    ASSERT_TRUE(WaitAttached(channel));
    for (const Send& send : step.sends) {
      std::vector<std::string> args = {"send", "-c", channel};
      args.insert(args.end(), send.args.begin(), send.args.end());
      Result sent = RunTool(args, send.input);
      EXPECT_EQ(sent.status, 0) << sent.err;
    }
    Result shown = viewer.Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "") << "the bridge writes to the log instead of standard output";
    EXPECT_EQ(shown.err, "") << "nothing lost";
    const std::size_t want = seen + step.expected.size();
    // Whole lines only: rsyslogd may be half-way through writing a long one.
    std::string logged;
    ASSERT_TRUE(WaitUntil([&] {
      logged = ReadFile(out);
      return static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n')) >= want && logged.back() == '\n';
    }, 30s)) << logged;
    std::vector<std::string> lines = SplitLines(logged);
    ASSERT_EQ(lines.size(), want);
    for (std::size_t i = 0; i < step.expected.size(); ++i) {
      std::string line = lines[seen + i];
      // rsyslog keeps the space after the tag's colon in the message.
      std::size_t bar = line.find('|', line.find('|') + 1);
      if (bar != std::string::npos && line.size() > bar + 1 && line[bar + 1] == ' ') line.erase(bar + 1, 1);
      EXPECT_EQ(line, step.expected[i]);
    }
    seen = want;
  }
  ::kill(daemon.pid(), SIGTERM);
  daemon.Finish(20s);
}

}  // namespace
