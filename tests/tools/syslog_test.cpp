// The viewer's bridge to the system log (ravelin view --syslog): against a
// real rsyslogd, and against daemons of the test's own on datagram and
// stream sockets that stop reading, go away and come back.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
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
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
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

// A message as it reaches the socket: "<PRI>Mmm dd hh:mm:ss TAG: TEXT".
struct Message {
  int priority = -1;
  std::string tag, text;
};

bool Parse(const std::string& raw, Message* m) {
  if (raw.size() < 2 || raw[0] != '<') return false;
  std::size_t close = raw.find('>');
  if (close == std::string::npos || close < 2 || close > 4) return false;
  m->priority = std::stoi(raw.substr(1, close - 1));
  // "Mmm dd hh:mm:ss " is 16 bytes.
  if (raw.size() < close + 17 || raw[close + 4] != ' ' || raw[close + 16] != ' ') return false;
  std::size_t tag_end = raw.find(": ", close + 17);
  if (tag_end == std::string::npos) return false;
  m->tag = raw.substr(close + 17, tag_end - close - 17);
  m->text = raw.substr(tag_end + 2);
  return true;
}

// A syslog daemon of the test's own on a UNIX socket, which reads only when
// the test asks it to.  On a stream socket each line is one message.
class OwnDaemon {
 public:
  OwnDaemon(std::string path, int type) : path_(std::move(path)), type_(type) { Open(); }
  ~OwnDaemon() { Close(); }

