#include "tools/syslog.h"

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "tools/escape.h"
#include "tools/syslog_message.h"

namespace ravelin::tools {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What a queued message costs beside its bytes.
constexpr std::size_t kItemCost = 64;
// How long the sender waits before it looks again at a socket that is
// full or gone, and at whether it should give up.
constexpr int kRetryMs = 200;
// A log that takes nothing for this long while the queue is full is stuck.
constexpr auto kStuckAfter = std::chrono::milliseconds(250);
constexpr auto kNoticeEvery = std::chrono::seconds(1);
// Bytes a stream socket's buffer needs beside a line's own to take it in
// one piece (the kernel's bookkeeping per buffer).
constexpr long kStreamSlack = 4096;

}  // namespace

int SyslogFacility(const std::string& name) {
  static const struct {
    const char* name;
    int code;
  } kFacilities[] = {
      {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
      {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
      {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
      {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
  };
  for (const auto& f : kFacilities)
    if (name == f.name) return f.code * 8;
  return -1;
}

SyslogSink::~SyslogSink() { Close(std::chrono::milliseconds(0)); }

std::string SyslogSink::Connect(const std::string& path, int facility, Severity most) {
  path_ = path;
  facility_ = facility;
  most_ = most;
  if (!Reconnect())
    return "cannot connect to the syslog socket '" + EscapeText(path) +
           "': " + std::strerror(errno);
  // The sender takes no signal: they are the viewer's main thread's.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  std::string why;
  try {
    sender_ = std::thread(&SyslogSink::SenderLoop, this);
  } catch (const std::system_error& e) {
    why = std::string("cannot start the syslog sender: ") + e.what();
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return why;
}

bool SyslogSink::Reconnect() {
  fd_.reset();
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // A datagram socket as syslog daemons offer it; a stream socket where
  // that is what listens there.  Never blocking: a full socket is waited
  // for in poll, where the sender can also see that it should stop.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
      stream_ = type == SOCK_STREAM;
      socklen_t size = sizeof send_buffer_;
      if (!stream_ || ::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer_, &size) != 0)
        send_buffer_ = 0;
      fd_ = std::move(fd);
      return true;
    }
    const int e = errno;  // of the connect, not of the close
    fd.reset();
    errno = e;
    if (e != EPROTOTYPE) return false;
  }
  return false;
}

void SyslogSink::Send(const std::string& channel, std::string_view message) {
  const ClaimedLevel level = ReadClaimedLevel(message);
  std::string without_mark;
  if (level.mark_end > level.mark_begin) {
    without_mark.assign(message.substr(0, level.mark_begin));
    without_mark.append(message.substr(level.mark_end));
    message = without_mark;
  }
  const Severity severity = CapSeverity(level.severity, most_);
  Enqueue(SyslogMessage(facility_ | static_cast<int>(severity), std::time(nullptr),
                        SyslogTag(channel), message));
}

void SyslogSink::SendNotice(const std::string& channel, std::string_view text, Severity severity) {
  Enqueue(SyslogMessage(facility_ | static_cast<int>(severity), std::time(nullptr),
                        SyslogTag(channel), text));
}

void SyslogSink::Enqueue(std::string message) {
  if (!sender_.joinable()) return;
  const std::size_t cost = message.size() + kItemCost;
  bool was_empty;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A log that takes messages, only slower than they come, is waited for,
    // as a channel's writers wait for its listener (the listeners go on
    // draining meanwhile).  One that took none for a while is stuck: what
    // does not fit is lost until it takes one again.
    while (queued_bytes_ + cost > kMaxQueuedBytes && !stuck_) {
      const std::uint64_t before = progress_;
      ++room_waiters_;
      room_.wait_for(lock, kStuckAfter);
      --room_waiters_;
      if (progress_ == before && queued_bytes_ + cost > kMaxQueuedBytes) stuck_ = true;
    }
    bool queued = false;
    if (queued_bytes_ + cost <= kMaxQueuedBytes) {
      try {
        queue_.push_back(Item{std::move(message), dropped_tail_});
        queued = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!queued) {
      ++dropped_tail_;
      ++lost_full_;
      return;
    }
    dropped_tail_ = 0;
    queued_bytes_ += cost;
    was_empty = queue_.size() == 1;
  }
  if (was_empty) wake_.notify_one();
}

void SyslogSink::SenderLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  bool tried_last_notice = false;
  for (;;) {
    // Loss is told where it happened: before the message queued after it,
    // or after the last one.
    if (!queue_.empty()) {
      untold_full_ += queue_.front().dropped_before;
      queue_.front().dropped_before = 0;
    } else {
      untold_full_ += dropped_tail_;
      dropped_tail_ = 0;
    }
    const auto now = SteadyClock::now();
    const bool untold = untold_full_ + untold_failed_ > 0;
    const bool last_chance = stopping_ && queue_.empty() && !tried_last_notice;
    if (untold && (now >= next_notice_ || last_chance)) {
      const std::uint64_t full = untold_full_, failed = untold_failed_;
      next_notice_ =
          now + kNoticeEvery;  // a notice the log refused, too, is tried again a second later
      tried_last_notice = tried_last_notice || last_chance;
      const int priority = facility_ | static_cast<int>(Severity::kWarning);
      lock.unlock();
      const Outcome outcome = Deliver(
          SyslogMessage(priority, std::time(nullptr), "ravelin", LossText(full, failed, 0)));
      lock.lock();
      if (outcome == Outcome::kStopped) break;
      if (outcome == Outcome::kSent) {
        untold_full_ -= full;
        untold_failed_ -= failed;
        NoteProgress();
      }
      continue;
    }
    if (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.message.size() + kItemCost;
      if (room_waiters_ > 0) room_.notify_one();
      lock.unlock();
      const Outcome outcome = Deliver(item.message);
      lock.lock();
      if (outcome == Outcome::kStopped) {
        ++lost_at_stop_;
        break;
      }
      if (outcome == Outcome::kFailed) {
        ++untold_failed_;
        ++lost_failed_;
      }
      NoteProgress();
      continue;
    }
    if (stopping_) break;
    if (untold)
      wake_.wait_until(lock, next_notice_);
    else
      wake_.wait(lock);
  }
  lost_at_stop_ += queue_.size();
  queue_.clear();
  queued_bytes_ = 0;
}

void SyslogSink::NoteProgress() {
  ++progress_;
  stuck_ = false;
}

bool SyslogSink::GivingUp() const {
  std::lock_guard<std::mutex> guard(mu_);
  return stopping_ && SteadyClock::now() >= give_up_at_;
}

void SyslogSink::WaitBriefly(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  ::poll(&p, fd >= 0 ? 1 : 0, kRetryMs);
}

SyslogSink::Outcome SyslogSink::Deliver(const std::string& message) {
  for (;;) {
    bool fresh = false;
    if (!fd_) {
      if (!Reconnect()) {
        if (GivingUp()) return Outcome::kStopped;
        WaitBriefly(-1, 0);
        continue;
      }
      fresh = true;
    }
    const std::string framed = stream_ ? FrameForStream(message) : std::string();
    const std::string_view bytes = stream_ ? std::string_view(framed) : std::string_view(message);
    std::size_t sent = 0;
    bool waited_for_room = false;
    bool broken = false;
    while (sent < bytes.size()) {
      // A line is begun only with room for all of it, so that a daemon
      // that stops reading leaves no half line behind.  Once poll says the
      // socket is writable (at most a quarter full) it goes anyway: a line
      // longer than the buffer is finished below, however long it takes.
      if (stream_ && sent == 0 && !waited_for_room) {
        int held = 0;
        if (::ioctl(fd_.get(), SIOCOUTQ, &held) == 0 &&
            static_cast<long>(held) + static_cast<long>(bytes.size()) + kStreamSlack >
                send_buffer_) {
          if (GivingUp()) return Outcome::kStopped;
          struct pollfd p = {fd_.get(), POLLOUT, 0};
          waited_for_room = ::poll(&p, 1, kRetryMs) > 0;
          continue;
        }
      }
      const ssize_t n =
          ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {  // the daemon does not read
        if (GivingUp()) return Outcome::kStopped;
        WaitBriefly(fd_.get(), POLLOUT);
        continue;
      }
      if (errno == ECONNREFUSED || errno == ENOTCONN || errno == EPIPE || errno == ECONNRESET ||
          errno == EDESTADDRREQ) {
        broken = true;  // the daemon restarted
        break;
      }
      last_errno_ = errno;  // refused for itself (EMSGSIZE, ENOBUFS): this message only
      return Outcome::kFailed;
    }
    if (!broken) return Outcome::kSent;
    // Anew and whole on a new connection; a connection that breaks at once
    // is not tried again at once.
    fd_.reset();
    if (GivingUp()) return Outcome::kStopped;
    if (fresh) WaitBriefly(-1, 0);
  }
}

void SyslogSink::Close(std::chrono::milliseconds limit) {
  if (!sender_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
    give_up_at_ = SteadyClock::now() + limit;
  }
  wake_.notify_one();
  sender_.join();
}

std::string SyslogSink::LossText(std::uint64_t full, std::uint64_t failed,
                                 std::uint64_t at_stop) const {
  std::string refused = "the socket refused them";
  if (last_errno_ != 0) refused += std::string(": ") + std::strerror(last_errno_);
  const struct {
    std::uint64_t count;
    std::string why;
  } causes[] = {{full, "daemon not accepting"},
                {failed, refused},
                {at_stop, "still queued when the viewer stopped"}};
  const std::uint64_t total = full + failed + at_stop;
  const bool one_cause = (full > 0) + (failed > 0) + (at_stop > 0) == 1;
  std::string text =
      std::to_string(total) + (total == 1 ? " record" : " records") + " not forwarded to syslog (";
  bool first = true;
  for (const auto& c : causes) {
    if (c.count == 0) continue;
    if (!first) text += ", ";
    first = false;
    text += one_cause ? c.why : std::to_string(c.count) + " " + c.why;
  }
  return text + ")";
}

std::string SyslogSink::LossSummary() const {
  std::lock_guard<std::mutex> guard(mu_);
  if (lost_full_ + lost_failed_ + lost_at_stop_ == 0) return {};
  return LossText(lost_full_, lost_failed_, lost_at_stop_);
}

}  // namespace ravelin::tools
