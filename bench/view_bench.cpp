// ravelin_view_bench: how long a user waits for a line, from a Write in
// another process to that record's line on the standard output of
// `ravelin view`, in the two ways a viewer gets its records:
//
//   listener  the viewer is the channel's listener itself (no collector);
//   store     `ravelin capture` holds the channel and stores what it
//             drains; the viewer (or several at once, --viewers) follows
//             the store.
//
// A writer process sends single 100-byte records, one every GAP (jittered
// between half and one and a half GAP, so that the samples do not lock to a
// period of the viewer or the collector), each carrying its sequence number
// and the writer's CLOCK_MONOTONIC time just before the Write.  The
// benchmark reads each viewer's standard output through a pipe and stamps
// every line with CLOCK_MONOTONIC when the read returns it: the difference
// is what a person (or a script piping the viewer) sees.  With --flow R a
// second writer process sends R records/s of background traffic meanwhile,
// so that the figure holds for a channel that is busy as well as for an
// idle one.  It reports p50, p90, p99 and the worst sample of each run.
//
// Everything is private to the run: channel names carry the benchmark's
// pid, the store and XDG_STATE_HOME are in a temporary folder removed at
// the end, so neither the user's store nor a collector of the user's is
// seen.  Exit status 0; 2 when a run could not be set up, a line never
// came, or a line came that was not sent; 1 for a bad command line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <ravelin/ravelin.h>

#include "tools/store_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCli = RAVELIN_CLI_PATH;
constexpr std::size_t kRecordSize = 100;  // NUL included

std::int64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Options {
  std::vector<std::string> setups = {"listener", "store"};
  std::vector<int> viewers = {1, 3};  // store set-up: viewers at once
  int samples = 400;
  double gap_ms = 20;
  double flow = 0;  // background records/s
  double timeout_s = 30;
};

// A temporary folder for the run's store and state, removed by Clean.
struct Scratch {
  std::string dir;
  std::string store() const { return dir + "/capture.sqlite"; }
  std::string log() const { return dir + "/capture.log"; }
  std::string state() const { return dir + "/state"; }

  bool Make() {
    const char* tmp = std::getenv("TMPDIR");
    dir =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/ravelin-view-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return false;
    return ::mkdir(state().c_str(), 0700) == 0;
  }
  void Clean() const {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((store() + suffix).c_str());
    ::unlink(log().c_str());
    // The collector's folders under the private XDG_STATE_HOME, if it made any.
    ::rmdir((state() + "/ravelin").c_str());
    ::rmdir(state().c_str());
    ::rmdir(dir.c_str());
  }
};

bool ListenerAlive(const std::string& channel) {
  struct Ctx {
    const std::string* name;
    bool alive;
  } ctx{&channel, false};
  ravelin::ListChannels(
      [](const ravelin::ChannelInfo& info, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (info.name == *c->name && info.listener_alive) c->alive = true;
      },
      &ctx);
  return ctx.alive;
}

// The collector's mark in the store names `channel` among those it holds:
// only then does a viewer started now read the store instead of trying to
// listen.
bool CollectorHolds(const std::string& store, const std::string& channel) {
  std::string why;
  auto reader = ravelin::tools::StoreReader::Open(store, &why);
  if (!reader) return false;
  std::optional<ravelin::tools::CollectorMark> mark = reader->Collector();
  return mark && std::find(mark->held.begin(), mark->held.end(), channel) != mark->held.end();
}

// A child running the ravelin command; its standard output is *out_fd (a
// pipe) when out_fd is given, else /dev/null; its standard error goes to
// `err` when given, else stays the benchmark's.
pid_t Spawn(const std::vector<std::string>& args, int* out_fd, const std::string& err = {}) {
  int pipe_fds[2] = {-1, -1};
  if (out_fd != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = out_fd != nullptr ? pipe_fds[1] : ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    if (!err.empty()) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kCli));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kCli, argv.data());
    ::_exit(127);
  }
  if (out_fd != nullptr) {
    ::close(pipe_fds[1]);
    *out_fd = pipe_fds[0];
  }
  return pid;
}

