// ravelin view: the loop that joins the viewer's parts.
//
// The listeners (view_listeners.h) post what they drain into the inbox
// (view_inbox.h) on their own threads; this thread takes it in batches,
// has the printer (view_printer.h) make the lines and writes them.  It waits
// in poll() on the inbox's eventfd, on a signalfd for SIGINT, SIGTERM and
// SIGHUP (blocked in every thread), and on standard output when that is a
// pipe, so that a reader that goes away ends the viewer even while nothing
// arrives.  Leaving the loop always closes the listeners, which clears the
// channels' reader flags: writers never pause for a viewer that is gone.  A
// stop signal (or --duration) first closes the listeners, whose close posts
// what the channels still held, and then shows what the inbox holds; a
// second stop signal meanwhile ends the viewer at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tools/commands.h"
#include "tools/common.h"
#include "tools/escape.h"
#include "tools/journal.h"
#include "tools/level.h"
#include "tools/store_path.h"
#include "tools/store_writer.h"
#include "tools/syslog.h"
#include "tools/time_arg.h"
#include "tools/unique_fd.h"
#include "tools/view_history.h"
#include "tools/view_inbox.h"
#include "tools/view_listeners.h"
#include "tools/view_printer.h"
#include "tools/view_store.h"

namespace ravelin::tools {
namespace {

// A batch goes out in pieces of about this much on a pipe or file, so that
// a batch of many small blocks is not held whole as text.
constexpr std::size_t kFlushBytes = 1u << 20;

// Whether output to `fd` gets colour.
bool WantColor(ColorWhen when, int fd) {
  if (when == ColorWhen::kAlways) return true;
  if (when == ColorWhen::kNever) return false;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term == nullptr || std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd) == 1;
}

enum class OutputResult { kOk, kClosed, kError };

OutputResult WriteOut(FILE* stream, const std::string& text) {
  if (text.empty()) return OutputResult::kOk;
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0)
    return OutputResult::kOk;
  const int err = errno;
  std::clearerr(stream);
  return err == EPIPE ? OutputResult::kClosed : OutputResult::kError;
}

using OwnedFile = std::unique_ptr<FILE, int (*)(FILE*)>;

// --output, opened for appending; null with the message printed when it
// cannot be.
OwnedFile OpenCopy(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  FILE* file = fd ? ::fdopen(fd.get(), "a") : nullptr;
  if (file == nullptr) {
    PrintError("cannot open '" + EscapeText(path) + "' for appending: " + std::strerror(errno));
    return OwnedFile(nullptr, &std::fclose);
  }
  (void)fd.release();  // the stream's now
  return OwnedFile(file, &std::fclose);
}

// The syslog bridge as --syslog asks for it: kExitOk with the sink
// connected, else the status with the message printed.
int ConnectSyslog(const ViewOptions& o, SyslogSink* sink) {
  const int facility = SyslogFacility(o.syslog_facility);
  if (facility < 0)
    return UsageError("unknown syslog facility '" + EscapeText(o.syslog_facility) + "'",
                      "use one of kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, "
                      "authpriv, ftp, local0 to local7");
  const std::optional<Severity> most = ParseSeverityName(o.syslog_max_priority);
  if (!most)
    return UsageError(
        "--syslog-max-priority takes a level, not '" + EscapeText(o.syslog_max_priority) + "'",
        "use one of emerg, alert, crit, err, warning, notice, info, debug or 0 to 7");
  const std::string why = sink->Connect(o.syslog_socket, facility, *most);
  if (!why.empty()) {
    PrintError(why);
    return kExitUnavailable;
  }
  return kExitOk;
}

// The journal bridge as --journal asks for it: kExitOk with the sink
// connected, else the status with the message printed.
int ConnectJournal(const ViewOptions& o, JournalSink* sink) {
  const std::optional<Severity> most = ParseSeverityName(o.journal_max_priority);
  if (!most)
    return UsageError(
        "--journal-max-priority takes a level, not '" + EscapeText(o.journal_max_priority) + "'",
        "use one of emerg, alert, crit, err, warning, notice, info, debug or 0 to 7");
  const std::string why = sink->Connect(*most);
  if (!why.empty()) {
    PrintError(why);
    return kExitUnavailable;
  }
  return kExitOk;
}

