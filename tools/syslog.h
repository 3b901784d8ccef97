// A client of the local syslog socket, for the viewer's bridge to the
// system log (rsyslog, syslog-ng, journald's /dev/log).
#ifndef RAVELIN_TOOLS_SYSLOG_H
#define RAVELIN_TOOLS_SYSLOG_H

#include <string>
#include <string_view>

#include "tools/level.h"

namespace ravelin::tools {

// The facility's number times eight for a name such as "user", "daemon" or
// "local3"; -1 for an unknown name.
int SyslogFacility(const std::string& name);

class SyslogSink {
 public:
  SyslogSink() = default;
  ~SyslogSink();
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  // Connects to the socket at `path`; empty on success, else why not.
  // Messages get `facility` and a severity no more urgent than `most`.
  std::string Connect(const std::string& path, int facility, Severity most);

  // Sends `message` of `channel` with the level it claims (level.h), capped,
  // identified as "ravelin/CHANNEL".  The text is escaped as the viewer
  // shows it, so that one message stays one line of the log.  False when
  // the log did not take it (it is counted).
  bool Send(const std::string& channel, std::string_view message);
  // A line of the viewer's own, such as a loss marker, with a severity.
  bool SendNotice(const std::string& channel, std::string_view text, Severity severity);

  unsigned long long failures() const { return failures_; }

 private:
  bool Deliver(const std::string& channel, int severity, std::string_view escaped);
  bool Reconnect();

  std::string path_;
  int facility_ = 8;
  Severity most_ = Severity::kErr;
  int fd_ = -1;
  bool stream_ = false;
  unsigned long long failures_ = 0;
};

}  // namespace ravelin::tools

#endif
