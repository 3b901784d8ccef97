// ravelin_uibench: `ravelin ui` under a flood, measured from outside as a
// person at the terminal would feel it.
//
// The ui runs on a pseudo-terminal of the benchmark's own (TERM=xterm-256color,
// WIDTHxHEIGHT) on a channel of its own, with RAVELIN_UI_STATS pointing at a
// file where it writes its own counts at the end.  A writer thread sends
// records at a steady RATE (default 100000 records/s) for SECONDS; a reader
// thread drains the terminal's output all along.  Meanwhile every 500 ms the
// benchmark presses F1 and times how long the help takes to show on the
// terminal (the key's answer as the person sees it), then closes it.  At the
// end it reports:
//   - frames the ui painted (its own count): on average over the run, and in
//     the busiest second (at most 30 wanted),
//   - key answer: F1 to the help on the terminal (p50, max), and the ui's own
//     key-to-painted-frame wait (mean, max),
//   - CPU: the ui's user + system time over the run, in cores,
//   - memory: the ui's resident size after each quarter of the run and its
//     peak (bounded: it stops growing once the scrollback is full),
//   - records sent, and records the ui turned into lines.
// --smoke runs briefly at a low rate and checks only that it all works.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ravelin/ravelin.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  double rate = 100000;
  double seconds = 10;
  int width = 200, height = 50;
  long scrollback = 100000;
  bool smoke = false;
};

bool Listening(const std::string& name) {
  struct Ctx {
    const std::string* name;
    bool found;
  } ctx{&name, false};
  ravelin::ListChannels(
      [](const ravelin::ChannelInfo& info, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (info.name == *c->name && info.listener_alive) c->found = true;
      },
      &ctx);
  return ctx.found;
}

// The ui's CPU time (user + system) in seconds, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of /proc/<pid>/status, in KiB.
long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