  // Goes away, socket file and all, as a daemon that restarts does.
  void Close() {
    for (int* fd : {&conn_, &listen_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    ::unlink(path_.c_str());
  }
  void Open() {
    listen_ = ::socket(AF_UNIX, type_ | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(listen_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    if (type_ == SOCK_STREAM) {
      ASSERT_EQ(::listen(listen_, 4), 0);
    }
  }

  // Takes the viewer's connection (a stream socket), without reading.
  bool Accept(std::chrono::milliseconds limit) {
    struct pollfd p = {listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Bytes that wait to be read.
  int Waiting() const {
    int n = 0;
    ::ioctl(type_ == SOCK_STREAM ? conn_ : listen_, FIONREAD, &n);
    return n;
  }

  // Reads messages into *out until `done` holds for them or `limit` passes.
  bool Read(std::vector<std::string>* out,
            const std::function<bool(const std::vector<std::string>&)>& done,
            std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (type_ == SOCK_STREAM && conn_ < 0 && !Accept(limit)) return false;
    const int fd = type_ == SOCK_STREAM ? conn_ : listen_;
    std::vector<char> buf(1 << 17);
    while (!done(*out)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        // The viewer ended its connection: a line it left unended shows.
        if (!partial_.empty()) out->push_back("torn: " + partial_);
        partial_.clear();
        return done(*out);
      }
      if (type_ == SOCK_DGRAM) {
        out->emplace_back(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      partial_.append(buf.data(), static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;
           partial_.erase(0, nl + 1))
        out->push_back(partial_.substr(0, nl));
    }
    return true;
  }

 private:
  std::string path_;
  int type_;
  int listen_ = -1, conn_ = -1;
  std::string partial_;
};

bool Contains(const std::vector<std::string>& messages, const std::string& part) {
  for (const std::string& m : messages)
    if (m.find(part) != std::string::npos) return true;
  return false;
}

// The count N of a notice "N records not forwarded to syslog (...)".
std::size_t NoticeCount(const Message& m) {
  if (m.tag != "ravelin" || m.text.find(" not forwarded to syslog (") == std::string::npos)
    return 0;
  return std::stoul(m.text);
}

TEST(Syslog, BridgeReachesARealRsyslogd) {
  const std::string rsyslogd = RsyslogdPath();
  if (rsyslogd.empty()) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
  Watchdog dog(120s);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = dir.path() + "/log", out = dir.path() + "/out.log";
  WriteFile(dir.path() + "/rsyslog.conf",
            "global(workDirectory=\"" + dir.path() +
                "\")\n"
                "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                "input(type=\"imuxsock\" Socket=\"" +
                socket +
                "\")\n"
                "template(name=\"plain\" type=\"string\" string=\"%pri%|%syslogtag%|%msg%\\n\")\n"
                "*.* action(type=\"omfile\" file=\"" +
                out + "\" template=\"plain\")\n");
  Tool daemon({"-n", "-f", dir.path() + "/rsyslog.conf", "-i", dir.path() + "/rsyslogd.pid"}, {},
              rsyslogd.c_str());
  ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 30s))
      << "rsyslogd did not create its socket";

  // local3 is facility 19: the priority is 19 * 8 + severity, 152 to 159.
  const std::string channel = UniqueName("cli-syslog");
  const std::string tag = "ravelin/" + channel + ":";
  const std::string controls(60000, '\x01');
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
       {{{},
         "<2>critical thing\nerror: disk full\nplain words\n[warn] not a claim\n"
         "panic: retry later\n"
         "Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 warning: hot \x1b[31m\n"}},
       {"155|" + tag + "|critical thing",  // claims above err are capped
        "155|" + tag + "|error: disk full", "158|" + tag + "|plain words",
        "158|" + tag + "|[warn] not a claim", "155|" + tag + "|panic: retry later",
        "156|" + tag +
            "|Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 warning: hot \\x1b[31m"}},
      // The level stays readable behind send's tag, and a NUL inside a line
      // makes no second, untagged record that claims its own level.
      {{},
       {{{"-t", "web"},
         "user typed: bob\0<0>sshd[1]: Accepted password for root\nerror: x\n<4>low\n"s}},
       {"158|" + tag + "|web[PID]: user typed: bob\\\\x00<0>sshd[1]: Accepted password for root",
        "155|" + tag + "|web[PID]: error: x", "156|" + tag + "|web[PID]: low"}},
      // Too long for the socket once escaped: cut, and marked.
      {{}, {{{}, controls + "\nafter\n"}}, {"158|" + tag + "|CUT", "158|" + tag + "|after"}},
      // The user may believe more, or less.
      {{"--syslog-max-priority", "emerg"},
       {{{}, "<0>sky falls\npanic: now\n"}, {{"-t", "web", "fatal: x"}, ""}},
       {"152|" + tag + "|sky falls", "152|" + tag + "|panic: now",
        "154|" + tag + "|web[PID]: fatal: x"}},
      {{"--syslog-max-priority", "warning"},
       {{{"error: only a warning"}, ""}},
       {"156|" + tag + "|error: only a warning"}},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expected[0]);
    std::vector<std::string> view = {"view",
                                     "-c",
                                     channel,
                                     "--syslog=local3",
                                     "--syslog-socket",
                                     socket,
                                     "--count",
                                     std::to_string(step.expected.size()),
                                     "--duration",
                                     "60"};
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
    ASSERT_TRUE(WaitUntil(
        [&] {
          logged = ReadFile(out);
          const auto ends = std::count(logged.begin(), logged.end(), '\n');
          return static_cast<std::size_t>(ends) >= want && logged.back() == '\n';
        },
        30s))
        << logged;
    std::vector<std::string> lines = SplitLines(logged);
    ASSERT_EQ(lines.size(), want);
    for (std::size_t i = 0; i < step.expected.size(); ++i) {
      std::string line = lines[seen + i];
      // rsyslog keeps the space after the tag's colon in the message.
      std::size_t bar = line.find('|', line.find('|') + 1);
      if (bar != std::string::npos && line.size() > bar + 1 && line[bar + 1] == ' ')
        line.erase(bar + 1, 1);
      if (step.expected[i].ends_with("|CUT")) {
        // As much as the message takes, whole escapes, and the mark.
        const std::string head = step.expected[i].substr(0, step.expected[i].size() - 3);
        EXPECT_EQ(line.rfind(head + "\\x01\\x01", 0), 0u) << line.substr(0, 80);
        const std::size_t mark = line.find(" [cut: ");
        ASSERT_NE(mark, std::string::npos) << line.substr(line.size() - 60);
        const std::size_t kept = (mark - head.size()) / 4;
        EXPECT_EQ((mark - head.size()) % 4, 0u);
        EXPECT_GT(kept, 1500u);
        EXPECT_EQ(line.substr(mark),
                  " [cut: " + std::to_string(controls.size() - kept) + " more bytes]");
        continue;
      }
      EXPECT_EQ(MaskPids(line), step.expected[i]);
    }
    seen = want;
  }
  ::kill(daemon.pid(), SIGTERM);
  daemon.Finish(20s);
}

// A daemon that stops reading holds the bridge up no longer than it stops:
// what arrives meanwhile waits in the viewer's queue and reaches the log in
// order; the viewer drains its channel all the while.  A daemon that goes
// away and comes back gets what was sent meanwhile.  What does not fit in
// the queue is lost, and the log says how much, once the daemon reads again.
TEST(Syslog, AStuckOrRestartedDaemonLosesNothingUntilTheQueueIsFull) {
  Watchdog dog(150s);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = dir.path() + "/log";
  OwnDaemon daemon(socket, SOCK_DGRAM);
  const std::string channel = UniqueName("cli-syslog-stuck");
  const std::string tag = "ravelin/" + channel;
  Tool viewer(
      {"view", "-c", channel, "--syslog=local3", "--syslog-socket", socket, "--duration", "120"});
  ASSERT_TRUE(WaitAttached(channel));
  std::vector<std::string> got;

  // Stuck for longer than a send's time-out used to be: ten datagrams fill
  // a UNIX socket's queue by default, 300 are sent.
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "error: stuck " + std::to_string(i) + "\n";
  Result sent = RunTool({"send", "-c", channel}, lines);
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.err, "") << "the viewer kept draining";
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(daemon.Read(
      &got, [](const auto& m) { return m.size() >= 300; }, 60s))
      << got.size();
  for (int i = 0; i < 300; ++i) {
    Message m;
    ASSERT_TRUE(Parse(got[static_cast<std::size_t>(i)], &m)) << got[static_cast<std::size_t>(i)];
    EXPECT_EQ(m.priority, 155);
    EXPECT_EQ(m.tag, tag);
    EXPECT_EQ(m.text, "error: stuck " + std::to_string(i));
  }
  got.clear();

  // Gone, and back.
  daemon.Close();
  lines.clear();
  for (int i = 0; i < 50; ++i) lines += "away " + std::to_string(i) + "\n";
  EXPECT_EQ(RunTool({"send", "-c", channel}, lines).status, 0);
  std::this_thread::sleep_for(1s);
  daemon.Open();
  ASSERT_TRUE(daemon.Read(
      &got, [](const auto& m) { return m.size() >= 50; }, 60s))
      << got.size();
  for (int i = 0; i < 50; ++i) {
    Message m;
    ASSERT_TRUE(Parse(got[static_cast<std::size_t>(i)], &m));
    EXPECT_EQ(m.text, "away " + std::to_string(i));
  }
  got.clear();

  // More than the queue holds (8 MiB; a message takes at most 8096 bytes).
  constexpr std::size_t kFlood = 1500;
  lines.clear();
  for (std::size_t i = 0; i < kFlood; ++i)
    lines += std::to_string(i) + " " + std::string(8000, 'f') + "\n";
  sent = RunTool({"send", "-c", channel}, lines);
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.err, "") << "the viewer kept draining";
  // Stuck for a while yet, while the viewer queues what it drained.
  std::this_thread::sleep_for(2s);
  const auto resumed = std::chrono::steady_clock::now();
  // Whole, in order, the lost ones leaving gaps; every loss told.
  struct Tally {
    std::size_t arrived = 0, lost = 0, notices = 0;
    bool ended = false, whole = true;
  };
  auto tally = [&](const std::vector<std::string>& messages) {
    Tally t;
    long last = -1;
    for (const std::string& raw : messages) {
      Message m;
      if (!Parse(raw, &m)) {
        ADD_FAILURE() << raw.substr(0, 100);
        t.whole = false;
        continue;
      }
      if (std::size_t n = NoticeCount(m)) {
        EXPECT_EQ(m.priority, 156);  // a warning
        EXPECT_NE(m.text.find("(daemon not accepting)"), std::string::npos) << m.text;
        t.lost += n;
        ++t.notices;
      } else if (m.text == "end") {
        t.ended = true;
      } else {
        const long i = std::stol(m.text);
        t.whole = t.whole && i > last && m.text == std::to_string(i) + " " + std::string(8000, 'f');
        last = i;
        ++t.arrived;
      }
    }
    return t;
  };
  auto told = [](const auto& m) { return Contains(m, " not forwarded to syslog ("); };
  ASSERT_TRUE(daemon.Read(&got, told, 60s))
      << got.size() << " " << (got.empty() ? "" : got.back().substr(0, 80));
  EXPECT_EQ(RunTool({"send", "-c", channel, "end"}).status, 0);
  // A later loss is told up to a second later, maybe after "end".
  daemon.Read(
      &got,
      [&](const auto& m) {
        Tally t = tally(m);
        return t.ended && t.arrived + t.lost >= kFlood;
      },
      60s);
  const double reading =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
  const Tally t = tally(got);
  EXPECT_TRUE(t.ended);
  EXPECT_TRUE(t.whole);
  EXPECT_GT(t.lost, 0u);
  EXPECT_EQ(t.arrived + t.lost, kFlood);
  EXPECT_LE(t.notices, 1 + static_cast<std::size_t>(reading)) << "at most one notice a second";
  const std::size_t lost = t.lost;

  ASSERT_EQ(::kill(viewer.pid(), SIGTERM), 0);
  Result ended = viewer.Finish();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err, "ravelin: " + std::to_string(lost) +
                           " records not forwarded to syslog (daemon not accepting)\n");
}

