// What the viewer and the collector hand their records to when a bridge
// forwards them into a system log: the syslog socket (syslog.h) or the
// journal (journal.h).  Each bridge reads the level a record claims
// (level.h) and believes it no further than its cap, queues without
// waiting on a log that is stuck or gone (log_queue.h), and counts what it
// could not forward.  For one thread.
#ifndef RAVELIN_TOOLS_LOG_BRIDGE_H
#define RAVELIN_TOOLS_LOG_BRIDGE_H

#include <chrono>
#include <string>
#include <string_view>

#include "tools/level.h"

namespace ravelin::tools {

class LogBridge {
 public:
  virtual ~LogBridge() = default;

  // Forwards the record `text` of `channel`.
  virtual void Send(const std::string& channel, std::string_view text) = 0;
  // A line of the tool's own about `channel`, such as a loss marker, with
  // its severity.
  virtual void SendNotice(const std::string& channel, std::string_view text, Severity severity) = 0;

  // Gives what is queued up to `limit` to reach the log, then stops; what
  // is still queued is lost.
  virtual void Close(std::chrono::milliseconds limit) = 0;
  // After Close: the records that did not reach the log, and why, as "N
  // records not forwarded to syslog (...)"; empty when none.
  virtual std::string LossSummary() const = 0;
};

}  // namespace ravelin::tools

#endif
