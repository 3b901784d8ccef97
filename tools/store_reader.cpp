/*
 * Turns a StoreFilter into one SQL query over the store and passes the resulting rows to a
 * callback. Open connects read-only, registers two SQL functions that point at the reader's own
 * match_ and comms_, and sets up the folder watch. Read and ReadLast both go through Query, which
 * fills those members before stepping and empties them afterwards. Changed compares SQLite's
 * data_version with the last one seen, and WaitForChange repeats that check between sleeps.
 */
#include "tools/store_reader.h"

#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "tools/comm_match.h"
#include "tools/escape.h"
#include "tools/store_path.h"

namespace ravelin::tools {
namespace {

// RowOf reads these columns by position, so a change in their order must be made in both places.
// The LEFT JOIN keeps rows whose channel is NULL.
constexpr char kColumns[] =
    "SELECT e.id, e.time_us, c.name, e.kind, e.level, e.pid, e.tid, e.comm, e.file, e.line, "
    "e.writer_ms, e.writer_delta_us, e.lost_records, e.lost_bytes, e.text, e.prefix_len, "
    "e.not_utf8 "
    "FROM entry AS e LEFT JOIN channel AS c ON c.id = e.channel";

// Beyond this many id ranges for a time range, a query reads every row.
constexpr std::size_t kMaxRanges = 64;

// The filter's match, called by SQLite for each record's text.
void MatchFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  // This is the address of the reader's match_, given once in Open; Query changes what it holds,
  // not where it is.
  auto* match = static_cast<std::function<bool(std::string_view)>*>(sqlite3_user_data(context));
  if (argc != 1 || !*match) {
    sqlite3_result_int(context, 1);
    return;
  }
  const void* p = sqlite3_value_blob(argv[0]);
  const int n = sqlite3_value_bytes(argv[0]);
  std::string_view text = p != nullptr && n > 0 ? std::string_view(static_cast<const char*>(p),
                                                                   static_cast<std::size_t>(n))
                                                : std::string_view();
  sqlite3_result_int(context, (*match)(text) ? 1 : 0);
}

// The filter's --comm names, asked of each record's comm (NULL: it has
// none), so that the store picks by the rule the live viewer uses.
void CommFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const auto* names = static_cast<const std::vector<std::string>*>(sqlite3_user_data(context));
  std::optional<std::string_view> comm;
  if (argc == 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    const void* p = sqlite3_value_blob(argv[0]);
    const int n = sqlite3_value_bytes(argv[0]);
    // An empty comm is passed on as an empty name, distinct from the nullopt that stands for NULL.
    comm = p != nullptr && n > 0
               ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
               : std::string_view();
  }
  sqlite3_result_int(context, CommMatches(*names, comm) ? 1 : 0);
}

// Gives "?, ?, ?" for 3 and an empty string for 0, so callers leave out the IN clause when they
// have no values.
std::string Placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

StoredRow RowOf(const Statement& s) {
  StoredRow r;
  r.id = s.Int(0);
  r.time_us = s.Int(1);
  r.channel = s.OptionalText(2);
  const std::int64_t kind = s.Int(3);
  // A number outside the known kinds becomes kStoreError, and so counts as a loss row, instead of
  // being cast to an enum value that does not exist.
  r.kind = kind >= 0 && kind <= kLastRowKind ? static_cast<RowKind>(kind) : RowKind::kStoreError;
  if (std::optional<std::int64_t> level = s.OptionalInt(4)) r.level = static_cast<int>(*level);
  r.pid = s.OptionalInt(5);
  r.tid = s.OptionalInt(6);
  r.comm = s.OptionalText(7);
  r.file = s.OptionalText(8);
  r.line = s.OptionalInt(9);
  r.writer_ms = s.OptionalInt(10);
  r.writer_delta_us = s.OptionalInt(11);
  r.lost_records = s.OptionalInt(12);
  r.lost_bytes = s.OptionalInt(13);
  r.text = std::string(s.Bytes(14));
  const std::int64_t prefix = s.Int(15);
  // Kept within 0 and the text's size, because message() passes it to substr, which throws when
  // the start lies past the end. A stored 12 with a 5-byte text gives 5.
  r.prefix_length = prefix > 0 ? std::min(static_cast<std::size_t>(prefix), r.text.size()) : 0;
  r.utf8 = s.Int(16) == 0;
  return r;
}

}  // namespace