// SIGINT, SIGTERM and SIGHUP, blocked in this thread and in every thread
// started after it, so that they reach the process only through the
// returned signalfd; none with the message printed when they cannot be.
UniqueFd BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    PrintError("cannot block signals");
    return UniqueFd();
  }
  UniqueFd fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) PrintError(std::string("cannot set up the viewer: ") + std::strerror(errno));
  return fd;
}

bool TakeStopSignal(int signal_fd) {
  struct signalfd_siginfo info;
  return ::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

// The loop's state: what is shown where, how much, and how it ended.
//
// Without following (--no-follow, --until) the loop ends once the store's
// history is posted and every channel listened to here has posted its own
// (what it held when the viewer attached): their later records are not
// shown.  With -n N the histories of those channels show their last N.
class ViewLoop {
 public:
  // `listened`: by channel, whether it is listened to here (else read
  // from the store); `follow`: whether to go on after the histories.
  ViewLoop(const ViewOptions& o, Printer* printer, Inbox* inbox, FILE* copy, int signal_fd,
           int finished_fd, LiveListeners* listeners, std::vector<bool> listened, bool follow)
      : o_(o),
        printer_(printer),
        inbox_(inbox),
        copy_(copy),
        signal_fd_(signal_fd),
        finished_fd_(finished_fd),
        listeners_(listeners),
        listened_(std::move(listened)),
        follow_(follow),
        to_stdout_(o.syslog_facility.empty() && !o.journal),
        to_terminal_(::isatty(STDOUT_FILENO) == 1),
        watch_stdout_(to_stdout_ && IsPipeOrSocket(STDOUT_FILENO)) {
    histories_open_ =
        static_cast<std::size_t>(std::count(listened_.begin(), listened_.end(), true));
    if (o.last >= 0) history_.emplace(listened_.size(), static_cast<std::size_t>(o.last), o.raw);
  }

  // Shows what arrives until a stop signal, --duration, --count, the end of
  // the output or a failure.  True when what is left is to be shown (a stop
  // signal, --duration).
  bool Run() {
    std::optional<SteadyClock::time_point> deadline;
    if (o_.duration > 0) {
      // Bounded to a century, which the clock's nanoseconds still hold.
      const double seconds = std::min(o_.duration, 3.15e9);
      deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                          std::chrono::duration<double>(seconds));
    }
    for (;;) {
      if (!follow_ && Done()) return true;
      int timeout = -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) return true;
        timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
      }
      // A history whose bytes someone removed before the first drain.
      const bool history_pending = listeners_->HistoryPending();
      if (history_pending && (timeout < 0 || timeout > 500)) timeout = 500;
      struct pollfd fds[4] = {{signal_fd_, POLLIN, 0},
                              {inbox_->wake_fd(), POLLIN, 0},
                              {watch_stdout_ ? STDOUT_FILENO : -1, 0, 0},
                              {finished_fd_, POLLIN, 0}};
      if (::poll(fds, 4, timeout) < 0) {
        if (errno == EINTR) continue;
        PrintError(std::string("poll failed: ") + std::strerror(errno));
        status_ = kExitSoftware;
        return false;
      }
      if (fds[0].revents != 0) {  // a normal end
        TakeStopSignal(signal_fd_);
        return true;
      }
      if (fds[2].revents & (POLLERR | POLLHUP)) return false;  // the reader of our pipe left
      if (fds[3].revents != 0) finished_fd_ = -1;  // what the store held is in the inbox
      if (history_pending) listeners_->EndVanishedHistory();
      if (fds[1].revents == 0) continue;
      if (!ShowBatch(false)) return false;
    }
  }

  // Shows what the inbox holds.  False once nothing more is to be shown:
  // --count reached, the output ended or failed, or (while `stopping`) a
  // second stop signal.
  bool ShowBatch(bool stopping) {
    Inbox::Batch batch = inbox_->Take();
    if (batch.dropped > 0)
      PrintError(std::to_string(batch.dropped) +
                 " drained blocks dropped: the output could not keep up");
    std::size_t since_check = 0;
    for (const Arrival& arrival : batch.arrivals) {
      const bool listened = arrival.channel < listened_.size() && listened_[arrival.channel];
      switch (arrival.part) {
        case Arrival::Part::kHeldEnd:
          if (listened && histories_open_ > 0) --histories_open_;
          if (history_)
            for (const Arrival& kept : history_->Take(arrival.channel))
              if (!Show(kept, stopping, &since_check, true)) return false;
          continue;
        case Arrival::Part::kHeld:
          if (history_) {
            history_->Add(arrival, [&](std::string_view text) {
              return printer_->Keeps(arrival.channel, text);
            });
            continue;
          }
          break;
        case Arrival::Part::kLive:
          if (listened && !follow_) continue;  // after the history: not asked for
          break;
      }
      if (!Show(arrival, stopping, &since_check)) return false;
    }
    for (std::size_t c = 0; c < batch.dropped_after.size(); ++c)
      if (batch.dropped_after[c] > 0)
        printer_->PrintDropped(c, batch.dropped_after[c], &shown_, PlainOrNull());
    return Flush();
  }

  int status() const { return status_; }

 private:
  // Whether everything asked for without following is in: the store's
  // history and that of each channel listened to here.
  bool Done() const { return finished_fd_ < 0 && histories_open_ == 0; }

  // Shows one arrival (`picked`: as Printer::Print); false once nothing
  // more is to be shown (as ShowBatch).
  bool Show(const Arrival& arrival, bool stopping, std::size_t* since_check, bool picked = false) {
    const long long room = o_.count > 0 ? o_.count - shown_count_ : INT64_MAX;
    shown_count_ += printer_->Print(arrival, room, &shown_, PlainOrNull(), picked);
    // A terminal gets the lines of each block as they are made, a pipe or
    // file the batch in few writes.
    if ((to_terminal_ || shown_.size() > kFlushBytes) && !Flush()) return false;
    if (o_.count > 0 && shown_count_ >= o_.count) return Flush(), false;
    if (stopping && ++*since_check % 64 == 0 && TakeStopSignal(signal_fd_)) return Flush(), false;
    return true;
  }

  std::string* PlainOrNull() { return copy_ != nullptr ? &plain_ : nullptr; }

  // Writes what the printer made; false once the output has ended (`ravelin
  // view | head -1`) or failed, the failure told.
  bool Flush() {
    const OutputResult out = to_stdout_ ? WriteOut(stdout, shown_) : OutputResult::kOk;
    shown_.clear();
    if (out == OutputResult::kOk && copy_ != nullptr &&
        WriteOut(copy_, plain_) != OutputResult::kOk) {
      PrintError("cannot write to '" + EscapeText(o_.output) + "': " + std::strerror(errno));
      status_ = kExitIoError;
      return false;
    }
    plain_.clear();
    if (out == OutputResult::kClosed) return false;
    if (out == OutputResult::kError) {
      PrintError(std::string("cannot write the output: ") + std::strerror(errno));
      status_ = kExitIoError;
      return false;
    }
    return true;
  }

  const ViewOptions& o_;
  Printer* const printer_;
  Inbox* const inbox_;
  FILE* const copy_;  // --output, or null
  const int signal_fd_;
  int finished_fd_;  // readable once the store's history is all posted (--no-follow); -1 then
  LiveListeners* const listeners_;
  const std::vector<bool> listened_;
  const bool follow_;
  std::size_t histories_open_ = 0;      // channels listened to here whose history is not all in
  std::optional<HeldHistory> history_;  // -n N
  const bool to_stdout_;                // not with a bridge to a system log
  const bool to_terminal_;
  const bool watch_stdout_;
  std::string shown_, plain_;
  long long shown_count_ = 0;
  int status_ = kExitOk;
};

