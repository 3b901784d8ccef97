// The queue between a bridge to a system log (syslog.h, journal.h) and the
// log's daemon, and the sender thread that empties it in order.
//
// Push never waits for the daemon.  With WhenFull::kWait (the viewer, whose
// output the log is) a daemon that is only slower than the messages come
// makes Push wait for room in the queue (its max_bytes), as long as it
// goes on taking them; with WhenFull::kDrop (the collector, which must keep
// storing whatever the log does) Push never waits.  A daemon that stops
// taking messages (stuck, restarting, gone) leaves them queued; once the
// queue is full (and, waiting, the daemon took nothing for a quarter of a
// second), what does not fit is lost and counted, Push no longer waits, and
// once the daemon takes messages again the sender says so in the log
// itself, where the loss happened and at most once a second: "N records
// not forwarded to syslog (daemon not accepting)".
//
// How a message reaches the daemon is the Transport's: the queue holds
// each message as the bytes the transport made of it.
//
// Lifetime: Start starts the sender thread (with every signal blocked in
// it but the transport's wake signal); Close stops it once the queue is
// out, or at its time limit, when a sender blocked in a system call is
// woken by that signal; the destructor closes with no time at all.  Push
// and Close are for one thread.
#ifndef RAVELIN_TOOLS_LOG_QUEUE_H
#define RAVELIN_TOOLS_LOG_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ravelin::tools {

class LogQueue {
 public:
  // What waits for the log at most by default, counted as the messages'
  // bytes and a little for each.
  static constexpr std::size_t kMaxQueuedBytes = 8u << 20;
  // How long a transport waits at most before it looks again at a daemon
  // that is full or gone, and at whether it should give up.
  static constexpr std::chrono::milliseconds kRetry{200};

  enum class WhenFull { kWait, kDrop };
  enum class Outcome { kSent, kFailed, kStopped };

  // The daemon's side, called on the sender thread only.
  class Transport {
   public:
    virtual ~Transport() = default;
    // Delivers `message`, waiting (kRetry at a time) while the daemon does
    // not take it or is gone, until `giving_up()` holds: kStopped then.
    // kFailed for a message the daemon refused for itself.
    virtual Outcome Deliver(const std::string& message, const std::function<bool()>& giving_up) = 0;
    // The message of the bridge's own that tells the log `text`, a warning.
    virtual std::string Notice(std::string_view text) = 0;
    // Why the last message that failed was refused, as the loss notice
    // says it: "the socket refused them: Message too long".
    virtual std::string RefusedWhy() const = 0;
    // A signal whose arrival ends a system call of Deliver that blocks
    // (EINTR); 0 when Deliver never blocks for longer than kRetry.
    virtual int wake_signal() const { return 0; }
  };

  // The words of the loss notices: "N records not forwarded to `log`
  // (`daemon` not accepting, ... still queued when the `owner` stopped)".
  struct Words {
    std::string log, daemon, owner;
  };

  LogQueue(Transport* transport, Words words, WhenFull when_full,
           std::size_t max_bytes = kMaxQueuedBytes);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Starts the sender: empty on success, else why not.
  [[nodiscard]] std::string Start();

  // Queues `message`, or counts it lost.
  void Push(std::string message);

  // Gives the sender up to `limit` to write out what is queued and a last
  // notice of loss, then stops it; what is still queued is lost.
  void Close(std::chrono::milliseconds limit);

  // After Close: the messages that did not reach the log, and why, as
  // "N records not forwarded to syslog (...)"; empty when none.
  std::string LossSummary() const;

 private:
  struct Item {
    std::string message;
    std::uint64_t dropped_before;  // messages lost for want of room just before it
  };

  void SenderLoop();
  void NoteProgress();
  bool GivingUp() const;
  std::string LossText(std::uint64_t full, std::uint64_t failed, std::uint64_t at_stop) const;

  Transport* const transport_;
  const Words words_;
  const WhenFull when_full_;
  const std::size_t max_bytes_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the sender: something to send, or stop
  std::condition_variable room_;  // Push: room in the queue, or the log moved
  std::condition_variable done_;  // Close: the sender has left its loop
  std::deque<Item> queue_;        // guarded by mu_, as everything below
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_tail_ = 0;  // lost since the last message queued
  int room_waiters_ = 0;
  std::uint64_t progress_ = 0;  // messages the log took or refused
  bool stuck_ = false;          // the queue is full and the log takes nothing
  bool stopping_ = false;
  bool finished_ = false;  // the sender has left its loop
  std::chrono::steady_clock::time_point give_up_at_;
  // Loss not yet told in the log, by cause: no room in the queue, or a
  // message the daemon refused.
  std::uint64_t untold_full_ = 0, untold_failed_ = 0;
  std::chrono::steady_clock::time_point next_notice_;
  // Everything lost, for the summary.
  std::uint64_t lost_full_ = 0, lost_failed_ = 0, lost_at_stop_ = 0;
  std::string refused_why_;  // the transport's, as of the last failure

  std::thread sender_;
};

}  // namespace ravelin::tools

#endif