StoreReader::~StoreReader() {
  // Closed by hand because members are destroyed in reverse order: match_ and comms_ would
  // otherwise go while the connection still holds pointers to them.
  db_ = Db();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::unique_ptr<StoreReader> StoreReader::Open(const std::string& path, std::string* why) {
  const std::string shown = "'" + EscapeText(path) + "'";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *why = errno == ENOENT ? "there is no store at " + shown + " (ravelin capture makes it)"
                           : "cannot open the store " + shown + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<StoreReader> r(new StoreReader);
  std::string reason;
  if (OpenStore(path, true, false, &r->db_, &reason) != SQLITE_OK) {
    *why = "cannot read the store " + shown + ": " + reason;
    return nullptr;
  }
  // SQLite keeps the address of match_, so the reader must not move in memory; it lives on the
  // heap and cannot be copied. No destructor is passed, as the reader owns the member.
  if (sqlite3_create_function_v2(r->db_.get(), "ravelin_match", 1, SQLITE_UTF8, &r->match_,
                                 &MatchFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *why = "cannot read the store " + shown + ": " + r->db_.Error();
    return nullptr;
  }
  if (sqlite3_create_function_v2(r->db_.get(), "ravelin_comm", 1, SQLITE_UTF8, &r->comms_,
                                 &CommFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *why = "cannot read the store " + shown + ": " + r->db_.Error();
    return nullptr;
  }
  r->Watch(path);
  return r;
}

void StoreReader::Watch(const std::string& path) {
  // The folder is watched rather than the file, since in WAL mode commits are first written to a
  // separate file beside the database.
  folder_ = FolderOf(path);
  std::size_t slash = path.find_last_of('/');
  base_ = slash == std::string::npos ? path : path.substr(slash + 1);
  // IN_NONBLOCK is what ends the read loop in Changed(): with the queue empty, read fails instead
  // of blocking.
  wake_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without inotify (or where the folder cannot be watched) Changed() is
  // still right; WaitForChange then polls.
  if (wake_fd_ >= 0 &&
      ::inotify_add_watch(wake_fd_, folder_.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

bool StoreReader::Changed() {
  if (wake_fd_ >= 0) {
    alignas(struct inotify_event) char buf[4096];
    // Drained before the version is asked. A commit after the drain makes the fd readable again;
    // in the other order its event could be swallowed unseen.
    while (::read(wake_fd_, buf, sizeof buf) > 0) {
    }
  }
  // Another connection's commit moves data_version; our own reads do not.
  std::optional<std::int64_t> version = QueryInt(db_, "PRAGMA data_version");
  // data_version_ starts at -1, so the first successful query reports a change. A failed query
  // counts as no change.
  if (!version || *version == data_version_) return false;
  data_version_ = *version;
  return true;
}

bool StoreReader::WaitForChange(int timeout_ms) {
  // The steady clock keeps the wait the right length when the wall clock is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Checked before the time left, so a timeout of 0 still makes one check.
    if (Changed()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A change that inotify does not see (a file system without it) is
    // found within a quarter of a second.
    struct pollfd p = {wake_fd_, POLLIN, 0};
    (void)::poll(&p, wake_fd_ >= 0 ? 1 : 0,
                 static_cast<int>(std::min<std::int64_t>(left.count(), 250)));
  }
}

std::int64_t StoreReader::LastId() {
  // max() over no rows is NULL, which QueryInt returns as nothing and this turns into 0.
  return QueryInt(db_, "SELECT max(id) FROM entry").value_or(0);
}

std::optional<CollectorMark> StoreReader::Collector() {
  Statement s;
  if (s.Prepare(db_, "SELECT pid, started_us FROM collector") != SQLITE_OK ||
      s.Step() != SQLITE_ROW)
    return std::nullopt;
  CollectorMark mark;
  mark.pid = static_cast<pid_t>(s.Int(0));
  mark.started_us = s.Int(1);
  Statement held;
  if (held.Prepare(db_, "SELECT name FROM channel WHERE held <> 0 ORDER BY name") == SQLITE_OK)
    while (held.Step() == SQLITE_ROW) mark.held.emplace_back(held.Bytes(0));
  return mark;
}

bool StoreReader::Read(const StoreFilter& filter, std::int64_t after_id, std::size_t limit,
                       const RowFn& fn, std::string* why) {
  std::string tail = " ORDER BY e.id";
  if (limit > 0) tail += " LIMIT " + std::to_string(limit);
  return Query(filter, tail, after_id, fn, why, false);
}

bool StoreReader::ReadLast(const StoreFilter& filter, std::size_t count, const RowFn& fn,
                           std::string* why) {
  if (count == 0) return true;
  // Descending order makes LIMIT pick the newest rows; the final true has Query turn them back to
  // oldest first.
  return Query(filter, " ORDER BY e.id DESC LIMIT " + std::to_string(count), 0, fn, why, true);
}

// Builds the SQL, binds its values and steps through it. `tail` carries the order and limit; with
// `reverse` the rows are gathered first and handed out backwards.
bool StoreReader::Query(const StoreFilter& f, const std::string& tail, std::int64_t after_id,
                        const RowFn& fn, std::string* why, bool reverse) {
  // Channels by id, so that SQLite can use the channel index; a name the
  // store has never seen matches nothing.
  std::vector<std::int64_t> channel_ids;
  if (!f.channels.empty()) {
    Statement find;
    if (find.Prepare(db_, "SELECT id FROM channel WHERE name = ?1") != SQLITE_OK) {
      *why = db_.Error();
      return false;
    }
    for (const std::string& name : f.channels) {
      // Drops the previous name before the next is bound, since the statement is reused for each
      // channel.
      find.Clear();
      find.BindText(1, name);
      if (find.Step() == SQLITE_ROW) channel_ids.push_back(find.Int(0));
      find.Reset();
    }
  }
  // A time range as id ranges, through the spans (store_schema.cpp): the
  // rows outside them are never read.  Too many ranges (a clock that went
  // back and forth) and the rows are read all, the time checked on each.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  bool by_ranges = false;
  if (f.since_us || f.until_us) {
    std::string spans = "SELECT first_id, last_id FROM span WHERE 1";
    if (f.since_us) spans += " AND max_time_us >= ?1";
    // Picks spans that overlap the range, not just those inside it: with since 100 and until 200,
    // a span of times 50 to 120 is taken and one starting at 200 is not. Until is ?2 or ?1
    // depending on whether since comes before it.
    if (f.until_us) spans += f.since_us ? " AND min_time_us < ?2" : " AND min_time_us < ?1";
    spans += " ORDER BY first_id";
    Statement st;
    if (st.Prepare(db_, spans) != SQLITE_OK) {
      *why = db_.Error();
      return false;
    }
    int n = 1;
    if (f.since_us) st.BindInt(n++, *f.since_us);
    if (f.until_us) st.BindInt(n++, *f.until_us);
    while (st.Step() == SQLITE_ROW) {
      const std::int64_t first = st.Int(0), last = st.Int(1);
      // Joins ranges that touch or overlap: 1-10 and 11-20 become 1-20, while 1-10 and 12-20 stay
      // apart. The ORDER BY makes comparing with the last range enough.
      if (!ranges.empty() && first <= ranges.back().second + 1)
        ranges.back().second = std::max(ranges.back().second, last);
      else
        ranges.emplace_back(first, last);
    }
    by_ranges = ranges.size() <= kMaxRanges;
  }
  std::string sql = kColumns;
  // The plain "?" marks are numbered by where they stand in the text, so the binding further down
  // must follow the order in which the conditions are added here.
  sql += " WHERE e.id > ?";
  if (by_ranges) {
    // No matching span means no row can match, and "AND 0" says so while keeping the SQL valid.
    sql += ranges.empty() ? " AND 0" : " AND (";
    for (std::size_t k = 0; k < ranges.size(); ++k)
      sql += k == 0 ? "e.id BETWEEN ? AND ?" : " OR e.id BETWEEN ? AND ?";
    if (!ranges.empty()) sql += ")";
  }
  if (!f.channels.empty()) {
    sql += " AND (e.channel IS NULL";
    if (!channel_ids.empty()) sql += " OR e.channel IN (" + Placeholders(channel_ids.size()) + ")";
    sql += ")";
  }
  // Still needed with id ranges, as a span that overlaps the time range can also hold rows outside
  // it.
  if (f.since_us) sql += " AND e.time_us >= ?";
  if (f.until_us) sql += " AND e.time_us < ?";
  // Conditions for records alone are gathered apart, so that loss rows can be let past them.
  std::string record;
  if (f.max_level) record += " AND e.level <= ?";
  if (!f.pids.empty()) record += " AND e.pid IN (" + Placeholders(f.pids.size()) + ")";
  if (!f.comms.empty()) record += " AND ravelin_comm(e.comm)";
  if (f.match) record += " AND ravelin_match(e.text)";
  // With a max_level and losses wanted, the text becomes "AND (e.kind <> 0 OR (1 AND e.level <=
  // ?))"; the 1 gives the leading AND something to follow.
  if (!f.losses)
    sql += " AND e.kind = 0" + record;
  else if (!record.empty())
    sql += " AND (e.kind <> 0 OR (1" + record + "))";
  sql += tail;

  Statement s;
  if (s.Prepare(db_, sql) != SQLITE_OK) {
    *why = db_.Error();
    return false;
  }
  int i = 1;
  // Same order as in the text: after_id, id ranges, channels, since, until, level, pids. The comm
  // and match conditions have no parameters; they read comms_ and match_.
  s.BindInt(i++, after_id);
  if (by_ranges)
    for (const auto& [first, last] : ranges) {
      s.BindInt(i++, first);
      s.BindInt(i++, last);
    }
  for (std::int64_t id : channel_ids) s.BindInt(i++, id);
  if (f.since_us) s.BindInt(i++, *f.since_us);
  if (f.until_us) s.BindInt(i++, *f.until_us);
  if (f.max_level) s.BindInt(i++, *f.max_level);
  for (std::int64_t pid : f.pids) s.BindInt(i++, pid);
  // Set before the first Step, because SQLite calls the two functions while stepping.
  match_ = f.match;
  comms_ = f.comms;

  std::vector<StoredRow> held_back;  // ReadLast's rows, newest first
  int rc;
  bool go_on = true;
  while (go_on && (rc = s.Step()) == SQLITE_ROW) {
    if (reverse)
      held_back.push_back(RowOf(s));
    else
      go_on = fn(RowOf(s));
  }
  match_ = nullptr;
  comms_.clear();
  // When the callback stops the loop, rc is still SQLITE_ROW; go_on being false keeps that from
  // being reported as a failure.
  if (go_on && rc != SQLITE_DONE) {
    *why = db_.Error();
    return false;
  }
  // Finalizes the query before the held-back rows go out, so ReadLast's callback runs with no
  // statement open.
  s = Statement();
  for (auto it = held_back.rbegin(); it != held_back.rend(); ++it)
    if (!fn(*it)) break;
  return true;
}

}  // namespace ravelin::tools
