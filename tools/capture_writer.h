// The collector's writer thread: turns what the listeners queued into rows
// of the store.
//
// It takes batches from the CaptureQueue (at most one every few
// milliseconds, so that the store gets large transactions while records
// flow, and at once after a quiet spell, so that a record alone is not
// held back), splits each
// drained block at its NUL bytes into records, reads their fields
// (record_fields.h), looks up the writer's command name, and hands the rows
// to the StoreWriter; the losses it is told of (a channel that overflowed,
// blocks the queue dropped) become loss rows where they happened.  It
// reports on standard error what a user must know: a full disk, records
// that could not be stored.  Channels are the queue's indexes; a kName
// entry, queued before any other of its channel, names each.  With a
// journal to forward to, every record and loss goes there too, as it is
// stored (journal.h: that never waits for journald).
#ifndef RAVELIN_TOOLS_CAPTURE_WRITER_H
#define RAVELIN_TOOLS_CAPTURE_WRITER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/capture_queue.h"
#include "tools/journal.h"
#include "tools/process_names.h"
#include "tools/record_fields.h"
#include "tools/store_writer.h"

namespace ravelin::tools {

struct CaptureTotals {
  std::uint64_t records = 0;        // stored
  std::uint64_t lost_records = 0;   // known to be lost: dropped by the queue or the store
  std::uint64_t removed_early = 0;  // old records removed for room on a full disk
  std::uint64_t overflows = 0;      // drains that followed a loss in the channel
};

class CaptureWriter {
 public:
  // `journal`, unless null, gets every record and loss as well.
  CaptureWriter(CaptureQueue* queue, StoreWriter* store, JournalSink* journal = nullptr);

  // The thread's body: runs until the queue is closed and empty, then
  // closes the store cleanly.  False when the clean close failed.
  bool Run();

  // What was done; read after Run has returned.
  const CaptureTotals& totals() const { return totals_; }

 private:
  void Process(std::vector<QueueEntry>* batch);
  void Flush();
  std::optional<std::int64_t> ChannelId(std::uint32_t index);
  void Report(const WriteOutcome& out);

  CaptureQueue* queue_;
  StoreWriter* store_;
  JournalSink* journal_;
  std::vector<std::optional<std::int64_t>> ids_;  // per queue index, from its kName
  std::vector<std::string> names_;                // the same, for the journal
  ProcessNames process_names_;
  // What the rows of the batch being built point into, beside the blocks
  // of the batch: their fields, command names, the sentences of loss rows.
  std::deque<RecordFields> fields_;
  std::deque<std::string> texts_;
  std::vector<StoreRow> rows_;
  std::uint64_t rows_bytes_ = 0;
  CaptureTotals totals_;
  bool disk_full_ = false;
  std::uint64_t unreported_drops_ = 0;
  std::string last_error_;
  std::chrono::steady_clock::time_point last_drop_report_{};
};

}  // namespace ravelin::tools

#endif