// SIGTERM, then SIGKILL if it has not ended within five seconds.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A record of `text` padded to kRecordSize bytes, NUL included.
void Send(CTraceObject* object, const std::string& text) {
  std::string record = text;
  record.resize(kRecordSize - 1, '.');
  long written = 0;
  int wrapped = 0;
  (void)object->Write(record.data(), static_cast<long>(kRecordSize), &written, &wrapped);
}

// The sampling writer: `samples` records "view-bench seq=N mono=T", one a
// jittered gap apart.  Runs in a child process.
[[noreturn]] void SampleWriter(const std::string& channel, const Options& o) {
  CTraceObject object(channel.c_str());
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  for (int seq = 0; seq < o.samples; ++seq) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o.gap_ms * jitter(rng)));
    char text[64];
    std::snprintf(text, sizeof text, "view-bench seq=%d mono=%" PRId64 " ", seq, MonotonicNs());
    Send(&object, text);
  }
  ::_exit(0);
}

// The background writer: `rate` records/s in 1 ms bursts until killed.
[[noreturn]] void FlowWriter(const std::string& channel, double rate) {
  CTraceObject object(channel.c_str());
  const auto per_ms = std::max<long>(1, static_cast<long>(rate / 1000));
  auto tick = Clock::now();
  for (std::uint64_t n = 0;;) {
    for (long i = 0; i < per_ms; ++i) Send(&object, "view-bench flow " + std::to_string(n++) + " ");
    tick += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(tick);
  }
}

// One viewer's output: the lines as they come, each stamped on arrival.
struct Viewer {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // a line not yet ended
  std::vector<std::int64_t> latency_ns;
  std::vector<bool> seen;
  int warm = 0, foreign = 0, doubled = 0;
  std::string first_foreign;  // the first line that was not sent, for the report
  bool closed = false;

  // Takes what the pipe holds; false when it has ended.
  bool Drain() {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return true;
      closed = true;
      return false;
    }
    const std::int64_t now = MonotonicNs();
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      Line(std::string_view(pending).substr(start, nl - start), now);
    pending.erase(0, start);
    return true;
  }

  void Line(std::string_view line, std::int64_t now) {
    if (line.find("view-bench warm") != std::string_view::npos) {
      ++warm;
      return;
    }
    if (line.find("view-bench flow") != std::string_view::npos) return;
    const std::size_t at = line.find("view-bench seq=");
    int seq = -1;
    long long mono = 0;
    if (at == std::string_view::npos ||
        std::sscanf(std::string(line.substr(at)).c_str(), "view-bench seq=%d mono=%lld", &seq,
                    &mono) != 2 ||
        seq < 0 || static_cast<std::size_t>(seq) >= seen.size()) {
      if (foreign++ == 0) first_foreign = line;
      return;
    }
    if (seen[static_cast<std::size_t>(seq)]) {
      ++doubled;
      return;
    }
    seen[static_cast<std::size_t>(seq)] = true;
    latency_ns.push_back(now - mono);
  }
};

// Waits on every viewer's pipe until `done` holds or `deadline` passes.
template <typename Done>
bool Pump(std::vector<Viewer>& viewers, Clock::time_point deadline, Done done) {
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    std::vector<struct pollfd> fds;
    fds.reserve(viewers.size());
    for (Viewer& v : viewers) fds.push_back({v.closed ? -1 : v.fd, POLLIN, 0});
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 100));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return false;
    bool any_open = false;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (fds[i].revents != 0) viewers[i].Drain();
      any_open = any_open || !viewers[i].closed;
    }
    if (!any_open) return done();
  }
  return true;
}

