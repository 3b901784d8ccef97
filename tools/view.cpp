// ravelin view: one listener per channel, one merged stream of lines.
//
// The library calls our callbacks on the listeners' notification threads.
// A callback only copies the drained block into a queue and wakes the main
// thread through an eventfd; the main thread does all splitting, formatting
// and output.  It waits in poll() on that eventfd, on a signalfd for
// SIGINT, SIGTERM and SIGHUP (blocked in every thread), and on standard
// output when that is a pipe, so that a reader that goes away ends the
// viewer even while nothing arrives.  Leaving the loop always destroys the
// listeners, which clears the channels' reader flags: writers never pause
// for a viewer that is gone.  A stop signal first stops the listeners and
// then shows what the queue still holds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravelin/ravelin.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/escape.h"
#include "tools/format.h"
#include "tools/level.h"
#include "tools/syslog.h"

namespace ravelin::tools {
namespace {

using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Hand-over from the notification threads.

struct Delivery {
  std::size_t channel;      // index into the viewer's channels
  std::string bytes;        // one drained block, NUL bytes included
  bool lost = false;        // the drain found bytes lost before it
  std::uint64_t dropped = 0;  // blocks of this channel the queue dropped just before
  WallClock::time_point wall;
  SteadyClock::time_point mono;
};

// The callback has no context argument, so each channel gets a callback of
// its own: at most this many channels in one view.
constexpr std::size_t kMaxChannels = 32;

// Deliveries wait here for the main thread.  Bounded, so that a flood of
// writers cannot grow the viewer without limit while the output is slow;
// what does not fit is counted and shown in the stream where it was lost.
constexpr std::size_t kMaxQueuedBytes = 32u << 20;

struct Inbox {
  std::mutex mu;
  std::deque<Delivery> items;
  std::size_t bytes = 0;
  std::array<std::uint64_t, kMaxChannels> dropped{};  // not yet attached to a delivery
  std::uint64_t dropped_total = 0;
  int wake_fd = -1;
};

// Never freed: a notification thread still inside a callback when the
// process ends must find it intact.
Inbox* const g_inbox = new Inbox;

long Receive(std::size_t channel, char* data, long length) {
  if (length <= 0) return 0;
  Inbox& in = *g_inbox;
  const bool lost = DeliveryFollowsLoss();
  bool was_empty;
  {
    std::lock_guard<std::mutex> guard(in.mu);
    if (in.bytes + static_cast<std::size_t>(length) > kMaxQueuedBytes) {
      ++in.dropped[channel];
      ++in.dropped_total;
      return 0;
    }
    try {
      in.items.push_back(Delivery{channel, std::string(data, static_cast<std::size_t>(length)), lost,
                                  in.dropped[channel], WallClock::now(), SteadyClock::now()});
    } catch (...) {
      ++in.dropped[channel];
      ++in.dropped_total;
      return 0;
    }
    in.dropped[channel] = 0;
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

template <std::size_t I>
long ReceiveOn(char* data, long length) {
  return Receive(I, data, length);
}

template <std::size_t... I>
constexpr std::array<long (*)(char*, long), sizeof...(I)> MakeCallbacks(std::index_sequence<I...>) {
  return {&ReceiveOn<I>...};
}

constexpr auto kCallbacks = MakeCallbacks(std::make_index_sequence<kMaxChannels>());

// ---------------------------------------------------------------------------
// Output

constexpr char kColorTime[] = "\x1b[2m";
constexpr char kColorMatch[] = "\x1b[1;31m";
constexpr char kColorLost[] = "\x1b[1;33m";
constexpr char kColorReset[] = "\x1b[0m";

enum class WriteResult { kOk, kClosed, kError };

WriteResult WriteOut(FILE* stream, const std::string& text) {
  if (text.empty()) return WriteResult::kOk;
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0)
    return WriteResult::kOk;
  int err = errno;
  std::clearerr(stream);
  return err == EPIPE ? WriteResult::kClosed : WriteResult::kError;
}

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

// Formats deliveries into lines for standard output (with colour) and for
// --output (without), or hands them to the syslog bridge.
class Viewer {
 public:
  Viewer(const ViewOptions& o, std::vector<std::string> channels)
      : o_(o), channels_(std::move(channels)), start_(SteadyClock::now()), last_(start_) {}

  // With several channels asked for, a channel column as wide as the
  // longest name among those that opened.
  void Columns(const std::vector<bool>& opened) {
    if (channels_.size() < 2) return;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      shown_names_.push_back(EscapeText(channels_[i]));
      if (opened[i]) width_ = std::max(width_, shown_names_.back().size());
    }
  }

  // Usage problems in the options: an empty string when there are none.
  std::string Prepare(bool color) {
    color_ = color;
    std::string error = CompileAll(o_.grep, o_.ignore_case, &grep_);
    if (error.empty()) error = CompileAll(o_.exclude, o_.ignore_case, &exclude_);
    if (error.empty()) error = CompileAll(o_.highlight, o_.ignore_case, &highlight_);
    return error;
  }

  void UseSyslog(SyslogSink* sink) { syslog_ = sink; }

  // Appends the lines for one delivery to *shown and, unless `plain` is
  // null (no --output), to *plain; returns the messages (blocks with --raw)
  // it showed, at most `room` of them.
  long long Add(const Delivery& d, long long room, std::string* shown, std::string* plain) {
    if (d.dropped > 0) Marker(d, DroppedText(d.dropped), d.dropped, shown, plain);
    if (d.lost) Marker(d, kOverflowMarker, 0, shown, plain);
    if (o_.raw) {
      Line(d, d.bytes, shown, plain);
      return 1;
    }
    long long n = 0;
    const char* p = d.bytes.data();
    const char* const end = p + d.bytes.size();
    while (p < end && n < room) {
      const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
      const char* stop = nul != nullptr ? nul : end;
      if (stop > p) {
        std::string text(p, static_cast<std::size_t>(stop - p));
        if (Wanted(text)) {
          Line(d, text, shown, plain);
          ++n;
        }
      }
      p = stop + (nul != nullptr ? 1 : 0);
    }
    return n;
  }

  // The marker for blocks the queue dropped after the last delivery.
  void AddDropped(std::size_t channel, std::uint64_t count, std::string* shown, std::string* plain) {
    Delivery d{channel, {}, false, count, WallClock::now(), SteadyClock::now()};
    Marker(d, DroppedText(count), count, shown, plain);
  }

 private:
  static std::string DroppedText(std::uint64_t count) {
    return "--- lost: " + std::to_string(count) + " drained block" + (count == 1 ? "" : "s") +
           " the viewer could not keep up with ---";
  }

  bool Wanted(std::string_view text) const {
    if (grep_.empty() && exclude_.empty()) return true;
    const Regex::Subject subject(text);
    if (!grep_.empty()) {
      bool any = false;
      for (const auto& re : grep_) any = any || re->Matches(subject);
      if (!any) return false;
    }
    for (const auto& re : exclude_)
      if (re->Matches(subject)) return false;
    return true;
  }

  // The time the writer put in the debug prefix of `text` (milliseconds
  // since the writing process's first debug message), in seconds; "-" when
  // the text has no Time item.  The prefix has no wall clock: when the
  // writer printed is known only relative to that process.
  static std::string WriterTime(std::string_view text) {
    std::optional<DebugPrefix> prefix = ParseDebugPrefix(text);
    if (!prefix || !prefix->time_ms) return std::string(9, ' ') + "-";
    return Seconds(static_cast<double>(*prefix->time_ms) / 1000, "%10.3f");
  }

  // The columns in front of the text: timestamp and, with several
  // channels, the channel.
  void Head(const Delivery& d, std::string_view text, bool advance, std::string* shown,
            std::string* plain) {
    double delta = std::chrono::duration<double>(d.mono - last_).count();
    double elapsed = std::chrono::duration<double>(d.mono - start_).count();
    if (advance) last_ = d.mono;
    std::string stamp;
    switch (o_.time) {
      case TimeColumn::kNone:
        break;
      case TimeColumn::kReceived:
        stamp = ClockText(d.wall);
        break;
      case TimeColumn::kElapsed:
        stamp = Seconds(elapsed, "%10.3f");
        break;
      case TimeColumn::kDelta:
        stamp = Seconds(delta, "+%9.3f");
        break;
      case TimeColumn::kWriter:
        stamp = WriterTime(text);
        break;
    }
    if (!stamp.empty()) {
      if (plain != nullptr) *plain += stamp + " ";
      *shown += color_ ? kColorTime + stamp + kColorReset + " " : stamp + " ";
    }
    if (!shown_names_.empty()) {
      const std::string& name = shown_names_[d.channel];
      std::string column = name + std::string(width_ > name.size() ? width_ - name.size() : 0, ' ') + " ";
      if (plain != nullptr) *plain += column;
      *shown += column;
    }
  }

  std::string JsonHead(const Delivery& d, bool advance) {
    double delta = std::chrono::duration<double>(d.mono - last_).count();
    double elapsed = std::chrono::duration<double>(d.mono - start_).count();
    if (advance) last_ = d.mono;
    std::string line = "{\"time\":\"" + IsoTime(d.wall) + "\",\"channel\":\"";
    bool exact = AppendJsonString(channels_[d.channel], &line);
    line += "\"";
    if (!exact) line += ",\"channel_hex\":\"" + HexString(channels_[d.channel]) + "\"";
    if (o_.time == TimeColumn::kElapsed) line += ",\"elapsed\":" + Seconds(elapsed, "%.6f");
    if (o_.time == TimeColumn::kDelta) line += ",\"delta\":" + Seconds(delta, "%.6f");
    return line;
  }

  void Marker(const Delivery& d, const std::string& text, std::uint64_t dropped, std::string* shown,
              std::string* plain) {
    if (syslog_ != nullptr) {
      syslog_->SendNotice(channels_[d.channel], text, Severity::kWarning);
      if (o_.output.empty()) return;
    }
    if (o_.format == OutputFormat::kJson) {
      std::string line = JsonHead(d, false) + ",\"lost\":true";
      if (dropped > 0) line += ",\"dropped_blocks\":" + std::to_string(dropped);
      line += "}\n";
      *shown += line;
      if (plain != nullptr) *plain += line;
      return;
    }
    Head(d, {}, false, shown, plain);
    if (plain != nullptr) *plain += text + "\n";
    *shown += color_ ? kColorLost + text + kColorReset + "\n" : text + "\n";
  }

  void Line(const Delivery& d, const std::string& text, std::string* shown, std::string* plain) {
    if (syslog_ != nullptr) {
      syslog_->Send(channels_[d.channel], text);
      if (o_.output.empty()) return;
    }
    if (o_.format == OutputFormat::kJson) {
      std::string line = JsonHead(d, true);
      if (o_.raw) {
        line += ",\"length\":" + std::to_string(text.size()) + ",\"hex\":\"" + HexString(text) + "\"}\n";
      } else {
        line += ",\"text\":\"";
        bool exact = AppendJsonString(text, &line);
        line += "\"";
        // Bytes that are not UTF-8 cannot stand in a JSON string: the text
        // shows them as U+FFFD, and the exact bytes come beside it.
        if (!exact) line += ",\"hex\":\"" + HexString(text) + "\"";
        if (auto prefix = ParseDebugPrefix(text)) AppendPrefixMembers(*prefix, &line);
        line += "}\n";
      }
      if (syslog_ == nullptr) *shown += line;
      if (plain != nullptr) *plain += line;
      return;
    }
    std::string head_shown, head_plain;
    Head(d, text, true, &head_shown, plain != nullptr ? &head_plain : nullptr);
    std::string body;
    if (o_.raw) {
      body = "-- " + std::to_string(text.size()) + " bytes\n" + HexDump(text);
      body.pop_back();  // the line end comes below
    } else {
      AppendEscaped(text, &body);
    }
    if (plain != nullptr) *plain += head_plain + body + "\n";
    if (syslog_ != nullptr) return;
    if (color_ && !o_.raw && !highlight_.empty())
      *shown += head_shown + Highlighted(text, MatchMask(text, highlight_), kColorMatch, kColorReset) + "\n";
    else
      *shown += head_shown + body + "\n";
  }

  const ViewOptions& o_;
  std::vector<std::string> channels_;
  std::vector<std::string> shown_names_;  // escaped, with several channels
  std::size_t width_ = 0;
  bool color_ = false;
  SyslogSink* syslog_ = nullptr;
  RegexList grep_, exclude_, highlight_;
  SteadyClock::time_point start_, last_;
};

}  // namespace

int RunView(const ViewOptions& o) {
  std::vector<std::string> channels;
  for (const std::string& c : o.channels)
    if (std::find(channels.begin(), channels.end(), c) == channels.end()) channels.push_back(c);
  if (channels.size() > kMaxChannels)
    return UsageError(std::to_string(channels.size()) + " channels given, and one viewer shows at most " +
                          std::to_string(kMaxChannels),
                      "start a second viewer for the others");
  Viewer viewer(o, channels);
  const bool to_terminal = ::isatty(STDOUT_FILENO) == 1;
  std::string problem = viewer.Prepare(WantColor(o.color, STDOUT_FILENO));
  if (!problem.empty()) return UsageError(problem, HelpHint("view"));
  SyslogSink sink;
  if (!o.syslog_facility.empty()) {
    int facility = SyslogFacility(o.syslog_facility);
    if (facility < 0) {
      return UsageError("unknown syslog facility '" + EscapeText(o.syslog_facility) + "'",
                        "use one of kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, "
                        "authpriv, ftp, local0 to local7");
    }
    std::optional<Severity> most = ParseSeverityName(o.syslog_max_priority);
    if (!most) {
      return UsageError("--syslog-max-priority takes a level, not '" +
                            EscapeText(o.syslog_max_priority) + "'",
                        "use one of emerg, alert, crit, err, warning, notice, info, debug or 0 to 7");
    }
    std::string why = sink.Connect(o.syslog_socket, facility, *most);
    if (!why.empty()) {
      PrintError(why);
      return kExitUnavailable;
    }
    viewer.UseSyslog(&sink);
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
  // Blocked before the listeners start their threads, so that every thread
  // of the process leaves these signals to the signalfd.
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    PrintError("cannot block signals");
    return kExitSoftware;
  }
  Fd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signal_fd.get() < 0 || wake_fd.get() < 0) {
    PrintError(std::string("cannot set up the viewer: ") + std::strerror(errno));
    return kExitSoftware;
  }
  g_inbox->wake_fd = wake_fd.get();

