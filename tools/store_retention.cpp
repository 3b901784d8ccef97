// The store's room, for StoreWriter's retention: how much the file takes and
// what the disk that holds it has left, and the removal of the oldest rows,
// by size and by age.  Part of StoreWriter (store_writer.h); its batching
// and transactions are store_writer.cpp's.
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tools/store_path.h"
#include "tools/store_writer.h"

namespace ravelin::tools {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// What the file system keeps free beside the store: room for the
// write-ahead log and a checkpoint, and for everybody else.
constexpr std::uint64_t kMinReserve = 8 * kMiB;
constexpr std::uint64_t kMaxReserve = 256 * kMiB;
// Rows an age trim looks at per Write at most: a large backlog (a store
// opened after a long pause) goes over many batches, not in one long stop.
constexpr int kAgeTrimRows = 20000;

}  // namespace

std::uint64_t StoreWriter::FileBytes() {
  return static_cast<std::uint64_t>(QueryInt(db_, "PRAGMA page_count").value_or(0)) *
         static_cast<std::uint64_t>(page_size_);
}

std::uint64_t StoreWriter::FreeBytes() {
  return static_cast<std::uint64_t>(QueryInt(db_, "PRAGMA freelist_count").value_or(0)) *
         static_cast<std::uint64_t>(page_size_);
}

StoreWriter::Room StoreWriter::Measure(std::uint64_t need) {
  Room r;
  r.file = FileBytes();
  r.free = FreeBytes();
  r.disk_growth = UINT64_MAX;
  struct statvfs fs;
  if (::statvfs(FolderOf(path_).c_str(), &fs) == 0 && fs.f_frsize > 0) {
    const std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    const std::uint64_t avail = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    const std::uint64_t reserve = std::clamp(total / 20, kMinReserve, kMaxReserve);
    // Once short of room the store stops growing, and grows again only when
    // twice the reserve is free, not at the first pages somebody frees.
    if (disk_full_ && avail > 2 * reserve) disk_full_ = false;
    r.disk_growth = !disk_full_ && avail > reserve ? avail - reserve : 0;
    if (r.free + r.disk_growth < need) disk_full_ = true;
  }
  return r;
}

int StoreWriter::RemoveOldest(std::uint64_t bytes, std::uint64_t* records, std::uint64_t* told) {
  *records = *told = 0;
  bounds_.Reset();
  if (bounds_.Step() != SQLITE_ROW || bounds_.IsNull(0)) {
    bounds_.Reset();
    return SQLITE_OK;  // nothing to remove
  }
  const std::int64_t first = bounds_.Int(0), last = bounds_.Int(1);
  bounds_.Reset();
  const std::uint64_t used = FileBytes() - FreeBytes();
  const std::uint64_t rows = static_cast<std::uint64_t>(last - first + 1);
  const std::uint64_t per_row = std::max<std::uint64_t>(1, used / rows);
  const std::uint64_t take = std::min(rows, bytes / per_row + 1);
  const std::int64_t below = first + static_cast<std::int64_t>(take);
  count_records_.BindInt(1, below);
  if (count_records_.Step() == SQLITE_ROW) {
    *records = static_cast<std::uint64_t>(count_records_.Int(0));
    *told = static_cast<std::uint64_t>(count_records_.Int(1));
  }
  count_records_.Reset();
  remove_.BindInt(1, below);
  int rc = remove_.Step();
  remove_.Reset();
  if (rc != SQLITE_DONE) return rc;
  forget_spans_.BindInt(1, below);
  rc = forget_spans_.Step();
  forget_spans_.Reset();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The rows older than max_age, found through the spans (oldest first), at
// most kAgeTrimRows ids looked at per call.  A span whose rows are all
// looked at keeps the least time of those left, or goes.
int StoreWriter::TrimByAge() {
  if (limits_.max_age.count() <= 0) return SQLITE_OK;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_age_trim_ < std::chrono::seconds(1)) return SQLITE_OK;
  last_age_trim_ = now;
  const std::int64_t cutoff = RealtimeMicros() - limits_.max_age.count();
  std::int64_t budget = kAgeTrimRows;
  auto one = [&](Statement& st) {
    const int rc = st.Step();
    st.Reset();
    return rc;
  };
  while (budget > 0) {
    old_span_.BindInt(1, cutoff);
    if (old_span_.Step() != SQLITE_ROW) {
      old_span_.Reset();
      break;
    }
    const std::int64_t a = old_span_.Int(0), b = old_span_.Int(1);
    old_span_.Reset();
    first_in_span_.BindInt(1, a);
    first_in_span_.BindInt(2, b);
    std::optional<std::int64_t> start;
    if (first_in_span_.Step() == SQLITE_ROW) start = first_in_span_.OptionalInt(0);
    first_in_span_.Reset();
    std::int64_t end = b;
    if (start) {
      end = std::min(b, *start + budget - 1);
      age_cut_.BindInt(1, *start);
      age_cut_.BindInt(2, end);
      age_cut_.BindInt(3, cutoff);
      if (int rc = one(age_cut_); rc != SQLITE_DONE) return rc;
      budget -= end - *start + 1;
    }
    if (end < b) {
      last_age_trim_ = {};  // more of this span to go: again at the next Write
      break;
    }
    span_min_.BindInt(1, a);
    span_min_.BindInt(2, b);
    std::optional<std::int64_t> least;
    if (span_min_.Step() == SQLITE_ROW) least = span_min_.OptionalInt(0);
    span_min_.Reset();
    int rc;
    if (!least) {
      drop_span_.BindInt(1, a);
      rc = one(drop_span_);
    } else {
      Statement keep;
      rc = keep.Prepare(db_, "UPDATE span SET min_time_us = ?2 WHERE first_id = ?1");
      if (rc == SQLITE_OK) {
        keep.BindInt(1, a);
        keep.BindInt(2, *least);
        rc = keep.Step();
      }
    }
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

}  // namespace ravelin::tools
