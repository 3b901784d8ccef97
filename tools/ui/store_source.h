// The ui's records from the collector's store: when a collector runs and
// holds every channel the ui is asked for, the ui reads what it keeps
// instead of taking the listener role (which the collector has anyway).
//
// It opens the default store (store_path.h) read-only, turns its rows into
// the ui's records (record.h), loads the newest ones at the start and then
// follows the rows the collector commits: the main loop polls wake_fd() and
// calls Follow when it is readable.  One thread uses it (the reader is not
// safe to share).
#ifndef RAVELIN_TOOLS_UI_STORE_SOURCE_H
#define RAVELIN_TOOLS_UI_STORE_SOURCE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/store_reader.h"
#include "tools/ui/record.h"

namespace ravelin::tools::ui {

class StoreSource {
 public:
  // Null, with the reason in *why, when there is no store, no running
  // collector, or one that does not hold all of `channels`.
  static std::unique_ptr<StoreSource> Open(const std::vector<std::string>& channels,
                                           std::string* why);

  using RecordFn = std::function<void(Record record)>;
  // The newest `count` rows of the channels, oldest first.
  bool LoadLast(std::size_t count, const RecordFn& fn, std::string* why);
  // Up to `count` rows older than the oldest given, oldest first; true, with
  // none given, once the store has nothing older.
  bool ReadBefore(std::size_t count, const RecordFn& fn, std::string* why);
  // Nothing older than what was given comes any more (the user cleared it).
  void ForgetOlder() { at_start_ = true; }
  // The rows committed since the last one given, at most `limit` of them;
  // true when there may be more.
  bool Follow(std::size_t limit, const RecordFn& fn, std::string* why);

  int wake_fd() const { return reader_->wake_fd(); }
  // Consumes the wake-up: true when rows may have been committed.
  bool Changed() { return reader_->Changed(); }

  // The collector's pid while it still runs, else 0 (checked anew).
  pid_t CollectorPid();
  // Records the ui has taken from the store.
  std::uint64_t taken() const { return taken_; }
  // What the status line says of the collector and the store.
  std::string Describe();

  // One stored row as the ui's record; `channel` is its index among the
  // ui's channels.
  static Record ToRecord(const StoredRow& row, std::uint32_t channel);

 private:
  StoreSource() = default;
  std::uint32_t ChannelOf(const StoredRow& row) const;
  bool Give(const StoredRow& row, const RecordFn& fn);

  std::unique_ptr<StoreReader> reader_;
  std::vector<std::string> channels_;
  StoreFilter filter_;
  pid_t pid_ = 0;
  std::int64_t last_id_ = 0;
  std::int64_t first_id_ = 0;  // of the oldest row given; 0: none yet
  bool at_start_ = false;      // nothing older is left
  std::uint64_t taken_ = 0;
};

}  // namespace ravelin::tools::ui

#endif
