// The collector's side of the capture store: one writer per store file.
//
// Open takes the store for this process (an exclusive flock on the file,
// held until the object goes; a second collector on the same file is
// refused) and marks it as in use by a row in `collector`.  Close removes
// that mark: a store that still carries one at the next Open was left by a
// collector that did not stop cleanly (kill -9, a crash), and Open writes
// a loss row saying so.  A Write is one transaction (a few for a batch
// large beside max_bytes), so a collector killed at any moment leaves a
// store that opens and reads, with every committed batch in it.
//
// Retention runs inside Write, a little at a time, so that the collector
// never stops for it: the oldest rows go when the file would grow past
// max_bytes, or once they are older than max_age.  The disk is watched as
// well: when the file system that holds the store has less than a reserve
// left (5 % of it, between 8 MiB and 256 MiB), the store stops growing and
// keeps the newest rows by removing the oldest early; that is a loss, told
// in a `disk-full` row (at most one every few seconds, with the count) and
// by the outcome, for the caller to say on standard error.  The records
// that such rows told of count again in the next one when the rows
// themselves are removed, so the store always tells how many it lost.
// Where a write fails all the same (the disk filled faster than that), the
// batch is retried once room is made, then dropped and counted.
//
// One thread uses the object (the connection has no locks of its own).
#ifndef RAVELIN_TOOLS_STORE_WRITER_H
#define RAVELIN_TOOLS_STORE_WRITER_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/sqlite.h"
#include "tools/store_schema.h"

namespace ravelin::tools {

// One row for the store.  The views point into memory that the caller keeps
// until Write returns.
struct StoreRow {
  std::int64_t time_us = 0;             // received, µs since the epoch
  std::optional<std::int64_t> channel;  // ChannelId; none: the whole store
  RowKind kind = RowKind::kRecord;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> pid, tid, line, writer_ms, writer_delta_us;
  std::optional<std::string_view> comm, file;
  std::optional<std::int64_t> lost_records, lost_bytes;
  std::string_view text;
  std::int64_t prefix_length = 0;
  bool utf8 = true;
};

struct StoreLimits {
  std::uint64_t max_bytes = std::uint64_t{256} << 20;
  std::chrono::microseconds max_age{0};  // 0: no limit
};

// What one Write did, for the caller to report.
struct WriteOutcome {
  std::uint64_t stored = 0;         // rows of the batch now in the store
  std::uint64_t dropped = 0;        // records of the batch that could not be stored
  std::uint64_t removed_early = 0;  // old records removed to make room on a full disk
  bool disk_full = false;           // the disk is short of room now
  std::string error;                // why the batch was dropped
};

class StoreWriter {
 public:
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Opens (creating where needed, mode 0600) the store at `path`.  Null on
  // failure, with the reason in *why; *in_use is set when another live
  // collector holds the store.
  static std::unique_ptr<StoreWriter> Open(const std::string& path, const StoreLimits& limits,
                                           std::string* why, bool* in_use);

  // The id of the channel `name` in the store, made when it is new; nothing
  // when the store cannot be written.
  std::optional<std::int64_t> ChannelId(const std::string& name);
  // Marks the channel as held by this collector as its listener, or not.
  bool SetHeld(std::int64_t channel, bool held);

  // Stores `rows` in transactions of at most a sixteenth of max_bytes
  // (one for a batch that small), with retention and the disk's room seen
  // to first in each.
  WriteOutcome Write(std::span<const StoreRow> rows);

  // The clean stop: writes what is pending, clears the in-use mark and the
  // held channels.  False, with the reason, when that cannot be written (the
  // next Open then reports an unclean stop).
  bool Close(std::string* why);

  // Whether Open found the mark of a collector that did not stop cleanly
  // (and wrote the loss row for it); its pid.
  std::optional<pid_t> unclean_predecessor() const { return unclean_predecessor_; }

  // The store's size now: its pages, and those of them that are free.
  std::uint64_t FileBytes();
  std::uint64_t FreeBytes();

 private:
  StoreWriter(std::string path, const StoreLimits& limits, int lock_fd);
  bool Prepare(std::string* why);
  bool MarkInUse(std::string* why);

  // A transaction of this writer: Commit first records the span of the
  // rows it inserted.
  int Begin();
  int Commit();
  void Rollback();

  // Room for `need` more bytes of rows (store_retention.cpp, as the
  // removals below).
  struct Room {
    std::uint64_t file = 0;         // bytes of the file's pages
    std::uint64_t free = 0;         // of them free, for new rows
    std::uint64_t disk_growth = 0;  // the disk lets the file grow by this much
  };
  Room Measure(std::uint64_t need);
  // Deletes the oldest rows that hold about `bytes`.  *records counts the
  // records among them, *told the records that disk-full rows among them
  // told of as removed.
  int RemoveOldest(std::uint64_t bytes, std::uint64_t* records, std::uint64_t* told);
  int TrimByAge();
  int Insert(const StoreRow& row);
  int InsertLoss(RowKind kind, std::int64_t time_us, std::uint64_t records, std::uint64_t bytes,
                 const std::string& text);
  int WritePending(std::int64_t now_us, bool force);
  int Transaction(std::span<const StoreRow> rows, std::uint64_t need, WriteOutcome* out);
  void WriteChunk(std::span<const StoreRow> rows, std::uint64_t need, WriteOutcome* out);

  std::string path_;
  StoreLimits limits_;
  int lock_fd_ = -1;
  Db db_;
  Statement insert_, find_channel_, add_channel_, set_held_, bounds_, count_records_, remove_,
      forget_spans_, add_span_, grow_span_, old_span_, first_in_span_, age_cut_, span_min_,
      drop_span_;
  std::optional<pid_t> unclean_predecessor_;
  std::int64_t page_size_ = 4096;

  // The span the rows of the open transaction go into, and the one the
  // last commit left.
  struct Span {
    std::int64_t first = 0, last = 0, min_time = 0, max_time = 0;
    bool valid = false;
  };
  Span span_, committed_span_;
  std::int64_t txn_first_ = 0, txn_last_ = 0, txn_min_ = 0, txn_max_ = 0;
  bool txn_rows_ = false;

  bool disk_full_ = false;
  // Losses not yet told in a row: old records removed for room, and
  // records dropped because the store could not take them.
  std::uint64_t pending_removed_ = 0;
  std::uint64_t pending_dropped_records_ = 0, pending_dropped_bytes_ = 0;
  bool pending_dropped_for_disk_ = false;
  std::int64_t last_disk_row_us_ = 0;
  std::chrono::steady_clock::time_point last_age_trim_{};
};

// Microseconds since the epoch, now.
std::int64_t RealtimeMicros();

}  // namespace ravelin::tools

#endif