std::map<std::string, std::string> ReadStats(const std::string& path) {
  std::map<std::string, std::string> stats;
  std::ifstream in(path);
  for (std::string k, v; in >> k >> v;) stats[k] = v;
  return stats;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int Usage() {
  std::fprintf(stderr,
               "usage: ravelin_uibench [--rate RECORDS_PER_S] [--seconds S] [--size WxH] "
               "[--scrollback N] [--smoke]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--rate" && i + 1 < argc)
      o.rate = std::atof(next());
    else if (a == "--seconds" && i + 1 < argc)
      o.seconds = std::atof(next());
    else if (a == "--scrollback" && i + 1 < argc)
      o.scrollback = std::atol(next());
    else if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(next(), "%dx%d", &o.width, &o.height) != 2) return Usage();
    } else if (a == "--smoke") {
      o.smoke = true;
      o.rate = 20000;
      o.seconds = 2;
    } else {
      return Usage();
    }
  }
  if (o.rate <= 0 || o.seconds <= 0 || o.width < 20 || o.height < 5) return Usage();

  char dir[] = "/tmp/ravelin-uibench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 70;
  const std::string stats_path = std::string(dir) + "/stats";
  const std::string channel = "ravelin-uibench-" + std::to_string(::getpid());

  // The ui on a terminal of its own.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 70;
  const std::string slave_name = ::ptsname(master);
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(o.height);
  ws.ws_col = static_cast<unsigned short>(o.width);
  const pid_t ui = ::fork();
  if (ui == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSWINSZ, &ws);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::setenv("XDG_CONFIG_HOME", dir, 1);
    ::setenv("XDG_STATE_HOME", dir, 1);  // no collector of the user's: the ui runs live
    ::setenv("RAVELIN_UI_STATS", stats_path.c_str(), 1);
    const std::string scrollback = std::to_string(o.scrollback);
    ::execl(RAVELIN_CLI_PATH, "ravelin", "ui", channel.c_str(), "--scrollback", scrollback.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // Everything the terminal gets, with a watch for one text at a time.
  std::atomic<bool> reading{true};
  std::atomic<std::uint64_t> output_bytes{0};
  std::mutex mu;
  std::string tail;  // what arrived since the watch was set
  std::string watched;
  bool seen = false;
  Clock::time_point seen_at;
  std::thread reader([&] {
    char buf[65536];
    while (reading) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      output_bytes += static_cast<std::uint64_t>(n);
      std::lock_guard<std::mutex> guard(mu);
      if (watched.empty() || seen) continue;
      tail.append(buf, static_cast<std::size_t>(n));
      if (tail.find(watched) != std::string::npos) {
        seen = true;
        seen_at = Clock::now();
      }
      if (tail.size() > (1u << 20)) tail.erase(0, tail.size() - watched.size());
    }
  });
  auto press = [&](const char* keys, const std::string& expect) -> double {
    {
      std::lock_guard<std::mutex> guard(mu);
      tail.clear();
      watched = expect;
      seen = false;
    }
    const Clock::time_point sent = Clock::now();
    if (::write(master, keys, std::strlen(keys)) < 0) return -1;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mu);
        if (seen) {
          watched.clear();
          return std::chrono::duration<double, std::milli>(seen_at - sent).count();
        }
      }
      if (Clock::now() - sent > 5s) return -1;
      std::this_thread::sleep_for(200us);
    }
  };

  const Clock::time_point wait_until = Clock::now() + 20s;
  while (!Listening(channel) && Clock::now() < wait_until) std::this_thread::sleep_for(10ms);
  if (!Listening(channel)) {
    std::fprintf(stderr, "ravelin_uibench: the ui did not start listening on %s\n",
                 channel.c_str());
    ::kill(ui, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(300ms);  // its first frames

  // The flood: records paced in 1 ms steps, each a debug message as
  // RAVELIN_DEBUG writes it, from this process (so the ui looks up its
  // command).
  std::atomic<bool> writing{true};
  std::atomic<std::uint64_t> sent{0}, failed{0};
  std::thread writer([&] {
    CTraceObject w(channel.c_str());
    const Clock::time_point start = Clock::now();
    char record[256];
    std::uint64_t n = 0;
    while (writing) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const std::uint64_t due = static_cast<std::uint64_t>(elapsed * o.rate);
      for (; n < due; ++n) {
        const int len =
            std::snprintf(record, sizeof record,
                          "Time: %llu Delta: 10 Pid: %d Tid: %d File: ui_bench.cpp Line: 42 "
                          "info: record %llu of the flood, some text to fill a line",
                          static_cast<unsigned long long>(n / 100), ::getpid(), ::gettid(),
                          static_cast<unsigned long long>(n));
        long written = 0;
        int wrapped = 0;
        if (w.Write(record, len + 1, &written, &wrapped) != 0) ++failed;
      }
      sent = n;
      std::this_thread::sleep_for(1ms);
    }
  });

  const double cpu_start = CpuSeconds(ui);
  const Clock::time_point start = Clock::now();
  std::vector<double> key_ms;
  std::vector<long> rss_kib;
  int quarter = 1;
  while (Clock::now() - start < std::chrono::duration<double>(o.seconds)) {
    std::this_thread::sleep_for(250ms);
    const double ms = press("\x1bOP", "Keys of ravelin ui");  // F1: the help
    if (ms >= 0) key_ms.push_back(ms);
    std::this_thread::sleep_for(100ms);
    if (::write(master, "q", 1) < 0) break;  // the help closes
    std::this_thread::sleep_for(150ms);
    const double done = std::chrono::duration<double>(Clock::now() - start).count() / o.seconds;
    if (done >= 0.25 * quarter) {
      rss_kib.push_back(StatusKiB(ui, "VmRSS:"));
      ++quarter;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(ui) - cpu_start;
  writing = false;
  writer.join();
  const long peak_kib = StatusKiB(ui, "VmHWM:");
  std::this_thread::sleep_for(500ms);  // the ui takes the rest

  if (::write(master, "q", 1) < 0) std::perror("write");
  int status = -1;
  const Clock::time_point deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && ::waitpid(ui, &status, WNOHANG) == 0)
    std::this_thread::sleep_for(10ms);
  if (Clock::now() >= deadline) {
    ::kill(ui, SIGKILL);
    ::waitpid(ui, &status, 0);
  }
  reading = false;
  ::close(master);  // ends the reader's read
  reader.join();

  std::map<std::string, std::string> stats = ReadStats(stats_path);
  ::unlink(stats_path.c_str());
  ::unlink((std::string(dir) + "/ravelin/ui.conf").c_str());
  ::rmdir((std::string(dir) + "/ravelin").c_str());
  ::rmdir(dir);

  const double frames = stats.count("frames") ? std::atof(stats["frames"].c_str()) : 0;
  std::printf("ravelin ui on a %dx%d terminal, %.0f records/s for %.1f s, scrollback %ld\n",
              o.width, o.height, o.rate, wall, o.scrollback);
  std::printf("  records sent             %llu (%llu writes failed)\n",
              static_cast<unsigned long long>(sent.load()),
              static_cast<unsigned long long>(failed.load()));
  std::printf("  records shown by the ui  %s\n",
              stats.count("records") ? stats["records"].c_str() : "?");
  std::printf(
      "  frames                   %.1f a second on average, %s in the busiest second (at most 30 "
      "wanted)\n",
      frames / wall,
      stats.count("frames_in_a_second_at_most") ? stats["frames_in_a_second_at_most"].c_str()
                                                : "?");
  std::printf("  key answer, F1 to help   p50 %.1f ms, max %.1f ms (%zu presses)\n",
              Percentile(key_ms, 0.5),
              key_ms.empty() ? 0.0 : *std::max_element(key_ms.begin(), key_ms.end()),
              key_ms.size());
  std::printf("  key to painted frame     mean %s ms, max %s ms (the ui's own count)\n",
              stats.count("key_wait_mean_ms") ? stats["key_wait_mean_ms"].c_str() : "?",
              stats.count("key_wait_max_ms") ? stats["key_wait_max_ms"].c_str() : "?");
  std::printf("  CPU                      %.2f cores\n", cpu / wall);
  std::printf("  resident memory          ");
  for (std::size_t i = 0; i < rss_kib.size(); ++i)
    std::printf("%s%.1f MiB", i == 0 ? "" : ", ", static_cast<double>(rss_kib[i]) / 1024);
  std::printf(" after each quarter; peak %.1f MiB\n", static_cast<double>(peak_kib) / 1024);
  std::printf("  terminal output          %.1f KiB/s\n",
              static_cast<double>(output_bytes.load()) / 1024 / wall);

  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!exited)
    std::fprintf(stderr, "ravelin_uibench: the ui did not end with status 0 (%d)\n", status);
  if (o.smoke && (frames <= 0 || key_ms.empty() || !stats.count("records"))) {
    std::fprintf(stderr,
                 "ravelin_uibench: the smoke run saw no frames, no key answer or no records\n");
    return 1;
  }
  return exited ? 0 : 1;
}
