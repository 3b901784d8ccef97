#include "lttng_transport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "lttng_trace.h"
#include "tool_support.h"

namespace ravelin::bench {
namespace {

// The provider module sits beside the harness's executable.
std::string ModulePath() {
#ifdef RAVELIN_BENCH_LTTNG_MODULE
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<std::size_t>(n));
  path.erase(path.find_last_of('/') + 1);
  path += RAVELIN_BENCH_LTTNG_MODULE;
  return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
#else
  return {};
#endif
}

// ---------------------------------------------------------------------------
// The session daemon, decided once per harness process (in the parent).

struct Daemon {
  bool decided = false;
  bool ok = false;
  bool own_only = false;  // LttngUseOwnDaemonOnly
  std::string why;
  pid_t ours = -1;   // the daemon this harness started, if it did
  pid_t owner = -1;  // the harness process (its children inherit the atexit)
  // Sessions being destroyed in the background, and their trace folders.
  std::vector<std::pair<pid_t, std::string>> destroying;
};
Daemon g_daemon;

// Waits for the destructions under way and removes their folders: a trace
// may be written to until its session is gone.
void Settle() {
  for (auto& [pid, dir] : g_daemon.destroying) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    RemoveTree(dir);
  }
  g_daemon.destroying.clear();
}

void Finish() {
  if (::getpid() != g_daemon.owner) return;
  Settle();
  if (g_daemon.ours <= 0) return;
  ::kill(g_daemon.ours, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(g_daemon.ours, nullptr, WNOHANG) == g_daemon.ours) return;
    ::usleep(10000);
  }
  ::kill(g_daemon.ours, SIGKILL);
  ::waitpid(g_daemon.ours, nullptr, 0);
}

bool DaemonAnswers(std::string* output) { return RunCommand({"lttng", "list"}, output) == 0; }

bool EnsureDaemon(std::string* why) {
  Daemon& d = g_daemon;
  if (d.decided) {
    *why = d.why;
    return d.ok;
  }
  d.decided = true;
  d.owner = ::getpid();
  std::atexit(Finish);
  std::string out;
  if (RunCommand({"lttng", "--version"}, &out) != 0) {
    d.why = "lttng-tools is not installed (Debian: lttng-tools)";
  } else if (DaemonAnswers(&out)) {
    d.ok = !d.own_only;
    if (!d.ok)
      d.why =
          "a session daemon runs already, perhaps the user's, whose sessions could record these "
          "runs";
  } else {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Ends with the harness, even when the harness is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("lttng-sessiond", "lttng-sessiond", "--no-kernel", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) {
      d.ours = pid;
      for (int i = 0; i < 100 && !d.ok; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          d.ours = -1;
          break;
        }
        ::usleep(50000);
        d.ok = DaemonAnswers(&out);
      }
    }
    if (!d.ok) {
      while (!out.empty() && out.back() == '\n') out.pop_back();
      d.why = "no LTTng session daemon runs and none could be started here (" + out + ")";
    }
  }
  *why = d.why;
  return d.ok;
}

// ---------------------------------------------------------------------------

using RecordFn = void (*)(std::uint64_t, const char*, unsigned);

// liblttng-ctl, loaded by the reader when it is there: `lttng stop` waits
// for the consumer in steps of a large fraction of a second; stopping
// without the wait and asking whether data is pending every 200 us returns
// as soon as the consumer has written the last sub-buffer.  Without the
// library the reader runs `lttng stop`.
struct LttngCtl {
  int (*stop_no_wait)(const char*) = nullptr;
  int (*data_pending)(const char*) = nullptr;

  bool Load() {
    void* lib = ::dlopen("liblttng-ctl.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    stop_no_wait =
        reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "lttng_stop_tracing_no_wait"));
    data_pending = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "lttng_data_pending"));
    return stop_no_wait != nullptr && data_pending != nullptr;
  }
};

// Stops the session; returns once the consumer has every record.
void StopAndDrain(const std::string& session) {
  LttngCtl ctl;
  if (ctl.Load() && ctl.stop_no_wait(session.c_str()) == 0) {
    while (ctl.data_pending(session.c_str()) == 1) ::usleep(200);
    return;
  }
  std::string out;
  if (RunCommand({"lttng", "stop", session}, &out) != 0)
    std::fprintf(stderr, "ravelin_bench: lttng stop: %s\n", out.c_str());
}

constexpr const char* kChannel = "rvbench";
constexpr const char* kEvent = "ravelin_bench:record";

