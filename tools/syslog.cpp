#include "tools/syslog.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "tools/escape.h"
#include "tools/syslog_message.h"

namespace ravelin::tools {
namespace {

// Bytes a stream socket's buffer needs beside a line's own to take it in
// one piece (the kernel's bookkeeping per buffer).
constexpr long kStreamSlack = 4096;

void WaitBriefly(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(LogQueue::kRetry.count()));
}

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
  socket_.path = path;
  socket_.facility = facility;
  most_ = most;
  if (!socket_.Reconnect())
    return "cannot connect to the syslog socket '" + EscapeText(path) +
           "': " + std::strerror(errno);
  return queue_.Start();
}

bool SyslogSink::Socket::Reconnect() {
  fd_.reset();
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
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
  queue_.Push(SyslogMessage(socket_.facility | static_cast<int>(severity), std::time(nullptr),
                            SyslogTag(channel), message));
}

void SyslogSink::SendNotice(const std::string& channel, std::string_view text, Severity severity) {
  queue_.Push(SyslogMessage(socket_.facility | static_cast<int>(severity), std::time(nullptr),
                            SyslogTag(channel), text));
}

void SyslogSink::Close(std::chrono::milliseconds limit) { queue_.Close(limit); }

std::string SyslogSink::LossSummary() const { return queue_.LossSummary(); }

std::string SyslogSink::Socket::Notice(std::string_view text) {
  return SyslogMessage(facility | static_cast<int>(Severity::kWarning), std::time(nullptr),
                       "ravelin", text);
}

std::string SyslogSink::Socket::RefusedWhy() const {
  std::string why = "the socket refused them";
  if (last_errno_ != 0) why += std::string(": ") + std::strerror(last_errno_);
  return why;
}

LogQueue::Outcome SyslogSink::Socket::Deliver(const std::string& message,
                                              const std::function<bool()>& giving_up) {
  for (;;) {
    bool fresh = false;
    if (!fd_) {
      if (!Reconnect()) {
        if (giving_up()) return LogQueue::Outcome::kStopped;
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
          if (giving_up()) return LogQueue::Outcome::kStopped;
          struct pollfd p = {fd_.get(), POLLOUT, 0};
          waited_for_room = ::poll(&p, 1, static_cast<int>(LogQueue::kRetry.count())) > 0;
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
        if (giving_up()) return LogQueue::Outcome::kStopped;
        WaitBriefly(fd_.get(), POLLOUT);
        continue;
      }
      if (errno == ECONNREFUSED || errno == ENOTCONN || errno == EPIPE || errno == ECONNRESET ||
          errno == EDESTADDRREQ) {
        broken = true;  // the daemon restarted
        break;
      }
      last_errno_ = errno;  // refused for itself (EMSGSIZE, ENOBUFS): this message only
      return LogQueue::Outcome::kFailed;
    }
    if (!broken) return LogQueue::Outcome::kSent;
    // Anew and whole on a new connection; a connection that breaks at once
    // is not tried again at once.
    fd_.reset();
    if (giving_up()) return LogQueue::Outcome::kStopped;
    if (fresh) WaitBriefly(-1, 0);
  }
}

}  // namespace ravelin::tools