// What the options ask of the store: kExitOk, else the usage error told.
int MakeQuery(const ViewOptions& o, StoreQuery* q) {
  q->last = o.last > 0 ? static_cast<std::size_t>(o.last) : 0;
  q->no_history = o.last == 0;
  q->follow = o.follow && o.until.empty();
  const std::int64_t now = RealtimeMicros();
  for (const auto& [name, text, bound] : {std::tuple("--since", &o.since, &q->filter.since_us),
                                          std::tuple("--until", &o.until, &q->filter.until_us)}) {
    if (text->empty()) continue;
    *bound = ParseTimeArg(*text, now);
    if (!*bound)
      return UsageError(std::string(name) + " takes a time, not '" + EscapeText(*text) + "'",
                        "use a time such as '2026-12-25 18:00', '18:00', 'today', 'yesterday', "
                        "'-10min' or '1h ago'");
  }
  if (!o.priority.empty()) {
    const std::optional<Severity> level = ParseSeverityName(o.priority);
    if (!level)
      return UsageError(
          "-p takes a level, not '" + EscapeText(o.priority) + "'",
          "use one of emerg, alert, crit, err, warning, notice, info, debug or 0 to 7");
    q->filter.max_level = static_cast<int>(*level);
  }
  q->filter.pids.assign(o.pids.begin(), o.pids.end());
  q->filter.comms = o.comms;
  // --grep and --exclude in the query, so that -n counts the records they
  // keep.  The feed's thread gets a printer of its own for them.
  if (!o.grep.empty() || !o.exclude.empty()) {  // -p and --pid SQLite does itself
    auto filters =
        std::make_shared<Printer>(o, std::vector<std::string>{}, false, SteadyClock::now());
    (void)filters->CompileFilters();  // compiled once already: no problem now
    q->filter.match = [filters](std::string_view text) { return filters->Wanted(text); };
  }
  return kExitOk;
}

