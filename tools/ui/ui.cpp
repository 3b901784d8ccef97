// The main loop of ravelin ui.  One thread does everything but the
// listeners' copying: it waits in poll() on the terminal, on the eventfd the
// listeners' callbacks write to (or the store reader's wake fd, when it reads
// a collector's store), and on a signalfd for SIGINT, SIGTERM,
// SIGHUP and SIGWINCH (blocked in every thread, before the listeners start
// theirs).  It answers keys at once, turns what arrived into records in
// slices of bounded time, so that a flood never holds a key up for long, and
// paints at most 30 frames a second.
#include "tools/ui/ui.h"

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "ravelin/ravelin_c.h"
#include "tools/common.h"
#include "tools/escape.h"
#include "tools/process_names.h"
#include "tools/ui/app.h"
#include "tools/ui/config.h"
#include "tools/ui/live_source.h"
#include "tools/ui/record.h"
#include "tools/ui/screen.h"
#include "tools/ui/store_source.h"
#include "tools/ui/terminal_guard.h"

namespace ravelin::tools {
namespace {

using namespace ui;
using SteadyClock = std::chrono::steady_clock;

// At most 30 frames a second.
constexpr auto kFrameGap = std::chrono::microseconds(1000000 / 30);
// The longest the loop turns arrivals into records before it looks at the
// keys and the clock again.
constexpr auto kSlice = std::chrono::milliseconds(8);
// Channels one ui shows at most: the listeners one process can run through
// the C API, as for view.
constexpr std::size_t kMaxChannels = RAVELIN_MAX_LISTENERS;
// What the scrollback's records may cost in all.
constexpr std::size_t kScrollbackBytes = 128u << 20;
// Rows taken from the store in one go while following, so that a burst
// the collector commits never holds a key up for long.
constexpr std::size_t kStoreSlice = 2000;
// Rows of the store loaded at the start, and each time the user scrolls
// back past the oldest: a few screenfuls, so that the start is quick and
// the scrollback's bound holds what the user asked for.
constexpr std::size_t kStorePage = 1000;
// How often the ui looks at the store and the collector without being
// woken: the wake fd can fire before a commit shows (the WAL's index is
// shared memory, which inotify does not see), and the collector's end need
// not change the store's files.
constexpr auto kStoreCheck = std::chrono::milliseconds(250);

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What RAVELIN_UI_STATS asks for: the loop's own counts, written at the end
// for the benchmark (bench/ui_bench.cpp).
struct Stats {
  std::uint64_t frames = 0, records = 0, keys = 0;
  std::deque<SteadyClock::time_point> last_second;  // the frames of the last second
  std::size_t most_in_a_second = 0;
  void Frame(SteadyClock::time_point at) {
    ++frames;
    last_second.push_back(at);
    while (at - last_second.front() >= std::chrono::seconds(1)) last_second.pop_front();
    most_in_a_second = std::max(most_in_a_second, last_second.size());
  }
  std::uint64_t key_waits = 0;  // keys answered by a frame
  double key_wait_max_ms = 0, key_wait_sum_ms = 0;
  void Write(const char* path) const {
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return;
    std::fprintf(f,
                 "frames %llu\nframes_in_a_second_at_most %zu\nrecords %llu\nkeys "
                 "%llu\nkey_wait_max_ms %.3f\n"
                 "key_wait_mean_ms %.3f\n",
                 static_cast<unsigned long long>(frames), most_in_a_second,
                 static_cast<unsigned long long>(records), static_cast<unsigned long long>(keys),
                 key_wait_max_ms,
                 key_waits > 0 ? key_wait_sum_ms / static_cast<double>(key_waits) : 0.0);
    std::fclose(f);
  }
};

// Turns one delivery into records: its markers first, then each string.
void AddDelivery(const Delivery& d, App* app, ProcessNames* names, SteadyClock::time_point now,
                 Stats* stats) {
  if (d.dropped > 0) app->Add(MakeMarker(d.channel, RecordKind::kDropped, d.dropped, d.received));
  if (d.lost) app->Add(MakeMarker(d.channel, RecordKind::kOverflow, 0, d.received));
  const char* p = d.bytes.data();
  const char* const end = p + d.bytes.size();
  while (p < end) {
    const char* nul =
        static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    const char* stop = nul != nullptr ? nul : end;
    if (stop > p) {
      Record r = MakeTextRecord(d.channel, std::string_view(p, static_cast<std::size_t>(stop - p)),
                                d.received);
      if (r.pid) {
        if (const std::string* name = names->Lookup(*r.pid, now)) r.command = *name;
      }
      app->Add(std::move(r));
      ++stats->records;
    }
    p = stop + (nul != nullptr ? 1 : 0);
  }
}

}  // namespace

int RunUi(const UiOptions& o) {
  std::vector<std::string> channels;
  for (const std::string& c : o.channels)
    if (std::find(channels.begin(), channels.end(), c) == channels.end()) channels.push_back(c);
  if (channels.size() > kMaxChannels)
    return UsageError(std::to_string(channels.size()) +
                          " channels given, and one ui shows at most " +
                          std::to_string(kMaxChannels),
                      "start a second ui for the others");
  if (std::string why = Screen::Unusable(); !why.empty())
    return UsageError("ui needs a terminal that can move its cursor, and " + why,
                      "use ravelin view, which prints one line per message");

  std::setlocale(LC_ALL, "");
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  const char* no_color = std::getenv("NO_COLOR");
  const bool color = no_color == nullptr || no_color[0] == '\0';

  AppSettings settings;
  settings.channels = channels;
  settings.max_records = o.scrollback;
  settings.max_bytes = kScrollbackBytes;
  settings.utf8 = utf8;
  settings.config_path = ConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  UiConfig config;
  if (std::string why;
      !settings.config_path.empty() && !LoadConfig(settings.config_path, &config, &why))
    settings.notices.push_back("cannot read " + EscapeText(settings.config_path) + ": " + why);

  // The terminal may go away under us: its writes then fail instead of
  // killing the ui before it lets go of its channels.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&handled, sig);
  // Blocked before the listeners start their threads, so that every thread
  // leaves these signals to the signalfd.
  if (::pthread_sigmask(SIG_BLOCK, &handled, nullptr) != 0) {
    PrintError("cannot block signals");
    return kExitSoftware;
  }
  Fd signal_fd(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signal_fd.get() < 0 || wake_fd.get() < 0) {
    PrintError(std::string("cannot set up the ui: ") + std::strerror(errno));
    return kExitSoftware;
  }

  // A running collector that holds the channels has everything they carry
  // in its store, and the listener role besides: the ui reads the store.
  std::string no_store;
  std::unique_ptr<StoreSource> stored = StoreSource::Open(channels, &no_store);
  LiveSource source;
  std::vector<std::string> failures(channels.size());
  const std::size_t opened =
      stored ? channels.size() : source.Open(channels, wake_fd.get(), &failures);
  if (stored) {
    settings.source = "from the store";
    settings.collector = stored->Describe();
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (failures[i].empty()) continue;
    const std::string line =
        "cannot view channel '" + EscapeText(channels[i]) + "': " + failures[i];
    if (opened == 0)
      PrintError(line);
    else
      settings.notices.push_back(line);
  }
  if (opened == 0) return kExitUnavailable;

  App app(std::move(settings), std::move(config));
  Stats stats;
  bool store_more = false;  // the last slice of the store's new rows was full
  SteadyClock::time_point next_check = SteadyClock::now() + kStoreCheck;
  pid_t collector_pid = stored ? stored->CollectorPid() : 0;
  if (stored) {
    auto add = [&](Record r) {
      app.Add(std::move(r));
      ++stats.records;
    };
    std::string why;
    if (!stored->LoadLast(std::min(o.scrollback, kStorePage), add, &why)) {
      PrintError("cannot read the collector's store: " + why);
      return kExitUnavailable;
    }
    stored->Changed();
    store_more = true;  // rows committed while the last ones loaded
    app.SetCollector(stored->Describe());
  }
  Screen screen;
  if (std::string why = screen.Start(color); !why.empty()) {
    source.Close();
    PrintError("cannot start the ui: " + why);
    return kExitSoftware;
  }
  ArmTerminalGuard(STDOUT_FILENO, screen.saved_modes(), screen.Undo());

  ProcessNames names;
  std::deque<Delivery> pending;
  std::vector<std::uint64_t> trailing;
  bool dirty = true, repaint = false;
  SteadyClock::time_point next_frame = SteadyClock::now();
  // The first key not yet answered by a frame, when there is one.
  bool key_waiting = false;
  SteadyClock::time_point key_since{};
  int status = kExitOk;

  while (!app.quitting()) {
    const SteadyClock::time_point now = SteadyClock::now();
    int timeout = -1;
    if (!pending.empty() || store_more) {
      timeout = 0;
    } else if (dirty) {
      timeout = next_frame > now
                    ? static_cast<int>(
                          std::chrono::ceil<std::chrono::milliseconds>(next_frame - now).count())
                    : 0;
    }
    if (stored) {
      const int check =
          next_check > now
              ? static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(next_check - now).count())
              : 0;
      timeout = timeout < 0 ? check : std::min(timeout, check);
    }
    struct pollfd fds[4] = {{STDIN_FILENO, POLLIN, 0},
                            {wake_fd.get(), POLLIN, 0},
                            {signal_fd.get(), POLLIN, 0},
                            {stored ? stored->wake_fd() : -1, POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0 && errno != EINTR) {
      status = kExitSoftware;
      break;
    }
    if (fds[2].revents != 0) {
      struct signalfd_siginfo info;
      bool stop = false;
      while (::read(signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGWINCH) {
          screen.Resize();
          dirty = repaint = true;
        } else {
          stop = true;  // SIGINT, SIGTERM, SIGHUP: a normal end
        }
      }
      if (stop) break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;  // the terminal is gone
    if (fds[0].revents & POLLIN) {
      Key key;
      while (screen.ReadKey(&key)) {
        app.HandleKey(key);
        ++stats.keys;
        if (!key_waiting) {
          key_waiting = true;
          key_since = SteadyClock::now();
        }
        dirty = true;
        if (app.TakeSuspend()) {
          screen.Suspend();
          repaint = true;
        }
        if (app.TakeRepaint()) repaint = true;
        if (app.TakeCleared() && stored) stored->ForgetOlder();
        if (app.TakeWantsOlder() && stored) {
          std::vector<Record> older;
          std::string why;
          if (!stored->ReadBefore(
                  kStorePage, [&](Record r) { older.push_back(std::move(r)); }, &why))
            app.SetCollector("cannot read the store: " + EscapeText(why));
          app.Prepend(std::move(older));
        }
        if (app.quitting()) break;
      }
      if (app.quitting()) break;
    }
    if (fds[1].revents != 0) {
      std::uint64_t counter;
      ssize_t ignored = ::read(wake_fd.get(), &counter, sizeof counter);
      (void)ignored;  // EAGAIN: another wake-up took it
    }
    if (stored && (fds[3].revents != 0 || store_more)) {
      std::string why;
      if (fds[3].revents != 0 && stored->Changed()) store_more = true;
      if (store_more) {
        store_more = stored->Follow(
            kStoreSlice,
            [&](Record r) {
              app.Add(std::move(r));
              ++stats.records;
            },
            &why);
        if (!why.empty()) app.SetCollector("cannot read the store: " + EscapeText(why));
      }
      // The collector's end changes its mark, which wakes the reader too.
      if (why.empty()) app.SetCollector(stored->Describe());
      dirty = true;
    }
    if (stored && SteadyClock::now() >= next_check) {
      if (stored->Changed()) store_more = true;
      if (stored->CollectorPid() != collector_pid) {
        collector_pid = stored->CollectorPid();
        app.SetCollector(stored->Describe());
        dirty = true;
      }
      next_check = SteadyClock::now() + kStoreCheck;
    }
    // New arrivals only once the last ones are all records: the two
    // queues together stay within twice the source's bound.
    if (pending.empty()) {
      source.Take(&pending, &trailing);
      for (std::size_t c = 0; c < trailing.size(); ++c)
        if (trailing[c] > 0)
          app.Add(MakeMarker(static_cast<std::uint32_t>(c), RecordKind::kDropped, trailing[c],
                             WallClock::now()));
    }
    if (!pending.empty()) {
      const SteadyClock::time_point slice_end = SteadyClock::now() + kSlice;
      do {
        AddDelivery(pending.front(), &app, &names, SteadyClock::now(), &stats);
        pending.pop_front();
      } while (!pending.empty() && SteadyClock::now() < slice_end);
      dirty = true;
    }
    const SteadyClock::time_point after = SteadyClock::now();
    if (dirty && after >= next_frame) {
      screen.Paint(app.Render(screen.width(), screen.height()), app.highlight_rules(), repaint);
      const SteadyClock::time_point painted = SteadyClock::now();
      if (key_waiting) {
        const double waited =
            std::chrono::duration<double, std::milli>(painted - key_since).count();
        stats.key_wait_max_ms = std::max(stats.key_wait_max_ms, waited);
        stats.key_wait_sum_ms += waited;
        ++stats.key_waits;
        key_waiting = false;
      }
      stats.Frame(painted);
      dirty = repaint = false;
      next_frame = after + kFrameGap;
    }
  }

  // The terminal first, so that the shell is back at once; then the
  // listeners, which may take a moment to let go.
  screen.Stop();
  DisarmTerminalGuard();
  source.Close();
  if (const char* path = std::getenv("RAVELIN_UI_STATS"); path != nullptr && path[0] != '\0')
    stats.Write(path);
  return status;
}

}  // namespace ravelin::tools
