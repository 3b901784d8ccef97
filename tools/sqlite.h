// A thin owner of SQLite connections and statements, for the capture store.
//
// Db owns one connection, Statement one prepared statement on it.  Both are
// moved, never copied, and close what they own when they go.  Nothing here
// knows the store's schema: that is store_schema.h.  Errors are reported as
// SQLite's result codes with the connection's message (Db::Error), never by
// exceptions, so that the collector's writer thread can tell a full disk
// (SQLITE_FULL) from any other failure and act on it.
#ifndef RAVELIN_TOOLS_SQLITE_H
#define RAVELIN_TOOLS_SQLITE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ravelin::tools {

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens the database at `path`: read-write, created when `create`, or
  // read-only.  The connection is private to the thread that uses it (no
  // SQLite mutexes).  SQLITE_OK, or the code with the reason in *why.
  [[nodiscard]] int Open(const std::string& path, bool read_only, bool create, std::string* why);

  // Runs one or more statements without results.  SQLITE_OK or the code.
  [[nodiscard]] int Exec(const char* sql);

  // The connection's message for its last failure, with the code's name.
  std::string Error() const;

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares `sql` on `db` to be run many times.  SQLITE_OK or the code.
  [[nodiscard]] int Prepare(const Db& db, std::string_view sql);

  // Parameters count from 1, as in SQLite.  Text and blobs are not copied:
  // their bytes must stay as they are until the statement is reset, cleared
  // or bound anew.
  void BindInt(int index, std::int64_t value);
  void BindNull(int index);
  void BindOptional(int index, const std::optional<std::int64_t>& value);
  void BindText(int index, std::string_view text);
  void BindBlob(int index, std::string_view bytes);

  // SQLITE_ROW for each result row, then SQLITE_DONE; any other code is a
  // failure.
  [[nodiscard]] int Step();
  // Ready to run again, parameters kept.
  void Reset();
  // Reset, and every parameter NULL.
  void Clear();

  // Columns count from 0.
  bool IsNull(int column) const;
  std::int64_t Int(int column) const;
  std::optional<std::int64_t> OptionalInt(int column) const;
  // A text or blob column's bytes, exactly; valid until the next Step.
  std::string_view Bytes(int column) const;
  std::optional<std::string> OptionalText(int column) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs `sql`, which yields one integer (a PRAGMA, a count) on `db`; nothing
// when it fails or yields no row.
std::optional<std::int64_t> QueryInt(const Db& db, std::string_view sql);

}  // namespace ravelin::tools

#endif
