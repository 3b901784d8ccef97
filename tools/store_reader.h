// The readers' side of the capture store: opens it read-only, asks it for
// rows with the filters done by SQLite, and follows the rows that arrive.
//
// Any number of readers may use a store at once, beside the collector
// that writes it (WAL mode: neither waits for the other).  A reader sees
// committed batches only.  Rows come oldest first, in the order the
// collector received them (their ids).
//
// Following: wake_fd() becomes readable (inotify on the store's folder)
// when the store's files change; Changed() then tells whether new rows may
// be there, and Read from the last id seen gets them.  A caller with a poll
// loop of its own (a viewer that also watches a signalfd) waits on the fd
// itself; WaitForChange does the waiting for a caller without one.
//
// One thread uses a reader; it is not safe to share.
#ifndef RAVELIN_TOOLS_STORE_READER_H
#define RAVELIN_TOOLS_STORE_READER_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sqlite.h"
#include "tools/store_schema.h"

namespace ravelin::tools {

// One row as the store keeps it.
struct StoredRow {
  std::int64_t id = 0;
  std::int64_t time_us = 0;            // received, µs since the epoch
  std::optional<std::string> channel;  // none: a loss row of the whole store
  RowKind kind = RowKind::kRecord;
  std::optional<int> level;  // records only
  std::optional<std::int64_t> pid, tid, line, writer_ms, writer_delta_us;
  std::optional<std::string> comm, file;
  std::optional<std::int64_t> lost_records, lost_bytes;
  std::string text;               // the exact bytes; a sentence for a loss row
  std::size_t prefix_length = 0;  // of the debug prefix at the start of text
  bool utf8 = true;

  bool is_loss() const { return kind != RowKind::kRecord; }
  // The text without its debug prefix.
  std::string_view message() const { return std::string_view(text).substr(prefix_length); }
};

// Which rows a query returns.  Every condition holds for a record it
// returns; loss rows pass the record conditions (level, pid, comm, match)
// but keep to the channels and the time range, so that a reader sees
// where its records have gaps.  A loss row of the whole store passes any
// channel condition.
struct StoreFilter {
  std::vector<std::string> channels;     // empty: every channel
  std::optional<std::int64_t> since_us;  // time received >= since
  std::optional<std::int64_t> until_us;  // time received < until
  std::optional<int> max_level;          // level <= max_level (more urgent is lower)
  std::vector<std::int64_t> pids;        // any of them
  std::vector<std::string> comms;        // any of them, as comm_match.h matches
  // Called by SQLite for each record's exact text, for the conditions SQLite
  // cannot do itself (regular expressions): true keeps the record.  Part
  // of the query, so that a limit counts the records that passed it.
  std::function<bool(std::string_view text)> match;
  bool losses = true;  // false: records only
};

// The collector that writes the store, as its in-use mark tells.
struct CollectorMark {
  pid_t pid = 0;
  std::int64_t started_us = 0;
  std::vector<std::string> held;  // the channels it holds as their listener
};

class StoreReader {
 public:
  ~StoreReader();
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  // Null, with the reason in *why, when the store cannot be opened: it does
  // not exist (it is never created by a reader), is not a store, is of a
  // newer schema.
  static std::unique_ptr<StoreReader> Open(const std::string& path, std::string* why);

  // Called for each row, in order; false stops.  It must not use the same
  // reader (the query is still running).
  using RowFn = std::function<bool(const StoredRow& row)>;

  // The rows after `after_id` that pass `filter`, oldest first, up to
  // `limit` of them (0: all).  False, with the reason, when the query fails.
  bool Read(const StoreFilter& filter, std::int64_t after_id, std::size_t limit, const RowFn& fn,
            std::string* why);
  // The last `count` rows that pass, oldest first.
  bool ReadLast(const StoreFilter& filter, std::size_t count, const RowFn& fn, std::string* why);

  // The id of the newest row (0 for an empty store): following from "now"
  // starts after it.
  std::int64_t LastId();

  // The collector's mark, while the store has one.  The pid is a live
  // collector's unless that one was killed: a reader that cares checks that
  // the pid is the listener of its channel.
  std::optional<CollectorMark> Collector();

  // Readable when the store may have changed.
  int wake_fd() const { return wake_fd_; }
  // Consumes what made wake_fd readable; true when rows were committed since
  // the last call (the first call: true).
  bool Changed();
  // Waits at most `timeout_ms` for committed rows; true when there are.
  bool WaitForChange(int timeout_ms);

 private:
  StoreReader() = default;
  bool Query(const StoreFilter& filter, const std::string& order_and_limit, std::int64_t after_id,
             const RowFn& fn, std::string* why, bool reverse);
  void Watch(const std::string& path);

  Db db_;
  std::string folder_, base_;
  int wake_fd_ = -1;
  std::int64_t data_version_ = -1;
  std::function<bool(std::string_view)> match_;  // the filter's, for the SQL function
  std::vector<std::string> comms_;               // the filter's, for ravelin_comm
};

}  // namespace ravelin::tools

#endif
