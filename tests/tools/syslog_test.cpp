// The viewer's bridge to the system log (ravelin view --syslog), against a
// real rsyslogd.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdlib.h>

#include <chrono>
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

TEST(Syslog, BridgeReachesARealRsyslogd) {
  const std::string rsyslogd = RsyslogdPath();
  if (rsyslogd.empty()) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
  Watchdog dog(120s);
  char dir_template[] = "/tmp/ravelin-syslog-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string socket = dir + "/log", out = dir + "/out.log", conf = dir + "/rsyslog.conf";
  {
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
  Tool daemon({"-n", "-f", conf, "-i", dir + "/rsyslogd.pid"}, {}, rsyslogd.c_str());
  ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 30s))
      << "rsyslogd did not create its socket";

  const std::string channel = UniqueName("cli-syslog");
  Tool viewer({"view", "-c", channel, "--syslog=local3", "--syslog-socket", socket, "-n", "4",
               "--duration", "60"});
  ASSERT_TRUE(WaitAttached(channel));
  EXPECT_EQ(SendLines(channel, {"<2>critical thing", "error: disk full", "plain words",
                               "Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 warning: hot \x1b[31m"})
                .status,
            0);
  Result shown = viewer.Finish();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "") << "the bridge writes to the log instead of standard output";
  ASSERT_TRUE(WaitUntil([&] { return SplitLines(ReadFile(out)).size() >= 4; }, 30s)) << ReadFile(out);
  std::vector<std::string> lines = SplitLines(ReadFile(out));
  // local3 is facility 19: the priority is 19 * 8 + severity.
  const std::string tag = "ravelin/" + channel + ":";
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
  daemon.Finish(20s);
  for (const char* name : {"/log", "/out.log", "/rsyslog.conf", "/rsyslogd.pid", "/imjournal.state"})
    ::unlink((dir + name).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
