/*
 * Wraps SQLite's C handles in two move-only owners and turns column values into C++ ones. Db::Open
 * takes hold of a connection and Statement::Prepare compiles SQL on it; then come binding, Step
 * and the column readers, with Reset or Clear before the next run. Bytes returns a view into
 * SQLite's memory, while OptionalText copies. QueryInt walks that whole path once for a single
 * number.
 */
#include "tools/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace ravelin::tools {

Db::~Db() {
  // The _v2 close tolerates statements that still exist: SQLite frees the connection once the last
  // of them is finalized, so a Db may go before its Statements.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

int Db::Open(const std::string& path, bool read_only, bool create, std::string* why) {
  // SQLite counts its memory under a global lock by default, on every
  // allocation; nothing here reads that count.  Set before SQLite's first
  // use, once per process.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  flags |= read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite takes CREATE only together with READWRITE, so a read-only open ignores `create`.
  if (create && !read_only) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite can hand back a handle even when opening fails, so it is closed here, after its
    // message was copied into *why.
    sqlite3_close_v2(db);
    return rc;
  }
  // The old connection goes only once the new one is open; a failed Open leaves it in place.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = db;
  // With extended codes off, results are primary codes, which callers can compare directly with
  // SQLITE_FULL.
  sqlite3_extended_result_codes(db_, 0);
  return SQLITE_OK;
}

int Db::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

std::string Db::Error() const {
  if (db_ == nullptr) return "no database";
  return std::string(sqlite3_errmsg(db_)) + " (" + sqlite3_errstr(sqlite3_errcode(db_)) + ")";
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

int Statement::Prepare(const Db& db, std::string_view sql) {
  // Finalizing null does nothing, so first and repeated calls take the same path.
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                            SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
}

void Statement::BindInt(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

void Statement::BindOptional(int index, const std::optional<std::int64_t>& value) {
  if (value)
    BindInt(index, *value);
  else
    BindNull(index);
}

void Statement::BindText(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Statement::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob is still a blob, not NULL: SQLite takes a null
  // pointer for NULL.
  static const char kEmpty = 0;
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                      SQLITE_STATIC);
}

int Statement::Step() { return sqlite3_step(stmt_); }

void Statement::Reset() { sqlite3_reset(stmt_); }

void Statement::Clear() {
  // The reset comes first because SQLite refuses to bind on a statement in mid-run; it leaves the
  // parameters bound, hence the second call.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<std::int64_t> Statement::OptionalInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

std::string_view Statement::Bytes(int column) const {
  // The blob form: text is handed over as stored, with no conversion.
  const void* p = sqlite3_column_blob(stmt_, column);
  // Asked after the blob call, so that the length is that of the form just fetched. NULL and a
  // zero-length value both end as an empty view; IsNull tells them apart.
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::OptionalText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return std::string(Bytes(column));
}

std::optional<std::int64_t> QueryInt(const Db& db, std::string_view sql) {
  Statement s;
  // An aggregate such as max() over an empty table still yields a row, holding NULL; without the
  // IsNull test it would read as 0.
  if (s.Prepare(db, sql) != SQLITE_OK || s.Step() != SQLITE_ROW || s.IsNull(0)) return std::nullopt;
  return s.Int(0);
}

}  // namespace ravelin::tools
