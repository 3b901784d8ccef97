#include "tools/store_schema.h"

#include <sqlite3.h>

namespace ravelin::tools {
namespace {

// The collector's tables.  `entry` holds records and loss rows in arrival
// order: records carry the text's exact bytes and the fields read from it
// as it arrived; loss rows a sentence in `text` and what they know of the
// loss.  A loss row without channel concerns the whole store.
//
// `entry` has no index beside its id: an index costs each insert about as
// much as the row itself.  Time instead has `span`, a coarse map: each row
// of it covers the entries first_id to last_id with the least and the
// greatest time received among them, about one second's worth.  A time
// range is thus a few id ranges, exactly, whatever the clock did (a clock
// set back makes a new span).  Retention deletes entries oldest first and
// the spans that no longer cover any.
constexpr char kCreateTables[] = R"sql(
CREATE TABLE channel(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  held INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE entry(
  id INTEGER PRIMARY KEY,
  time_us INTEGER NOT NULL,
  channel INTEGER,
  kind INTEGER NOT NULL,
  level INTEGER,
  pid INTEGER,
  tid INTEGER,
  comm TEXT,
  file TEXT,
  line INTEGER,
  writer_ms INTEGER,
  writer_delta_us INTEGER,
  prefix_len INTEGER NOT NULL DEFAULT 0,
  not_utf8 INTEGER NOT NULL DEFAULT 0,
  lost_records INTEGER,
  lost_bytes INTEGER,
  text BLOB NOT NULL
);
CREATE TABLE span(
  first_id INTEGER PRIMARY KEY,
  last_id INTEGER NOT NULL,
  min_time_us INTEGER NOT NULL,
  max_time_us INTEGER NOT NULL
);
CREATE INDEX span_time ON span(max_time_us);
CREATE TABLE collector(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  pid INTEGER NOT NULL,
  started_us INTEGER NOT NULL
);
CREATE VIEW records AS
SELECT e.id AS id,
       e.time_us AS time_us,
       strftime('%Y-%m-%dT%H:%M:%fZ', e.time_us / 1000000.0, 'unixepoch') AS time,
       c.name AS channel,
       CASE e.kind WHEN 0 THEN NULL
                   WHEN 1 THEN 'ring-overflow'
                   WHEN 2 THEN 'queue-overflow'
                   WHEN 3 THEN 'unclean-stop'
                   WHEN 4 THEN 'disk-full'
                   ELSE 'store-error' END AS loss,
       e.level AS level,
       e.pid AS pid,
       e.tid AS tid,
       e.comm AS comm,
       e.file AS file,
       e.line AS line,
       e.writer_ms AS writer_time_ms,
       e.writer_delta_us AS writer_delta_us,
       e.text AS text,
       substr(e.text, e.prefix_len + 1) AS message,
       e.not_utf8 AS not_utf8,
       e.lost_records AS lost_records,
       e.lost_bytes AS lost_bytes
FROM entry AS e LEFT JOIN channel AS c ON c.id = e.channel;
)sql";

int Fail(int rc, const std::string& text, std::string* why) {
  *why = text;
  return rc == SQLITE_OK ? SQLITE_ERROR : rc;
}

// Makes the schema in a file that has none yet.  auto_vacuum must be set
// before anything is written, the switch to WAL included: it lets the file
// shrink when the store is made smaller (incremental_vacuum), which a file
// without it never does.  WAL then, outside any transaction: readers never
// block the collector and the collector never blocks them.
int Create(Db& db, std::string* why) {
  if (int rc = db.Exec("PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL");
      rc != SQLITE_OK)
    return Fail(rc, db.Error(), why);
  const std::string ids = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                          "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  if (int rc = db.Exec("BEGIN IMMEDIATE"); rc != SQLITE_OK) return Fail(rc, db.Error(), why);
  int rc = db.Exec(kCreateTables);
  if (rc == SQLITE_OK) rc = db.Exec(ids.c_str());
  if (rc == SQLITE_OK) rc = db.Exec("COMMIT");
  if (rc != SQLITE_OK) {
    std::string error = db.Error();
    (void)db.Exec("ROLLBACK");
    return Fail(rc, error, why);
  }
  return SQLITE_OK;
}

}  // namespace

std::string_view LossName(RowKind kind) {
  switch (kind) {
    case RowKind::kRecord: return "";
    case RowKind::kRingOverflow: return "ring-overflow";
    case RowKind::kQueueOverflow: return "queue-overflow";
    case RowKind::kUncleanStop: return "unclean-stop";
    case RowKind::kDiskFull: return "disk-full";
    case RowKind::kStoreError: return "store-error";
  }
  return "store-error";
}

int OpenStore(const std::string& path, bool read_only, bool create, Db* db, std::string* why) {
  Db opened;
  if (int rc = opened.Open(path, read_only, create, why); rc != SQLITE_OK) return rc;
  // The collector commits often; a reader that meets a commit in progress
  // waits for it rather than failing.
  sqlite3_busy_timeout(opened.get(), 5000);
  std::optional<std::int64_t> app = QueryInt(opened, "PRAGMA application_id");
  std::optional<std::int64_t> version = QueryInt(opened, "PRAGMA user_version");
  std::optional<std::int64_t> objects = QueryInt(opened, "SELECT count(*) FROM sqlite_schema");
  if (!app || !version || !objects)
    return Fail(SQLITE_NOTADB, "it cannot be read as an SQLite database: " + opened.Error(), why);
  if (*app == 0 && *version == 0 && *objects == 0) {
    if (read_only)
      return Fail(SQLITE_EMPTY, "it is empty: no collector has written to it yet", why);
    if (int rc = Create(opened, why); rc != SQLITE_OK) return rc;
  } else if (*app != kApplicationId) {
    return Fail(SQLITE_NOTADB, "it is an SQLite database, but not a store of ravelin capture", why);
  } else if (*version > kSchemaVersion) {
    return Fail(SQLITE_NOTADB,
                "it was written by a newer ravelin (schema " + std::to_string(*version) +
                    ", this one reads " + std::to_string(kSchemaVersion) + ")",
                why);
  }
  if (read_only) {
    (void)opened.Exec("PRAGMA query_only = 1");
  } else {
    // synchronous NORMAL: a commit is safe from a crash of the collector
    // (kill -9) at once and from a crash of the machine from the next
    // checkpoint on.  The write-ahead log is cut back to 4 MiB after each
    // checkpoint, so that it stays small beside the store.
    const char* settings =
        "PRAGMA journal_mode = WAL;"
        "PRAGMA synchronous = NORMAL;"
        "PRAGMA journal_size_limit = 4194304;"
        "PRAGMA cache_size = -65536;"
        "PRAGMA temp_store = MEMORY;";
    if (int rc = opened.Exec(settings); rc != SQLITE_OK) return Fail(rc, opened.Error(), why);
    Statement mode;
    if (mode.Prepare(opened, "PRAGMA journal_mode") == SQLITE_OK && mode.Step() == SQLITE_ROW &&
        mode.Bytes(0) != "wal")
      return Fail(SQLITE_CANTOPEN, "its file system does not allow SQLite's write-ahead log", why);
  }
  *db = std::move(opened);
  return SQLITE_OK;
}

}  // namespace ravelin::tools