// The store the collector writes: --store, else the user's default one;
// null when there is none to read.
std::unique_ptr<StoreFeed> OpenStore(const ViewOptions& o) {
  std::string why;
  const std::string path = o.store.empty() ? DefaultStorePath(&why) : o.store;
  return path.empty() ? nullptr : StoreFeed::Open(path);
}

// Whether the channel that a listener holds, as `why` says, is held by the
// live collector of the store: the listener is the process of its mark.
// The mark's list of channels is not enough: a collector of another
// /dev/shm lists channels of the same names that are not these, and the
// list lags a channel just taken (its writer thread writes it).
bool HeldByCollector(StoreFeed* feed, const std::string& why) {
  const std::optional<CollectorMark> mark = feed->LiveCollector();
  if (!mark) return false;
  const std::string pid = "listener: pid " + std::to_string(mark->pid);
  const std::size_t at = why.find(pid);
  if (at == std::string::npos) return false;
  const std::size_t end = at + pid.size();
  return end == why.size() || why[end] < '0' || why[end] > '9';
}

// Options that a channel without a collector cannot answer: kExitOk when
// every channel has a listener (the collector, else the open fails
// anyway), else the usage error told.  --since and --until: a ring's
// records carry no clock time (a debug prefix's Time counts from the
// writing process's first message); only the collector records one as
// they arrive.  --raw with -p, --pid or --comm: a drained block is shown
// whole, and it holds the records of any writers at any levels; only the
// store has them one by one.
int RefuseOptionsWithoutCollector(const ViewOptions& o, const std::vector<std::string>& channels) {
  const bool by_time = !o.since.empty() || !o.until.empty();
  const char* raw_filter = !o.raw                ? nullptr
                           : !o.comms.empty()    ? "--comm"
                           : !o.pids.empty()     ? "--pid"
                           : !o.priority.empty() ? "-p"
                                                 : nullptr;
  if (!by_time && raw_filter == nullptr) return kExitOk;
  for (const std::string& c : channels) {
    ChannelInfo info;
    if (FindChannel(c, &info) && info.listener_alive && !info.stale) continue;
    const std::string name = EscapeText(c);
    if (by_time)
      return UsageError(std::string(o.since.empty() ? "--until" : "--since") +
                            " picks the records the collector stored by when they arrived, and "
                            "channel '" +
                            name +
                            "' has no collector: what its ring holds carries "
                            "no clock time",
                        "start 'ravelin capture " + name +
                            "' to keep its records with their "
                            "times, or use -n N for the last N it holds");
    return UsageError(std::string(raw_filter) +
                          " picks records one by one, and --raw shows what channel '" + name +
                          "' holds as whole blocks, each with the records of any writers",
                      "leave out --raw, or start 'ravelin capture " + name +
                          "' to read its records one by one from the store");
  }
  return kExitOk;
}

}  // namespace

