// The records the ui holds in memory, oldest first, bounded both in number
// and in bytes: a record that would pass either bound pushes out the
// oldest, so that a flood of writers cannot grow the ui without limit.
//
// Every record keeps the sequence number it got when it was added for as
// long as it is held, so that a position (the cursor, the top of the page,
// a search's start) names a record rather than a slot, and stays valid, or
// visibly gone, when older records are pushed out.  Not thread-safe: the
// ui's main thread owns it.
#ifndef RAVELIN_TOOLS_UI_SCROLLBACK_H
#define RAVELIN_TOOLS_UI_SCROLLBACK_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "tools/ui/record.h"

namespace ravelin::tools::ui {

class Scrollback {
 public:
  // At least one record is always kept, whatever its size.  Sequence
  // numbers start at `first_seq`, which leaves room below for Prepend.
  Scrollback(std::size_t max_records, std::size_t max_bytes, std::uint64_t first_seq = 0);

  // Adds `record` with the next sequence number, which it returns, and
  // pushes out the oldest records beyond the bounds.
  std::uint64_t Add(Record record);
  // Adds records older than every one held, oldest first, before the oldest,
  // as many of the newest of them as the bounds leave room for (it never
  // pushes out what is held, nor goes below sequence number 0); returns how
  // many it added.
  std::size_t Prepend(std::vector<Record> older);
  // Drops every record; sequence numbers go on from where they were.
  void Clear();

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // What the held records cost, as the bound counts it.
  std::size_t bytes() const { return bytes_; }
  std::size_t max_records() const { return max_records_; }
  // The sequence number of the oldest record held, and the next one to come.
  std::uint64_t first_seq() const { return next_seq_ - records_.size(); }
  std::uint64_t next_seq() const { return next_seq_; }
  // Records pushed out by the bounds since the start (not those cleared).
  std::uint64_t pushed_out() const { return pushed_out_; }

  // The record with that number; null when it is gone or still to come.
  const Record* Find(std::uint64_t seq) const;
  // Oldest first, by position.
  const Record& at(std::size_t i) const { return records_[i]; }

  // The bytes a record counts for.
  static std::size_t Cost(const Record& record);

 private:
  std::size_t max_records_, max_bytes_;
  std::deque<Record> records_;
  std::size_t bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t pushed_out_ = 0;
};

}  // namespace ravelin::tools::ui

#endif