// The collector's log, indented, after a failed run.
void ShowLog(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) std::printf("  capture: %s", line);
  std::fclose(f);
}

std::string Ms(double ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ns < 1e7 ? "%.2f ms" : "%.1f ms", ns / 1e6);
  return buf;
}

// One run in `scratch`: the set-up made, the viewers started and warmed up,
// the samples sent and received, everything stopped.  0, or 2 when it
// failed.
int Measure(const std::string& setup, int viewer_count, const Options& o, const Scratch& scratch,
            int number) {
  const std::string channel =
      "view-bench-" + std::to_string(::getpid()) + "-" + std::to_string(number);
  const bool store = setup == "store";
  const auto setup_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(o.timeout_s));
  pid_t collector = -1, flow = -1, writer = -1;
  std::vector<Viewer> viewers(static_cast<std::size_t>(viewer_count));
  auto fail = [&](const char* why) {
    std::printf("%-9s %d viewer%s: FAILED: %s\n", setup.c_str(), viewer_count,
                viewer_count == 1 ? " " : "s", why);
    for (pid_t p : {writer, flow, collector}) Stop(p);
    for (Viewer& v : viewers) {
      Stop(v.pid);
      if (v.fd >= 0) ::close(v.fd);
    }
    ShowLog(scratch.log());
    return 2;
  };

  if (store) {
    // What the collector says goes to its log, shown when the run fails.
    collector =
        Spawn({"capture", "--store", scratch.store(), "-c", channel}, nullptr, scratch.log());
    while (!CollectorHolds(scratch.store(), channel) || !ListenerAlive(channel)) {
      if (Clock::now() > setup_deadline) return fail("the collector did not take the channel");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (Viewer& v : viewers) {
    v.seen.assign(static_cast<std::size_t>(o.samples), false);
    v.pid = Spawn({"view", "--color", "never", "--store", scratch.store(), "-c", channel}, &v.fd);
    if (v.pid < 0) return fail("cannot start the viewer");
  }
  if (!store) {
    while (!ListenerAlive(channel)) {
      if (Clock::now() > setup_deadline) return fail("the viewer did not take the channel");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Warm-up: a record every 50 ms until each viewer has shown one, so that
  // the samples find every viewer following (a store viewer starts after
  // the rows that were there when it started).
  {
    CTraceObject object(channel.c_str());
    auto all_warm = [&] {
      return std::all_of(viewers.begin(), viewers.end(),
                         [](const Viewer& v) { return v.warm > 0; });
    };
    while (!all_warm()) {
      Send(&object, "view-bench warm ");
      if (!Pump(viewers, std::min(setup_deadline, Clock::now() + std::chrono::milliseconds(50)),
                all_warm) &&
          Clock::now() > setup_deadline)
        return fail("the viewers showed no line");
    }
  }
  if (o.flow > 0) {
    flow = ::fork();
    if (flow == 0) FlowWriter(channel, o.flow);
  }
  writer = ::fork();
  if (writer == 0) SampleWriter(channel, o);
  const auto expected =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double, std::milli>(o.gap_ms * 1.5 * o.samples));
  auto all_in = [&] {
    return std::all_of(viewers.begin(), viewers.end(), [&](const Viewer& v) {
      return v.latency_ns.size() == static_cast<std::size_t>(o.samples);
    });
  };
  const bool complete = Pump(viewers,
                             expected + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(o.timeout_s)),
                             all_in);
  int status = 0;
  ::waitpid(writer, &status, 0);
  writer = -1;
  Stop(flow);
  flow = -1;
  for (Viewer& v : viewers) {
    Stop(v.pid);
    ::close(v.fd);
    v.pid = -1;
    v.fd = -1;
  }
  Stop(collector);
  collector = -1;

  std::vector<std::int64_t> all;
  int missing = 0, foreign = 0, doubled = 0;
  std::string first_foreign;
  for (const Viewer& v : viewers) {
    if (first_foreign.empty()) first_foreign = v.first_foreign;
    all.insert(all.end(), v.latency_ns.begin(), v.latency_ns.end());
    missing += o.samples - static_cast<int>(v.latency_ns.size());
    foreign += v.foreign;
    doubled += v.doubled;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    if (all.empty()) return 0.0;
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(all.size()))) - 1;
    return static_cast<double>(all[std::min(i, all.size() - 1)]);
  };
  std::string flow_text = o.flow > 0 ? std::to_string(static_cast<long>(o.flow)) + "/s" : "idle";
  std::printf("%-9s %d viewer%s %-9s %6zu lines  p50 %9s  p90 %9s  p99 %9s  max %9s", setup.c_str(),
              viewer_count, viewer_count == 1 ? " " : "s", flow_text.c_str(), all.size(),
              Ms(at(0.50)).c_str(), Ms(at(0.90)).c_str(), Ms(at(0.99)).c_str(),
              Ms(all.empty() ? 0.0 : static_cast<double>(all.back())).c_str());
  if (!complete || missing > 0 || foreign > 0 || doubled > 0 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::printf("\n  FAILED: %d lines missing, %d not sent, %d doubled, writer status %d\n",
                missing, foreign, doubled, status);
    if (!first_foreign.empty())
      std::printf("  the first line not sent: %s\n", first_foreign.c_str());
    return 2;
  }
  std::printf("\n");
  return 0;
}