  std::vector<std::unique_ptr<CTraceObject>> listeners;
  std::vector<bool> opened(channels.size(), false);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string& name = channels[i];
    auto listener = std::make_unique<CTraceObject>(name.c_str(), 1, 1u, kCallbacks[i]);
    long size = 0;
    if (listener->Size(&size) != 0) {
      PrintError("cannot view channel '" + EscapeText(name) + "': " + WhyUnopenable(name));
      // Never destroyed: a listener whose start failed has no thread to
      // answer its destructor, which would wait a second for nothing.
      (void)listener.release();
      continue;
    }
    // Only the process's first listener drains at once what its channel
    // already holds; an empty record wakes each one, so that every channel
    // shows its held messages now, through its own thread and in order.
    char none = 0;
    long written = 0;
    int wrapped = 0;
    listener->Write(&none, 0, &written, &wrapped);
    listeners.push_back(std::move(listener));
    opened[i] = true;
  }
  if (listeners.empty()) return kExitUnavailable;
  viewer.Columns(opened);

  std::optional<SteadyClock::time_point> deadline;
  if (o.duration > 0) {
    // Bounded to a century, which the clock's nanoseconds still hold.
    double seconds = o.duration < 3.15e9 ? o.duration : 3.15e9;
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(seconds));
  }
  const bool watch_stdout = o.syslog_facility.empty() && IsPipeOrSocket(STDOUT_FILENO);
  long long shown_count = 0;
  int status = kExitOk;
  std::uint64_t reported_drops = 0;
  bool done = false;      // stop without showing more
  bool stopping = false;  // stop once the queue is shown

  // Shows one batch; a terminal gets the lines of each drained block as
  // they are formed, a pipe or file the whole batch in one write.
  auto show = [&](std::deque<Delivery>& batch,
                  const std::array<std::uint64_t, kMaxChannels>& trailing_drops) {
    std::string shown, plain;
    auto flush = [&]() -> bool {
      WriteResult w = o.syslog_facility.empty() ? WriteOut(stdout, shown) : WriteResult::kOk;
      shown.clear();
      if (w == WriteResult::kOk && copy != nullptr && WriteOut(copy, plain) != WriteResult::kOk) {
        PrintError("cannot write to '" + EscapeText(o.output) + "': " + std::strerror(errno));
        status = kExitIoError;
        return false;
      }
      plain.clear();
      if (w == WriteResult::kClosed) return false;  // ravelin view | head -1
      if (w == WriteResult::kError) {
        PrintError(std::string("cannot write the output: ") + std::strerror(errno));
        status = kExitIoError;
        return false;
      }
      return true;
    };
    std::size_t since_check = 0;
    for (const Delivery& d : batch) {
      long long room = o.count > 0 ? o.count - shown_count : INT64_MAX;
      shown_count += viewer.Add(d, room, &shown, copy != nullptr ? &plain : nullptr);
      if ((to_terminal || shown.size() > (1u << 20)) && !flush()) return false;
      if (o.count > 0 && shown_count >= o.count) return flush(), false;
      // While the queue is shown after a stop signal, a second one ends
      // the viewer at once.
      if (stopping && ++since_check % 64 == 0) {
        struct signalfd_siginfo info;
        if (::read(signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          flush();
          return false;
        }
      }
    }
    for (std::size_t c = 0; c < kMaxChannels; ++c)
      if (trailing_drops[c] > 0)
        viewer.AddDropped(c, trailing_drops[c], &shown, copy != nullptr ? &plain : nullptr);
    return flush();
  };
  auto take = [&](std::deque<Delivery>* batch, std::array<std::uint64_t, kMaxChannels>* drops) {
    std::uint64_t dropped;
    {
      std::lock_guard<std::mutex> guard(g_inbox->mu);
      batch->swap(g_inbox->items);
      g_inbox->bytes = 0;
      *drops = g_inbox->dropped;
      g_inbox->dropped.fill(0);
      dropped = g_inbox->dropped_total;
    }
    if (dropped != reported_drops) {
      PrintError(std::to_string(dropped - reported_drops) +
                 " drained blocks dropped: the output could not keep up");
      reported_drops = dropped;
    }
  };

  while (!done && !stopping) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) {
        stopping = true;
        break;
      }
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
    if (fds[0].revents != 0) {  // SIGINT, SIGTERM or SIGHUP: a normal end
      struct signalfd_siginfo info;
      ssize_t ignored = ::read(signal_fd.get(), &info, sizeof info);
      (void)ignored;
      stopping = true;
      break;
    }
    if (fds[2].revents & (POLLERR | POLLHUP)) break;  // the reader of our pipe left
    if (fds[1].revents == 0) continue;

    std::uint64_t counter;
    ssize_t ignored = ::read(wake_fd.get(), &counter, sizeof counter);
    (void)ignored;  // EAGAIN just means another wake-up took it
    std::deque<Delivery> batch;
    std::array<std::uint64_t, kMaxChannels> drops;
    take(&batch, &drops);
    if (!show(batch, drops)) done = true;
  }

  // The destructors stop the notification threads and clear the reader
  // flags; nothing arrives after them.
  listeners.clear();
  if (stopping && !done) {
    std::deque<Delivery> batch;
    std::array<std::uint64_t, kMaxChannels> drops;
    take(&batch, &drops);
    show(batch, drops);
  }
  // A log that does not take the rest within two seconds loses it.
  sink.Close(std::chrono::seconds(2));
  if (std::string lost = sink.LossSummary(); !lost.empty()) PrintError(lost);
  return status;
}

}  // namespace ravelin::tools
