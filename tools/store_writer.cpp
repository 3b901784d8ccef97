#include "tools/store_writer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "tools/escape.h"
#include "tools/format.h"
#include "tools/store_path.h"

namespace ravelin::tools {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// A disk-full loss row at most this often while the disk stays full.
constexpr std::int64_t kDiskRowInterval = 5 * 1000000;

constexpr char kInsert[] =
    "INSERT INTO entry(time_us, channel, kind, level, pid, tid, comm, file, line, writer_ms, "
    "writer_delta_us, prefix_len, not_utf8, lost_records, lost_bytes, text) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

// What a row takes in the file, about: the B-tree's slack and the two index
// entries included.  Erring high removes a little more than needed.
std::uint64_t RowCost(const StoreRow& r) {
  std::uint64_t n = r.text.size() + 64;
  if (r.comm) n += r.comm->size();
  if (r.file) n += r.file->size();
  return n + n / 2;
}

std::string LocalTime(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  struct tm local;
  ::localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

std::int64_t RealtimeMicros() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

StoreWriter::StoreWriter(std::string path, const StoreLimits& limits, int lock_fd)
    : path_(std::move(path)), limits_(limits), lock_fd_(lock_fd) {}

StoreWriter::~StoreWriter() {
  // Statements and the connection first: SQLite's own locks on the file go
  // when the last descriptor of it is closed, ours included.
  for (Statement* st : {&insert_, &find_channel_, &add_channel_, &set_held_, &bounds_,
                        &count_records_, &remove_, &forget_spans_, &add_span_, &grow_span_,
                        &old_span_, &first_in_span_, &age_cut_, &span_min_, &drop_span_})
    *st = Statement();
  db_ = Db();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<StoreWriter> StoreWriter::Open(const std::string& path, const StoreLimits& limits,
                                               std::string* why, bool* in_use) {
  *in_use = false;
  const std::string shown = "'" + EscapeText(path) + "'";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot open the store " + shown + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the store " + shown + " is not a regular file";
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<StoreWriter> w(new StoreWriter(path, limits, fd));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *in_use = true;
    *why = "the store " + shown + " is in use by another collector";
    Db peek;
    std::string ignored;
    if (OpenStore(path, true, false, &peek, &ignored) == SQLITE_OK)
      if (std::optional<std::int64_t> pid = QueryInt(peek, "SELECT pid FROM collector"))
        *why += " (pid " + std::to_string(*pid) + ")";
    return nullptr;
  }
  std::string reason;
  if (OpenStore(path, false, true, &w->db_, &reason) != SQLITE_OK) {
    *why = "cannot use the store " + shown + ": " + reason;
    return nullptr;
  }
  if (!w->Prepare(&reason) || !w->MarkInUse(&reason)) {
    *why = "cannot write to the store " + shown + ": " + reason;
    return nullptr;
  }
  return w;
}

bool StoreWriter::Prepare(std::string* why) {
  struct {
    Statement* s;
    const char* sql;
  } const all[] = {
      {&insert_, kInsert},
      {&find_channel_, "SELECT id FROM channel WHERE name = ?1"},
      {&add_channel_, "INSERT INTO channel(name) VALUES (?1)"},
      {&set_held_, "UPDATE channel SET held = ?2 WHERE id = ?1"},
      {&bounds_, "SELECT min(id), max(id) FROM entry"},
      {&count_records_,
       "SELECT coalesce(sum(kind = 0), 0), coalesce(sum(CASE WHEN kind = 4 THEN lost_records END), "
       "0) "
       "FROM entry WHERE id < ?1"},
      {&remove_, "DELETE FROM entry WHERE id < ?1"},
      {&forget_spans_, "DELETE FROM span WHERE last_id < ?1"},
      {&add_span_,
       "INSERT INTO span(first_id, last_id, min_time_us, max_time_us) VALUES (?1, ?2, ?3, ?4)"},
      {&grow_span_,
       "UPDATE span SET last_id = ?2, min_time_us = min(min_time_us, ?3), max_time_us = "
       "max(max_time_us, ?4) "
       "WHERE first_id = ?1"},
      {&old_span_,
       "SELECT first_id, last_id FROM span WHERE min_time_us < ?1 ORDER BY first_id LIMIT 1"},
      {&first_in_span_, "SELECT min(id) FROM entry WHERE id >= ?1 AND id <= ?2"},
      {&age_cut_, "DELETE FROM entry WHERE id >= ?1 AND id <= ?2 AND time_us < ?3"},
      {&span_min_, "SELECT min(time_us) FROM entry WHERE id >= ?1 AND id <= ?2"},
      {&drop_span_, "DELETE FROM span WHERE first_id = ?1"},
  };
  for (const auto& p : all)
    if (p.s->Prepare(db_, p.sql) != SQLITE_OK) {
      *why = db_.Error();
      return false;
    }
  page_size_ = QueryInt(db_, "PRAGMA page_size").value_or(4096);
  return true;
}

int StoreWriter::Begin() {
  txn_rows_ = false;
  span_ = committed_span_;
  return db_.Exec("BEGIN IMMEDIATE");
}

int StoreWriter::Commit() {
  if (txn_rows_) {
    // The rows of this transaction go into the last span while they are
    // within a second of its start and the clock has not gone back; else
    // into a span of their own.
    constexpr std::int64_t kSpanUs = 1000000;
    const bool grow = span_.valid && txn_first_ == span_.last + 1 && txn_min_ >= span_.min_time &&
                      txn_max_ - span_.min_time <= kSpanUs;
    int rc;
    if (grow) {
      grow_span_.BindInt(1, span_.first);
      grow_span_.BindInt(2, txn_last_);
      grow_span_.BindInt(3, txn_min_);
      grow_span_.BindInt(4, txn_max_);
      rc = grow_span_.Step();
      grow_span_.Reset();
      if (rc != SQLITE_DONE) return rc;
    }
    // A span that retention removed meanwhile is made anew.
    if (!grow || sqlite3_changes(db_.get()) == 0) {
      span_ = Span{txn_first_, txn_last_, txn_min_, txn_max_, true};
      add_span_.BindInt(1, txn_first_);
      add_span_.BindInt(2, txn_last_);
      add_span_.BindInt(3, txn_min_);
      add_span_.BindInt(4, txn_max_);
      rc = add_span_.Step();
      add_span_.Reset();
      if (rc != SQLITE_DONE) return rc;
    } else {
      span_.last = txn_last_;
      span_.max_time = std::max(span_.max_time, txn_max_);
    }
  }
  int rc = db_.Exec("COMMIT");
  if (rc == SQLITE_OK) committed_span_ = span_;
  return rc;
}

void StoreWriter::Rollback() {
  if (!sqlite3_get_autocommit(db_.get())) (void)db_.Exec("ROLLBACK");
  txn_rows_ = false;
  span_ = committed_span_;
}

bool StoreWriter::MarkInUse(std::string* why) {
  if (Begin() != SQLITE_OK) {
    *why = db_.Error();
    return false;
  }
  const std::int64_t now = RealtimeMicros();
  int rc = SQLITE_OK;
  {
    Statement prior;
    rc = prior.Prepare(db_, "SELECT pid, started_us FROM collector");
    if (rc == SQLITE_OK && (rc = prior.Step()) == SQLITE_ROW) {
      // We hold the flock, so the collector that left this mark is gone.
      unclean_predecessor_ = static_cast<pid_t>(prior.Int(0));
      std::string text = "--- lost: the collector (pid " + std::to_string(prior.Int(0)) +
                         ", started " + LocalTime(prior.Int(1)) +
                         ") ended without closing the store; what it had received but not yet "
                         "stored is lost ---";
      if (std::optional<std::int64_t> last =
              QueryInt(db_, "SELECT max(time_us) FROM entry WHERE kind = 0"))
        text.insert(text.size() - 4, "; its last record stored arrived " + LocalTime(*last));
      prior = Statement();
      rc = InsertLoss(RowKind::kUncleanStop, now, 0, 0, text);
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) rc = db_.Exec("UPDATE channel SET held = 0; DELETE FROM collector");
  if (rc == SQLITE_OK) {
    Statement mark;
    rc = mark.Prepare(db_, "INSERT INTO collector(one, pid, started_us) VALUES (1, ?1, ?2)");
    if (rc == SQLITE_OK) {
      mark.BindInt(1, ::getpid());
      mark.BindInt(2, now);
      rc = mark.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
  }
  if (rc == SQLITE_OK) rc = Commit();
  if (rc != SQLITE_OK) {
    *why = db_.Error();
    Rollback();
    return false;
  }
  return true;
}

std::optional<std::int64_t> StoreWriter::ChannelId(const std::string& name) {
  find_channel_.Clear();
  find_channel_.BindText(1, name);
  if (find_channel_.Step() == SQLITE_ROW) {
    std::int64_t id = find_channel_.Int(0);
    find_channel_.Reset();
    return id;
  }
  find_channel_.Reset();
  add_channel_.Clear();
  add_channel_.BindText(1, name);
  int rc = add_channel_.Step();
  add_channel_.Reset();
  if (rc != SQLITE_DONE) return std::nullopt;
  return sqlite3_last_insert_rowid(db_.get());
}

bool StoreWriter::SetHeld(std::int64_t channel, bool held) {
  set_held_.Clear();
  set_held_.BindInt(1, channel);
  set_held_.BindInt(2, held ? 1 : 0);
  int rc = set_held_.Step();
  set_held_.Reset();
  return rc == SQLITE_DONE;
}

int StoreWriter::Insert(const StoreRow& r) {
  Statement& s = insert_;
  s.BindInt(1, r.time_us);
  s.BindOptional(2, r.channel);
  s.BindInt(3, static_cast<int>(r.kind));
  s.BindOptional(4, r.level);
  s.BindOptional(5, r.pid);
  s.BindOptional(6, r.tid);
  if (r.comm)
    s.BindText(7, *r.comm);
  else
    s.BindNull(7);
  if (r.file)
    s.BindText(8, *r.file);
  else
    s.BindNull(8);
  s.BindOptional(9, r.line);
  s.BindOptional(10, r.writer_ms);
  s.BindOptional(11, r.writer_delta_us);
  s.BindInt(12, r.prefix_length);
  s.BindInt(13, r.utf8 ? 0 : 1);
  s.BindOptional(14, r.lost_records);
  s.BindOptional(15, r.lost_bytes);
  s.BindBlob(16, r.text);
  int rc = s.Step();
  s.Reset();
  if (rc != SQLITE_DONE) return rc;
  const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
  if (!txn_rows_) {
    txn_first_ = id;
    txn_min_ = txn_max_ = r.time_us;
    txn_rows_ = true;
  }
  txn_last_ = id;
  txn_min_ = std::min(txn_min_, r.time_us);
  txn_max_ = std::max(txn_max_, r.time_us);
  return SQLITE_OK;
}

int StoreWriter::InsertLoss(RowKind kind, std::int64_t time_us, std::uint64_t records,
                            std::uint64_t bytes, const std::string& text) {
  StoreRow row;
  row.time_us = time_us;
  row.kind = kind;
  if (records > 0) row.lost_records = static_cast<std::int64_t>(records);
  if (bytes > 0) row.lost_bytes = static_cast<std::int64_t>(bytes);
  row.text = text;
  return Insert(row);
}

// The losses of earlier Writes that no row tells yet.  Old records removed
// for room are told at most every few seconds while the disk stays full
// (`force`: now).
int StoreWriter::WritePending(std::int64_t now_us, bool force) {
  if (pending_dropped_records_ > 0 || pending_dropped_bytes_ > 0) {
    std::string text = "--- lost: " + Plural(pending_dropped_records_, "record", "records") +
                       " could not be stored (" +
                       (pending_dropped_for_disk_ ? "the disk that holds the store is full"
                                                  : "the store could not be written") +
                       ") ---";
    int rc = InsertLoss(pending_dropped_for_disk_ ? RowKind::kDiskFull : RowKind::kStoreError,
                        now_us, pending_dropped_records_, pending_dropped_bytes_, text);
    if (rc != SQLITE_OK) return rc;
    pending_dropped_records_ = pending_dropped_bytes_ = 0;
    pending_dropped_for_disk_ = false;
  }
  if (pending_removed_ > 0 &&
      (force || !disk_full_ || now_us - last_disk_row_us_ >= kDiskRowInterval)) {
    std::string text = "--- lost: the disk that holds the store is full: the " +
                       Plural(pending_removed_, "oldest record was", "oldest records were") +
                       " removed early to make room for new ones ---";
    int rc = InsertLoss(RowKind::kDiskFull, now_us, pending_removed_, 0, text);
    if (rc != SQLITE_OK) return rc;
    pending_removed_ = 0;
    last_disk_row_us_ = now_us;
  }
  return SQLITE_OK;
}

int StoreWriter::Transaction(std::span<const StoreRow> rows, std::uint64_t need,
                             WriteOutcome* out) {
  int rc = Begin();
  if (rc != SQLITE_OK) return rc;
  const std::uint64_t removed_before = pending_removed_;
  auto fail = [&](int code) {
    Rollback();
    pending_removed_ = removed_before;
    return code;
  };
  if ((rc = TrimByAge()) != SQLITE_OK) return fail(rc);
  // Room for the batch.  By size: the pages in use, with the batch, stay
  // within max_bytes.  By the disk: the free pages and what the disk lets
  // the file grow by hold the batch.  Else the oldest rows go.  Only the
  // disk's part is a loss; it counts the records that rows already told of
  // as removed early too, since those rows go with them.
  Room room = Measure(need);
  const std::uint64_t used = room.file - std::min(room.file, room.free);
  const std::uint64_t for_size =
      used + need > limits_.max_bytes ? used + need - limits_.max_bytes : 0;
  const std::uint64_t for_disk =
      room.disk_growth != UINT64_MAX && need > room.free + room.disk_growth
          ? need - room.free - room.disk_growth
          : 0;
  std::uint64_t removed_here = 0;
  if (for_size > 0 || for_disk > 0) {
    std::uint64_t records = 0, told = 0;
    if ((rc = RemoveOldest(std::max(for_size, for_disk), &records, &told)) != SQLITE_OK)
      return fail(rc);
    if (for_disk > for_size) {
      pending_removed_ += records + told;
      removed_here = records;
    }
  }
  // Shrinks a file that is larger than max_bytes allows (a smaller
  // --max-size than before), once rows have made pages free.
  if (for_disk == 0 && room.file > limits_.max_bytes) {
    const std::uint64_t pages =
        std::min(FreeBytes(), FileBytes() - std::min(FileBytes(), limits_.max_bytes)) /
        static_cast<std::uint64_t>(page_size_);
    const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(pages) + ")";
    if (pages > 0 && (rc = db_.Exec(vacuum.c_str())) != SQLITE_OK) return fail(rc);
  }
  const std::int64_t now = rows.empty() ? RealtimeMicros() : rows.front().time_us;
  if ((rc = WritePending(now, false)) != SQLITE_OK) return fail(rc);
  for (const StoreRow& r : rows)
    if ((rc = Insert(r)) != SQLITE_OK) return fail(rc);
  if ((rc = Commit()) != SQLITE_OK) return fail(rc);
  out->stored += rows.size();
  out->removed_early += removed_here;
  return SQLITE_OK;
}

WriteOutcome StoreWriter::Write(std::span<const StoreRow> rows) {
  WriteOutcome out;
  // Transactions of at most a sixteenth of the store, so that a store much
  // smaller than a batch still holds its newest rows within its size.
  const std::uint64_t most = std::max<std::uint64_t>(256 * 1024, limits_.max_bytes / 16);
  std::size_t begin = 0;
  do {
    std::size_t end = begin;
    std::uint64_t need = 0;
    while (end < rows.size() && (end == begin || need + RowCost(rows[end]) <= most))
      need += RowCost(rows[end++]);
    WriteChunk(rows.subspan(begin, end - begin), need, &out);
    begin = end;
  } while (begin < rows.size());
  out.disk_full = disk_full_;
  return out;
}

void StoreWriter::WriteChunk(std::span<const StoreRow> rows, std::uint64_t need,
                             WriteOutcome* out) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = Transaction(rows, need, out);
    if (rc == SQLITE_OK) return;
    out->error = db_.Error();
    if (rc != SQLITE_FULL) break;
    // The disk filled faster than the reserve foresaw: make room in a
    // transaction of its own (a checkpoint first lets the log be reused),
    // then try again.
    disk_full_ = true;
    (void)db_.Exec("PRAGMA wal_checkpoint(PASSIVE)");
    std::uint64_t removed = 0, told = 0;
    if (Begin() == SQLITE_OK) {
      if (RemoveOldest(2 * need + kMiB, &removed, &told) == SQLITE_OK && Commit() == SQLITE_OK) {
        pending_removed_ += removed + told;
        out->removed_early += removed;
      } else {
        Rollback();
      }
    }
  }
  std::uint64_t records = 0, bytes = 0;
  for (const StoreRow& r : rows)
    if (r.kind == RowKind::kRecord) {
      ++records;
      bytes += r.text.size();
    }
  out->dropped += records;
  pending_dropped_records_ += records;
  pending_dropped_bytes_ += bytes;
  pending_dropped_for_disk_ = pending_dropped_for_disk_ || rc == SQLITE_FULL;
}

bool StoreWriter::Close(std::string* why) {
  int rc = Begin();
  if (rc == SQLITE_OK) rc = WritePending(RealtimeMicros(), true);
  if (rc == SQLITE_OK) rc = db_.Exec("UPDATE channel SET held = 0; DELETE FROM collector");
  if (rc == SQLITE_OK) rc = Commit();
  if (rc != SQLITE_OK) {
    *why = db_.Error();
    Rollback();
    return false;
  }
  return true;
}

}  // namespace ravelin::tools