class LttngTransport : public Transport {
 public:
  explicit LttngTransport(int serial)
      : session_(UniqueTag(serial)),
        run_(static_cast<std::uint64_t>(::getpid()) << 32 | static_cast<std::uint32_t>(serial)) {}
  const char* name() const override { return "lttng_ust"; }
  Role role() const override { return Role::kTool; }
  const char* label() const override {
    return "LTTng-UST, blocking channel, per-user per-CPU buffers: records/s into the tracer's "
           "buffers, every record checked in the consumer daemon's files";
  }
  bool Supports(const Control& c, std::string* why) const override {
    if (ModulePath().empty()) {
      *why = "built without LTTng-UST (Debian: liblttng-ust-dev)";
      return false;
    }
    if (c.latency) {
      *why = "records reach the consumer a sub-buffer at a time: no delivery to time";
      return false;
    }
    return true;
  }
  bool Prepare(std::string* error) override {
    if (!EnsureDaemon(error)) return false;
    Settle();
    dir_ = MakeTempDir("rvbench-lttng-");
    if (dir_.empty()) {
      *error = "cannot make a folder for the trace";
      return false;
    }
    return true;
  }
  void Cleanup() override {
    if (dir_.empty()) return;  // never prepared
    // `lttng destroy` takes half a second: it goes on while the next runs
    // do, and the next LTTng run (or the harness's end) waits for it.
    const pid_t pid = StartCommand({"lttng", "destroy", session_});
    if (pid > 0)
      g_daemon.destroying.emplace_back(pid, dir_);
    else
      RemoveTree(dir_);
    dir_.clear();
  }

  bool ReaderOpen(Control*, Counter*, std::string* error) override {
    const std::vector<std::vector<std::string>> steps = {
        {"lttng", "create", session_, "--output=" + dir_ + "/trace"},
        {"lttng", "enable-channel", "--userspace", "--session=" + session_,
         "--blocking-timeout=inf", kChannel},
        {"lttng", "enable-event", "--userspace", "--session=" + session_,
         "--channel=" + std::string(kChannel), kEvent},
        {"lttng", "start", session_},
    };
    for (const auto& step : steps) {
      std::string out;
      if (RunCommand(step, &out) != 0) {
        *error = step[0] + " " + step[1] + ": " + out;
        return false;
      }
    }
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    WaitForWriters(c);
    // The run's clock stops when the last writer's last call returned: a
    // stop hands the last sub-buffers to the consumer some 200 ms later
    // here, whatever the run's length, which would be charged to every
    // record otherwise.  What the writers had put in the buffers by then is
    // checked in the consumer's files below.
    std::int64_t end = 0;
    for (int i = 0; i < c->writers; ++i) end = std::max(end, c->writer[i].t_end.load());
    StopAndDrain(session_);
    // The session stays until Cleanup, stopped, its trace complete.
    TraceStats stats;
    std::string error;
    if (!ReadLttngTrace(
            dir_ + "/trace", run_, [&](const char* p, std::size_t n) { counter->OnString(p, n); },
            &stats, &error))
      std::fprintf(stderr, "ravelin_bench: lttng_ust: %s\n", error.c_str());
    if (stats.foreign != 0)
      std::fprintf(stderr,
                   "ravelin_bench: lttng_ust: %llu records of another harness's run skipped\n",
                   static_cast<unsigned long long>(stats.foreign));
    // The tracer's own count of the events it dropped: every event of the
    // session's buffers, another harness's writers' too.
    c->reader.reported_lost.store(stats.discarded, std::memory_order_relaxed);
    c->reader.t_last.store(end, std::memory_order_relaxed);
  }

  bool WriterOpen(Control*, int, std::string* error) override {
    // Read by lttng-ust when the module loads it: without it a blocking
    // channel discards like any other.
    ::setenv("LTTNG_UST_ALLOW_BLOCKING", "1", 1);
    const std::string path = ModulePath();
    void* module = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      *error = std::string("cannot load the provider module: ") +
               (path.empty() ? "not found" : ::dlerror());
      return false;
    }
    record_ = reinterpret_cast<RecordFn>(::dlsym(module, "ravelin_bench_lttng_record"));
    if (record_ == nullptr) {
      *error = "the provider module has no ravelin_bench_lttng_record";
      return false;
    }
    return true;
  }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    // The record's text without its NUL; the tracepoint reports nothing back.
    *wrapped = false;
    record_(run_, data, static_cast<unsigned>(length - 1));
    return true;
  }

 private:
  std::string session_;
  std::uint64_t run_;  // the harness's process and the run's serial
  std::string dir_;
  RecordFn record_ = nullptr;
};

}  // namespace

std::unique_ptr<Transport> MakeLttng(int serial) {
  return std::make_unique<LttngTransport>(serial);
}

void LttngUseOwnDaemonOnly(bool own_only) { g_daemon.own_only = own_only; }

}  // namespace ravelin::bench
