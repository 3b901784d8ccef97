// ravelin view: a listener that prints what arrives on a channel.
//
// The library calls our callback on its notification thread.  The callback
// only copies each delivery into a queue and wakes the main thread through
// an eventfd; the main thread does all formatting and output.  It waits in
// poll() on that eventfd, on a signalfd for SIGINT, SIGTERM and SIGHUP
// (blocked in every thread), and on standard output when that is a pipe, so
// that a reader that goes away ends the viewer even while nothing arrives.
// Leaving the loop always destroys the listener, which clears the channel's
// reader flag: writers never pause for a viewer that is gone.
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravelin/ravelin.h"
#include "tools/escape.h"
#include "tools/tool.h"

namespace ravelin::tools {
namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// ---------------------------------------------------------------------------
// Hand-over from the notification thread.

struct Delivery {
  std::string bytes;
  WallClock::time_point wall;
  SteadyClock::time_point mono;
};

// Deliveries wait here for the main thread.  Bounded, so that a flood of
// writers cannot grow the viewer without limit while the terminal is slow;
// what does not fit is counted and reported.
constexpr std::size_t kMaxQueuedBytes = 32u << 20;

struct Inbox {
  std::mutex mu;
  std::deque<Delivery> items;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  int wake_fd = -1;
};

// Never freed: a notification thread still inside a callback when the
// process ends must find it intact.
Inbox* const g_inbox = new Inbox;

long OnDelivery(char* data, long length) {
  if (length <= 0) return 0;
  Inbox& in = *g_inbox;
  bool was_empty;
  {
    std::lock_guard<std::mutex> guard(in.mu);
    if (in.bytes + static_cast<std::size_t>(length) > kMaxQueuedBytes) {
      ++in.dropped;
      return 0;
    }
    try {
      in.items.push_back(Delivery{std::string(data, static_cast<std::size_t>(length)),
                                  WallClock::now(), SteadyClock::now()});
    } catch (...) {
      ++in.dropped;
      return 0;
    }
    was_empty = in.items.size() == 1;
    in.bytes += static_cast<std::size_t>(length);
  }
  if (was_empty) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(in.wake_fd, &one, sizeof one);
    (void)ignored;  // the counter cannot overflow at one write per batch
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Regular expressions (POSIX extended): iterative matching that copes with
// any length of untrusted text.

class Regex {
 public:
  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    if (ok_) ::regfree(&re_);
  }

  // Empty on success, otherwise regerror's message.
  std::string Compile(const std::string& pattern) {
    int rc = ::regcomp(&re_, pattern.c_str(), REG_EXTENDED);
    if (rc == 0) {
      ok_ = true;
      return {};
    }
    char message[256];
    ::regerror(rc, &re_, message, sizeof message);
    return message;
  }

  // The first match at or after `from` as [begin, end), searching the whole
  // of `text` (which need not be NUL-terminated).
  bool Find(std::string_view text, std::size_t from, std::size_t* begin, std::size_t* end) const {
    regmatch_t m[1];
    m[0].rm_so = static_cast<regoff_t>(from);
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    int flags = REG_STARTEND | (from > 0 ? REG_NOTBOL : 0);
    if (::regexec(&re_, text.data(), 1, m, flags) != 0) return false;
    *begin = static_cast<std::size_t>(m[0].rm_so);
    *end = static_cast<std::size_t>(m[0].rm_eo);
    return true;
  }

  bool Matches(std::string_view text) const {
    std::size_t b, e;
    return Find(text, 0, &b, &e);
  }

 private:
  regex_t re_{};
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Output.

constexpr char kColorTime[] = "\x1b[2m";
constexpr char kColorMatch[] = "\x1b[1;31m";
constexpr char kColorReset[] = "\x1b[0m";

enum class WriteResult { kOk, kClosed, kError };

// Writes all of `line` and flushes, so that a pipe or file sees every line as
// it is shown.
WriteResult WriteLine(FILE* stream, const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), stream) == line.size() && std::fflush(stream) == 0)
    return WriteResult::kOk;
  int err = errno;
  std::clearerr(stream);
  return err == EPIPE ? WriteResult::kClosed : WriteResult::kError;
}