// One run in a temporary folder of its own.
int Run(const std::string& setup, int viewer_count, const Options& o) {
  static int runs = 0;
  Scratch scratch;
  if (!scratch.Make()) {
    std::perror("cannot make a temporary folder");
    return 2;
  }
  // The children find no store, settings or collector of the user's.
  ::setenv("XDG_STATE_HOME", scratch.state().c_str(), 1);
  const int rc = Measure(setup, viewer_count, o, scratch, ++runs);
  scratch.Clean();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "From a Write in another process to the printed line of ravelin view: as the channel's "
      "listener, and reading the store of ravelin capture"};
  Options o;
  bool quick = false, smoke = false;
  app.add_option("--setups", o.setups, "listener, store or both")->delimiter(',');
  app.add_option("--viewers", o.viewers, "viewers at once in the store set-up")->delimiter(',');
  app.add_option("--samples", o.samples, "records timed per run")->capture_default_str();
  app.add_option("--gap-ms", o.gap_ms, "mean time between timed records")->capture_default_str();
  app.add_option("--flow", o.flow, "background records/s on the channel during the run (0: none)");
  app.add_flag("--quick", quick, "100 samples per run");
  app.add_flag("--smoke", smoke, "20 samples 5 ms apart, one viewer (CI)");
  CLI11_PARSE(app, argc, argv);
  if (quick && app.count("--samples") == 0) o.samples = 100;
  if (smoke) {
    if (app.count("--samples") == 0) o.samples = 20;
    if (app.count("--gap-ms") == 0) o.gap_ms = 5;
    if (app.count("--viewers") == 0) o.viewers = {1};
  }
  if (o.samples < 1 || o.gap_ms < 0 || o.flow < 0) {
    std::fprintf(stderr, "--samples must be positive, --gap-ms and --flow not negative\n");
    return 1;
  }
  for (const std::string& s : o.setups)
    if (s != "listener" && s != "store") {
      std::fprintf(stderr, "unknown set-up '%s'\n", s.c_str());
      return 1;
    }
  std::printf("Write to printed line, 100-byte records, one every %.0f ms (jittered), %d per run\n",
              o.gap_ms, o.samples);
  int rc = 0;
  for (const std::string& s : o.setups) {
    if (s == "listener") {
      rc = std::max(rc, Run(s, 1, o));
    } else {
      for (int v : o.viewers) rc = std::max(rc, Run(s, v, o));
    }
  }
  return rc;
}
