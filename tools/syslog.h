// A client of the local syslog socket, for the viewer's bridge to the
// system log (rsyslog, syslog-ng, journald's /dev/log).
//
// Send never waits for the log.  It builds the message (syslog_message.h)
// with the level the text claims (level.h), no more urgent than the cap,
// and queues it for the sink's sender thread, which writes the queue out in
// order.  A log that is only slower than the messages come makes Send wait
// for room in the queue (kMaxQueuedBytes), as long as it goes on taking
// them.  A log that stops taking messages (a stuck or restarting daemon)
// leaves them queued; once the queue is full and the log took nothing for
// a quarter of a second, what does not fit is lost and counted, Send no
// longer waits, and once the log takes messages again the sender says so
// in the log itself, where the loss happened and at most once a second:
// "ravelin: N records not forwarded to syslog (daemon not accepting)".  A
// socket that goes away (the daemon restarted) is connected anew, and the
// message it refused goes out on the new one.
//
// On a stream socket every message is one line, and a line goes out whole
// before the next begins: a line is begun only when the socket has room
// for all of it, and one the socket took in part is finished, however long
// the daemon pauses.  Only a connection that breaks cuts a line, and the
// next goes out anew on the next connection.
//
// Lifetime: Connect starts the sender thread (with every signal blocked in
// it); Close stops it once the queue is out, or at its time limit; the
// destructor closes with no time at all.  Send and Close are for one thread.
#ifndef RAVELIN_TOOLS_SYSLOG_H
#define RAVELIN_TOOLS_SYSLOG_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/level.h"
#include "tools/unique_fd.h"

namespace ravelin::tools {

// The facility's number times eight for a name such as "user", "daemon" or
// "local3"; -1 for an unknown name.
int SyslogFacility(const std::string& name);

class SyslogSink {
 public:
  // What waits for the log at most, counted as the messages' bytes and a
  // little for each.
  static constexpr std::size_t kMaxQueuedBytes = 8u << 20;

  SyslogSink() = default;
  ~SyslogSink();
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  // Connects to the socket at `path` and starts the sender; empty on
  // success, else why not.  Messages get `facility` and a severity no more
  // urgent than `most`.
  [[nodiscard]] std::string Connect(const std::string& path, int facility, Severity most);

  // Queues `message` of `channel` with the level it claims, as
  // "ravelin/CHANNEL" (a "<N>" mark dropped from the text).  Waits while
  // the queue is full and the log takes messages.
  void Send(const std::string& channel, std::string_view message);
  // A line of the viewer's own, such as a loss marker, with its severity.
  void SendNotice(const std::string& channel, std::string_view text, Severity severity);

  // Gives the sender up to `limit` to write out what is queued and a last
  // notice of loss, then stops it; what is still queued is lost.
  void Close(std::chrono::milliseconds limit);

  // After Close: the messages that did not reach the log, and why, as
  // "N records not forwarded to syslog (...)"; empty when none.
  std::string LossSummary() const;

 private:
  struct Item {
    std::string message;           // unframed
    std::uint64_t dropped_before;  // messages lost for want of room just before it
  };
  enum class Outcome { kSent, kFailed, kStopped };

  void Enqueue(std::string message);
  void SenderLoop();
  void NoteProgress();
  Outcome Deliver(const std::string& message);
  bool Reconnect();
  bool GivingUp() const;
  void WaitBriefly(int fd, short events);
  std::string LossText(std::uint64_t full, std::uint64_t failed, std::uint64_t at_stop) const;

  std::string path_;
  int facility_ = 8;
  Severity most_ = Severity::kErr;

  // The sender's own.
  UniqueFd fd_;
  bool stream_ = false;
  int send_buffer_ = 0;  // SO_SNDBUF of a stream socket
  int last_errno_ = 0;   // of the last message that failed

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the sender: something to send, or stop
  std::condition_variable room_;  // Send: room in the queue, or the log moved
  std::deque<Item> queue_;        // guarded by mu_, as everything below
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_tail_ = 0;  // lost since the last message queued
  int room_waiters_ = 0;
  std::uint64_t progress_ = 0;  // messages the log took or refused
  bool stuck_ = false;          // the queue is full and the log takes nothing
  bool stopping_ = false;
  std::chrono::steady_clock::time_point give_up_at_;
  // Loss not yet told in the log, by cause: no room in the queue, or a
  // message the socket refused.
  std::uint64_t untold_full_ = 0, untold_failed_ = 0;
  std::chrono::steady_clock::time_point next_notice_;
  // Everything lost, for the summary.
  std::uint64_t lost_full_ = 0, lost_failed_ = 0, lost_at_stop_ = 0;

  std::thread sender_;
};

}  // namespace ravelin::tools

#endif