std::string ClockText(WallClock::time_point t) {
  auto since_epoch = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  struct tm local;
  ::localtime_r(&tt, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

// RFC 3339 in UTC with milliseconds: 2024-05-01T12:34:56.789Z.
std::string IsoTime(WallClock::time_point t) {
  auto since_epoch = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  struct tm utc;
  ::gmtime_r(&tt, &utc);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::string Seconds(double s, const char* format) {
  char buf[48];
  std::snprintf(buf, sizeof buf, format, s);
  return buf;
}

class Viewer {
 public:
  explicit Viewer(const ViewOptions& o) : o_(o), start_(SteadyClock::now()), last_(start_) {}

  // Usage problems in the options: an empty string when there are none.
  std::string Prepare(bool color) {
    color_ = color;
    auto compile = [](const std::vector<std::string>& patterns,
                      std::vector<std::unique_ptr<Regex>>* out) -> std::string {
      for (const std::string& p : patterns) {
        auto re = std::make_unique<Regex>();
        std::string error = re->Compile(p);
        if (!error.empty()) return "invalid regular expression '" + EscapeText(p) + "': " + error;
        out->push_back(std::move(re));
      }
      return {};
    };
    std::string error = compile(o_.grep, &grep_);
    if (error.empty()) error = compile(o_.exclude, &exclude_);
    if (error.empty()) error = compile(o_.highlight, &highlight_);
    return error;
  }

  // Whether a delivery passes the --grep and --exclude filters.
  bool Wanted(std::string_view text) const {
    if (!grep_.empty()) {
      bool any = false;
      for (const auto& re : grep_) any = any || re->Matches(text);
      if (!any) return false;
    }
    for (const auto& re : exclude_)
      if (re->Matches(text)) return false;
    return true;
  }

  // The line for the terminal (or pipe) and the one for --output, which
  // never carries colour.
  void Format(const Delivery& d, std::string* shown, std::string* plain) {
    double delta = std::chrono::duration<double>(d.mono - last_).count();
    double elapsed = std::chrono::duration<double>(d.mono - start_).count();
    last_ = d.mono;
    if (o_.json) {
      *shown = JsonLine(d, elapsed, delta);
      *plain = *shown;
      return;
    }
    std::string stamp;
    if (o_.time == "clock")
      stamp = ClockText(d.wall);
    else if (o_.time == "elapsed")
      stamp = Seconds(elapsed, "%10.3f");
    else if (o_.time == "delta")
      stamp = Seconds(delta, "+%9.3f");
    std::string body_plain, body_shown;
    if (o_.raw) {
      body_plain = "-- " + std::to_string(d.bytes.size()) + " bytes\n" + HexDump(d.bytes);
      body_plain.pop_back();  // the line end comes below
      body_shown = body_plain;
    } else {
      AppendEscaped(d.bytes, &body_plain);
      body_shown = color_ && !highlight_.empty() ? Highlighted(d.bytes) : body_plain;
    }
    plain->clear();
    shown->clear();
    if (!stamp.empty()) {
      *plain = stamp + " ";
      *shown = color_ ? kColorTime + stamp + kColorReset + " " : *plain;
    }
    *plain += body_plain + "\n";
    *shown += body_shown + "\n";
  }

  bool color() const { return color_; }

 private:
  std::string JsonLine(const Delivery& d, double elapsed, double delta) const {
    std::string line = "{\"time\":\"" + IsoTime(d.wall) + "\",\"channel\":\"";
    AppendJsonString(o_.channel, &line);
    line += "\"";
    if (o_.time == "elapsed") line += ",\"elapsed\":" + Seconds(elapsed, "%.6f");
    if (o_.time == "delta") line += ",\"delta\":" + Seconds(delta, "%.6f");
    if (o_.raw) {
      line += ",\"length\":" + std::to_string(d.bytes.size()) + ",\"hex\":\"" +
              HexString(d.bytes) + "\"}\n";
      return line;
    }
    line += ",\"text\":\"";
    bool exact = AppendJsonString(d.bytes, &line);
    line += "\"";
    // Bytes that are not UTF-8 cannot stand in a JSON string: the text shows
    // them as U+FFFD, and the exact bytes come beside it.
    if (!exact) line += ",\"hex\":\"" + HexString(d.bytes) + "\"";
    line += "}\n";
    return line;
  }

  // The escaped text with every match of a --highlight expression coloured.
  std::string Highlighted(const std::string& text) const {
    std::vector<char> marked(text.size(), 0);
    for (const auto& re : highlight_) {
      std::size_t from = 0, b, e;
      while (from <= text.size() && re->Find(text, from, &b, &e)) {
        for (std::size_t i = b; i < e; ++i) marked[i] = 1;
        from = e > b ? e : e + 1;  // step over empty matches
      }
    }
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t j = i;
      while (j < text.size() && marked[j] == marked[i]) ++j;
      if (marked[i]) out += kColorMatch;
      AppendEscaped(std::string_view(text).substr(i, j - i), &out);
      if (marked[i]) out += kColorReset;
      i = j;
    }
    return out;
  }

  const ViewOptions& o_;
  bool color_ = false;
  std::vector<std::unique_ptr<Regex>> grep_, exclude_, highlight_;
  SteadyClock::time_point start_, last_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool IsPipeOrSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

int RunView(const ViewOptions& o) {
  Viewer viewer(o);
  std::string problem = viewer.Prepare(WantColor(o.color, STDOUT_FILENO));
  if (!problem.empty()) {
    PrintError(problem);
    return kExitUsage;
  }

  FILE* copy = nullptr;
  if (!o.output.empty()) {
    int fd = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) copy = ::fdopen(fd, "a");
    if (copy == nullptr) {
      PrintError("cannot open '" + EscapeText(o.output) + "' for appending: " +
                 std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return kExitCantCreate;
    }
  }
  std::unique_ptr<FILE, int (*)(FILE*)> copy_owner(copy, copy != nullptr ? &std::fclose : nullptr);

  // Writes to a reader that left report EPIPE instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Blocked before the listener starts its thread, so that every thread of
  // the process leaves these signals to the signalfd.
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    PrintError("cannot block signals");
    return kExitSoftware;
  }
  Fd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signal_fd.get() < 0 || wake_fd.get() < 0) {
    PrintError(std::string("cannot set up the viewer: ") + std::strerror(errno));
    return kExitSoftware;
  }
  g_inbox->wake_fd = wake_fd.get();

  auto listener = std::make_unique<CTraceObject>(o.channel.c_str(), 1, o.raw ? 1u : 0u, &OnDelivery);
  long size = 0;
  if (listener->Size(&size) != 0) {
    listener.reset();
    PrintError("cannot view channel '" + EscapeText(o.channel) + "': " +
               WhyUnopenable(o.channel, true));
    return kExitUnavailable;
  }

  std::optional<SteadyClock::time_point> deadline;
  if (o.duration > 0) {
    // Bounded to a century, which the clock's nanoseconds still hold.
    double seconds = o.duration < 3.15e9 ? o.duration : 3.15e9;
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(seconds));
  }
  const bool watch_stdout = IsPipeOrSocket(STDOUT_FILENO);
  long long shown = 0;
  int status = kExitOk;
  std::uint64_t reported_drops = 0;
  bool done = false;
  std::string line, plain;

  while (!done) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
    }
    struct pollfd fds[3] = {{signal_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0},
                            {watch_stdout ? STDOUT_FILENO : -1, 0, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      PrintError(std::string("poll failed: ") + std::strerror(errno));
      status = kExitSoftware;
      break;
    }
    if (fds[0].revents != 0) break;  // SIGINT, SIGTERM or SIGHUP: a normal end
    if (fds[2].revents & (POLLERR | POLLHUP)) break;  // the reader of our pipe left
    if (fds[1].revents == 0) continue;

    std::uint64_t counter;
    ssize_t ignored = ::read(wake_fd.get(), &counter, sizeof counter);
    (void)ignored;  // EAGAIN just means another wake-up took it
    std::deque<Delivery> batch;
    std::uint64_t dropped;
    {
      std::lock_guard<std::mutex> guard(g_inbox->mu);
      batch.swap(g_inbox->items);
      g_inbox->bytes = 0;
      dropped = g_inbox->dropped;
    }
    if (dropped != reported_drops) {
      PrintError(std::to_string(dropped - reported_drops) +
                 " deliveries dropped: the output could not keep up");
      reported_drops = dropped;
    }
    for (const Delivery& d : batch) {
      if (!o.raw && !viewer.Wanted(d.bytes)) continue;
      viewer.Format(d, &line, &plain);
      WriteResult w = WriteLine(stdout, line);
      if (w == WriteResult::kOk && copy != nullptr && WriteLine(copy, plain) != WriteResult::kOk) {
        PrintError("cannot write to '" + EscapeText(o.output) + "': " + std::strerror(errno));
        status = kExitIoError;
        done = true;
        break;
      }
      if (w == WriteResult::kClosed) {  // ravelin view | head -1
        done = true;
        break;
      }
      if (w == WriteResult::kError) {
        PrintError(std::string("cannot write the output: ") + std::strerror(errno));
        status = kExitIoError;
        done = true;
        break;
      }
      if (o.count > 0 && ++shown >= o.count) {
        done = true;
        break;
      }
    }
  }

  // The destructor stops the notification thread and clears the reader flag.
  listener.reset();
  return status;
}

}  // namespace ravelin::tools
