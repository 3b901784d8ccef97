// A client of the local syslog socket, for the viewer's bridge to the
// system log (rsyslog, syslog-ng, journald's /dev/log).
//
// Send never waits for the log.  It builds the message (syslog_message.h)
// with the level the text claims (level.h), no more urgent than the cap,
// and queues it (log_queue.h) for the sender thread, which writes the queue
// out in order; the queue's rules say what a slow, stuck or gone daemon
// costs, and how what is lost is counted and told.  A socket that goes
// away (the daemon restarted) is connected anew, and the message it
// refused goes out on the new one.
//
// On a stream socket every message is one line, and a line goes out whole
// before the next begins: a line is begun only when the socket has room
// for all of it, and one the socket took in part is finished, however long
// the daemon pauses.  Only a connection that breaks cuts a line, and the
// next goes out anew on the next connection.
//
// Lifetime: Connect starts the sender thread; Close stops it once the
// queue is out, or at its time limit; the destructor closes with no time
// at all.  Send and Close are for one thread.
#ifndef RAVELIN_TOOLS_SYSLOG_H
#define RAVELIN_TOOLS_SYSLOG_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "tools/level.h"
#include "tools/log_bridge.h"
#include "tools/log_queue.h"
#include "tools/unique_fd.h"

namespace ravelin::tools {

// The facility's number times eight for a name such as "user", "daemon" or
// "local3"; -1 for an unknown name.
int SyslogFacility(const std::string& name);

class SyslogSink final : public LogBridge {
 public:
  SyslogSink() = default;
  ~SyslogSink() override;
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  // Connects to the socket at `path` and starts the sender; empty on
  // success, else why not.  Messages get `facility` and a severity no more
  // urgent than `most`.
  [[nodiscard]] std::string Connect(const std::string& path, int facility, Severity most);

  // Queues `message` of `channel` with the level it claims, as
  // "ravelin/CHANNEL" (a "<N>" mark dropped from the text).  Waits while
  // the queue is full and the log takes messages.
  void Send(const std::string& channel, std::string_view message) override;
  void SendNotice(const std::string& channel, std::string_view text, Severity severity) override;

  void Close(std::chrono::milliseconds limit) override;
  std::string LossSummary() const override;

 private:
  // The socket's side, on the sender thread only (after Connect).
  class Socket final : public LogQueue::Transport {
   public:
    LogQueue::Outcome Deliver(const std::string& message,
                              const std::function<bool()>& giving_up) override;
    std::string Notice(std::string_view text) override;
    std::string RefusedWhy() const override;
    bool Reconnect();

    std::string path;
    int facility = 8;

   private:
    UniqueFd fd_;
    bool stream_ = false;
    int send_buffer_ = 0;  // SO_SNDBUF of a stream socket
    int last_errno_ = 0;   // of the last message that failed
  };

  Severity most_ = Severity::kErr;
  Socket socket_;
  LogQueue queue_{&socket_, {"syslog", "daemon", "viewer"}, LogQueue::WhenFull::kWait};
};

}  // namespace ravelin::tools

#endif
