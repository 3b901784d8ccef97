// The capture store's schema: what `ravelin capture` writes into its SQLite
// file and what readers (`ravelin view`, a user's `sqlite3`) find there.
//
// One table holds every row the collector keeps, records and loss rows
// alike, in the order they arrived (`entry`, its id).  The public face is
// the view `records` (documented in the README), which stays the same from
// release to release; the tables behind it are the collector's own and may
// change with the schema version (PRAGMA user_version).  The file carries
// the application id kApplicationId, so that a file that is not a store is
// never taken for one.
//
// Connection settings (WAL mode, the checkpoint and journal limits) are
// applied by OpenStore for both sides, writer and reader.
#ifndef RAVELIN_TOOLS_STORE_SCHEMA_H
#define RAVELIN_TOOLS_STORE_SCHEMA_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/sqlite.h"

namespace ravelin::tools {

// "RvLn": PRAGMA application_id of every store.
inline constexpr std::int32_t kApplicationId = 0x52764c6e;
// PRAGMA user_version: the schema this release writes and reads.
inline constexpr std::int32_t kSchemaVersion = 1;

// What a row is.  Stored as the number; the view shows the name in its
// column `loss` (NULL for a record).
enum class RowKind : int {
  kRecord = 0,
  // The channel overflowed: writers overwrote bytes that nobody had drained
  // (DeliveryFollowsLoss).  How much is unknown; the next record may be the
  // torn tail of a longer one.
  kRingOverflow = 1,
  // The collector's own queue was full: drained blocks were dropped before
  // they reached the store (lost_records, lost_bytes).
  kQueueOverflow = 2,
  // The previous collector on the store ended without closing it (killed,
  // a crash, a power cut): what it had received but not committed is lost.
  kUncleanStop = 3,
  // The disk that holds the store is full: the oldest records were removed
  // early to make room for new ones (lost_records), or, where even that
  // failed, new ones were dropped.
  kDiskFull = 4,
  // The store could not be written for another reason: the records of that
  // batch were dropped (lost_records, lost_bytes).
  kStoreError = 5,
};
inline constexpr int kLastRowKind = 5;

// "ring-overflow", "queue-overflow", "unclean-stop", "disk-full",
// "store-error"; empty for a record.
std::string_view LossName(RowKind kind);

// Opens the store at `path` with the settings both sides use: read-write
// (creating the file when `create`) or read-only.  The schema is checked
// (a read-write open of a new, empty file creates it): a file that is not a
// store, or one of a newer schema, is refused with the reason in *why.
// SQLITE_OK or the failure's code.
[[nodiscard]] int OpenStore(const std::string& path, bool read_only, bool create, Db* db,
                            std::string* why);

}  // namespace ravelin::tools

#endif