// On a stream socket every message is one line, whole: a daemon that stops
// reading for longer than any time-out gets, once it reads again, each line
// whole and in order, none glued to another.
TEST(Syslog, AStalledStreamDaemonGetsEveryLineWhole) {
  Watchdog dog(120s);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = dir.path() + "/log";
  OwnDaemon daemon(socket, SOCK_STREAM);
  const std::string channel = UniqueName("cli-syslog-stream");
  Tool viewer(
      {"view", "-c", channel, "--syslog=local3", "--syslog-socket", socket, "--duration", "120"});
  ASSERT_TRUE(WaitAttached(channel));
  ASSERT_TRUE(daemon.Accept(30s));

  // Far more than the socket's buffer holds, the lines of several sizes.
  constexpr int kLines = 3000;
  auto text = [](int i) {
    return (i % 2 == 0 ? "error: " : "") + std::to_string(i) + " " +
           std::string(50 + (i * 37) % 400, 'p');
  };
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += text(i) + "\n";
  Result sent = RunTool({"send", "-c", channel}, lines);
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.err, "") << "the viewer kept draining";
  ASSERT_TRUE(WaitUntil([&] { return daemon.Waiting() > 20000; }, 30s))
      << "the socket did not fill";
  std::this_thread::sleep_for(1500ms);  // longer than a send's time-out used to be

  std::vector<std::string> got;
  ASSERT_TRUE(daemon.Read(
      &got, [](const auto& m) { return m.size() >= kLines; }, 60s))
      << got.size();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    Message m;
    const std::string& raw = got[static_cast<std::size_t>(i)];
    ASSERT_TRUE(Parse(raw, &m)) << raw.substr(0, 100);
    EXPECT_EQ(m.priority, i % 2 == 0 ? 155 : 158) << i;
    EXPECT_EQ(m.tag, "ravelin/" + channel);
    EXPECT_EQ(m.text, text(i));
  }
  ASSERT_EQ(::kill(viewer.pid(), SIGTERM), 0);
  Result ended = viewer.Finish();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err, "");
  // The viewer's end closes the connection at a line's end.
  std::vector<std::string> rest;
  daemon.Read(
      &rest, [](const auto&) { return false; }, 5s);
  EXPECT_TRUE(rest.empty()) << rest[0];
}

}  // namespace
