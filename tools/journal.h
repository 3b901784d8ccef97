// The bridge into the systemd journal, for `ravelin view --journal` and
// `ravelin capture --journal`: each record becomes one journal entry, sent
// through libsystemd's native protocol (sd_journal_sendv), so that
// `journalctl RAVELIN_CHANNEL=DebugOutput -f` follows a channel.
//
// An entry's fields:
//   MESSAGE            what the record says: its text without the debug
//                      prefix, whose items are fields of their own, and
//                      without a "<N>" level mark; every other byte as it
//                      is (NULs with --raw, bytes that are not UTF-8, a
//                      record of any size a channel holds: journald keeps
//                      binary values, and libsystemd hands it a large entry
//                      in a memory file)
//   PRIORITY           the level the text claims (level.h), no more urgent
//                      than the cap
//   SYSLOG_IDENTIFIER  "ravelin/CHANNEL", the syslog bridge's tag
//   RAVELIN_CHANNEL    the channel's name, its bytes exactly
//   RAVELIN_PID, RAVELIN_TID, CODE_FILE, CODE_LINE, RAVELIN_WRITER_TIME_MS,
//   RAVELIN_WRITER_DELTA_US   the debug prefix's items, where it has them
//   SYSLOG_PID         the writer's pid again, so that journalctl shows
//                      "ravelin/CHANNEL[PID]" with the writer's, not the
//                      bridge's own (_PID)
// A marker of the tool's own (a loss) has MESSAGE, PRIORITY,
// SYSLOG_IDENTIFIER and RAVELIN_CHANNEL; the bridge's notices of what it
// could not forward come as SYSLOG_IDENTIFIER "ravelin".
//
// Entries wait in a LogQueue (log_queue.h) for its sender thread, which
// alone calls libsystemd.  journald's socket is a blocking one there: a
// journald that stops reading holds the sender, not the viewer or the
// collector, and at Close the sender is woken by SIGURG (which the bridge
// handles, doing nothing, so that the blocked send returns).  A socket
// that is gone or refuses (journald restarting) is tried again every
// LogQueue::kRetry; libsystemd itself would drop an entry for a missing
// socket without a word, so the sender looks first.
//
// Lifetime: Connect installs the SIGURG handler and starts the sender;
// Close stops it; the destructor closes with no time at all.  Send and
// Close are for one thread.
#ifndef RAVELIN_TOOLS_JOURNAL_H
#define RAVELIN_TOOLS_JOURNAL_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/level.h"
#include "tools/log_bridge.h"
#include "tools/log_queue.h"
#include "tools/record_fields.h"

namespace ravelin::tools {

// Where journald takes native entries, the one place libsystemd sends to.
inline constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// The fields of the entry for the record `text` of `channel`, read as
// `fields`, its level capped at `most`: "NAME=value" each.
std::vector<std::string> JournalRecordFields(std::string_view channel, std::string_view text,
                                             const RecordFields& fields, Severity most);

class JournalSink final : public LogBridge {
 public:
  // `owner` names the tool in the loss notices ("viewer", "collector");
  // `when_full` is what Send does with a queue of `max_bytes` that is full.
  JournalSink(std::string owner, LogQueue::WhenFull when_full,
              std::size_t max_bytes = LogQueue::kMaxQueuedBytes);
  ~JournalSink() override;
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

  // Checks that journald takes entries and starts the sender; empty on
  // success, else why not.  Entries get a priority no more urgent than
  // `most`.
  [[nodiscard]] std::string Connect(Severity most);

  void Send(const std::string& channel, std::string_view text) override;
  // The same, with the fields read already.
  void Send(const std::string& channel, std::string_view text, const RecordFields& fields);
  void SendNotice(const std::string& channel, std::string_view text, Severity severity) override;

  void Close(std::chrono::milliseconds limit) override;
  std::string LossSummary() const override;

 private:
  // libsystemd's side, on the sender thread only.
  class Journald final : public LogQueue::Transport {
   public:
    LogQueue::Outcome Deliver(const std::string& entry,
                              const std::function<bool()>& giving_up) override;
    std::string Notice(std::string_view text) override;
    std::string RefusedWhy() const override;
    int wake_signal() const override;

   private:
    int last_errno_ = 0;  // of the last entry that failed
  };

  Severity most_ = Severity::kErr;
  Journald journald_;
  LogQueue queue_;
};

}  // namespace ravelin::tools

#endif
