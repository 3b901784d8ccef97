#include "tools/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "tools/escape.h"

namespace ravelin::tools {

int SyslogFacility(const std::string& name) {
  static const struct {
    const char* name;
    int code;
  } kFacilities[] = {
      {"kern", 0},    {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
      {"syslog", 5},  {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
      {"authpriv", 10}, {"ftp", 11},  {"local0", 16}, {"local1", 17}, {"local2", 18},
      {"local3", 19}, {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
  };
  for (const auto& f : kFacilities)
    if (name == f.name) return f.code * 8;
  return -1;
}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SyslogSink::Connect(const std::string& path, int facility, Severity most) {
  path_ = path;
  facility_ = facility;
  most_ = most;
  if (Reconnect()) return {};
  return "cannot connect to the syslog socket '" + EscapeText(path) + "': " + std::strerror(errno);
}

bool SyslogSink::Reconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // A datagram socket as syslog daemons offer it; a stream socket where
  // that is what listens there.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A log that does not take a message within a second loses it, counted,
    // rather than stalling the viewer.
    struct timeval limit = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      stream_ = type == SOCK_STREAM;
      return true;
    }
    int e = errno;
    ::close(fd);
    errno = e;
    if (e != EPROTOTYPE) return false;
  }
  return false;
}

bool SyslogSink::Send(const std::string& channel, std::string_view message) {
  const ClaimedLevel level = ReadClaimedLevel(message);
  std::string without_mark;
  if (level.mark_end > level.mark_begin) {
    without_mark.assign(message.substr(0, level.mark_begin));
    without_mark.append(message.substr(level.mark_end));
    message = without_mark;
  }
  return Deliver(channel, static_cast<int>(CapSeverity(level.severity, most_)), EscapeText(message));
}

bool SyslogSink::SendNotice(const std::string& channel, std::string_view text, Severity severity) {
  return Deliver(channel, static_cast<int>(severity), text);
}

bool SyslogSink::Deliver(const std::string& channel, int severity, std::string_view escaped) {
  // "<PRI>Mmm dd hh:mm:ss TAG: text", as the C library's syslog() writes
  // to the local socket.  The tag must be one word: bytes of the channel
  // name other than letters, digits, '_', '-', '.' and '/' become %XX.
  char head[64];
  std::time_t now = std::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::snprintf(head, sizeof head, "<%d>%s ", facility_ | severity, stamp);
  std::string line = head;
  line += "ravelin/";
  for (unsigned char c : channel) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.' || c == '/';
    if (plain) {
      line.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      line += hex;
    }
  }
  line += ": ";
  line.append(escaped);
  if (stream_) line.push_back('\n');
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ >= 0) {
      ssize_t n;
      do n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(line.size())) return true;
      if (n >= 0 || errno == EAGAIN || errno == EMSGSIZE) break;  // not a broken connection
    }
    // The daemon restarted (ECONNREFUSED, ENOTCONN, EPIPE): once more, anew.
    if (!Reconnect()) break;
  }
  ++failures_;
  return false;
}

}  // namespace ravelin::tools