int RunView(const ViewOptions& o) {
  std::vector<std::string> channels;
  for (const std::string& c : o.channels)
    if (std::find(channels.begin(), channels.end(), c) == channels.end()) channels.push_back(c);
  if (channels.size() > LiveListeners::kMaxChannels)
    return UsageError(std::to_string(channels.size()) +
                          " channels given, and one viewer shows at most " +
                          std::to_string(LiveListeners::kMaxChannels),
                      "start a second viewer for the others");
  Printer printer(o, channels, WantColor(o.color, STDOUT_FILENO), SteadyClock::now());
  if (std::string problem = printer.CompileFilters(); !problem.empty())
    return UsageError(problem, HelpHint("view"));
  StoreQuery query;
  if (int status = MakeQuery(o, &query); status != kExitOk) return status;
  SyslogSink sink;
  if (!o.syslog_facility.empty()) {
    if (int status = ConnectSyslog(o, &sink); status != kExitOk) return status;
    printer.RouteToLog(&sink);
  }
  JournalSink journal("viewer", LogQueue::WhenFull::kWait);
  if (o.journal) {
    if (int status = ConnectJournal(o, &journal); status != kExitOk) return status;
    printer.RouteToLog(&journal);
  }
  OwnedFile copy(nullptr, &std::fclose);
  if (!o.output.empty()) {
    copy = OpenCopy(o.output);
    if (!copy) return kExitCantCreate;
  }

  // Writes to a reader that left report EPIPE instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);
  // Before the listeners start their threads, which inherit the mask.
  UniqueFd signal_fd = BlockStopSignals();
  if (!signal_fd) return kExitSoftware;
  auto inbox = std::make_shared<Inbox>(channels.size());
  if (inbox->wake_fd() < 0) {
    PrintError(std::string("cannot set up the viewer: ") + std::strerror(errno));
    return kExitSoftware;
  }

  // Options that only the store can answer, refused before any channel is
  // listened to (which would drain what it holds).
  if (int status = RefuseOptionsWithoutCollector(o, channels); status != kExitOk) return status;

  // A channel whose listener is the collector is read from its store;
  // every other one is listened to here, as the only viewer.
  LiveListeners listeners;
  const std::vector<std::string> failed = listeners.Open(channels, inbox);
  std::vector<bool> opened(channels.size(), false), listened(channels.size(), false);
  std::vector<std::string> stored;
  std::vector<std::size_t> stored_at;
  std::unique_ptr<StoreFeed> feed;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (failed[i].empty()) {
      opened[i] = listened[i] = true;
      continue;
    }
    if (!feed) feed = OpenStore(o);
    if (feed && HeldByCollector(feed.get(), failed[i])) {
      stored.push_back(channels[i]);
      stored_at.push_back(i);
      opened[i] = true;
      continue;
    }
    PrintError("cannot view channel '" + EscapeText(channels[i]) + "': " + failed[i]);
  }
  if (std::find(opened.begin(), opened.end(), true) == opened.end()) return kExitUnavailable;
  printer.ShowChannelColumn(opened);
  printer.LookUpCommandsOf(listened);
  int finished_fd = -1;
  if (!stored.empty()) {
    if (!feed->Start(stored, stored_at, std::move(query), inbox)) return kExitSoftware;
    finished_fd = feed->finished_fd();
  }

  const bool follow = o.follow && o.until.empty();
  ViewLoop loop(o, &printer, inbox.get(), copy.get(), signal_fd.get(), finished_fd, &listeners,
                listened, follow);
  const bool show_rest = loop.Run();
  // Nothing arrives after the close, which posts what the channels held.
  listeners.Close();
  if (feed) feed->Close();
  if (show_rest) loop.ShowBatch(true);
  // A log that does not take the rest within two seconds loses it.
  for (LogBridge* bridge : {static_cast<LogBridge*>(&sink), static_cast<LogBridge*>(&journal)}) {
    bridge->Close(std::chrono::seconds(2));
    if (std::string lost = bridge->LossSummary(); !lost.empty()) PrintError(lost);
  }
  return loop.status();
}

}  // namespace ravelin::tools
