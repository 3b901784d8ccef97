// The capture store: what the collector's writer puts in, what readers and
// the public view `records` get out, filters, following, retention, an
// unclean stop and a full disk.  In one process, through StoreWriter and
// StoreReader; the collector as a program is capture_test.
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/private_shm.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "tools/sqlite.h"
#include "tools/store_reader.h"
#include "tools/store_schema.h"
#include "tools/store_writer.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;
using namespace ravelin::tools;

// StoreRow::time_us is in microseconds, so the tests below write whole seconds as multiples of
// this: 1001 * kSecond is 1001000000, and an hour is 3600 * kSecond.
constexpr std::int64_t kSecond = 1000000;

// Reports a failed open with EXPECT and still returns the null pointer, because a function that
// returns a value cannot use ASSERT. A caller that goes on to use the writer has to check it for
// null first. The in_use answer is dropped here; the tests about locking call StoreWriter::Open
// themselves.
std::unique_ptr<StoreWriter> OpenWriter(const std::string& path, StoreLimits limits = {}) {
  std::string why;
  bool in_use = false;
  auto w = StoreWriter::Open(path, limits, &why, &in_use);
  EXPECT_NE(w, nullptr) << why;
  return w;
}

// As with OpenWriter, a failure is reported here but comes back as null, so callers assert on the
// result before they read.
std::unique_ptr<StoreReader> OpenReader(const std::string& path) {
  std::string why;
  auto r = StoreReader::Open(path, &why);
  EXPECT_NE(r, nullptr) << why;
  return r;
}

// A row as a writer of messages would produce it, with level 6 unless the test overwrites it. The
// kind is left at its default, which the tests rely on to mean an ordinary record and not a loss.
StoreRow Record(std::int64_t time_us, std::optional<std::int64_t> channel, std::string_view text) {
  StoreRow r;
  r.time_us = time_us;
  r.channel = channel;
  r.text = text;
  r.level = 6;
  return r;
}

// A loss row has no level, pid or comm, only a kind and a text. A channel of std::nullopt means
// that the loss concerns the whole store, which decides how channel filters treat it.
StoreRow Loss(std::int64_t time_us, std::optional<std::int64_t> channel, RowKind kind,
              std::string_view text) {
  StoreRow r;
  r.time_us = time_us;
  r.channel = channel;
  r.kind = kind;
  r.text = text;
  return r;
}

// Reads from the start without a limit: the first 0 is the id to read after, the second 0 stands
// for no limit. push_back returns nothing, so the comma expression supplies the true that tells
// Read to go on.
std::vector<StoredRow> All(StoreReader& reader, const StoreFilter& filter = {}) {
  std::vector<StoredRow> rows;
  std::string why;
  EXPECT_TRUE(reader.Read(
      filter, 0, 0, [&](const StoredRow& r) { return rows.push_back(r), true; }, &why))
      << why;
  return rows;
}

std::vector<std::int64_t> Ids(const std::vector<StoredRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const StoredRow& r : rows) ids.push_back(r.id);
  return ids;
}

// The integrity check of SQLite on the file: "ok" for a sound one.
std::string Integrity(const std::string& path) {
  // Gives one string for three outcomes: the reason the open failed, SQLite's error if the check
  // could not run, or the first row of the check. Comparing the result with "ok" therefore covers
  // them all, and SQLite answers with that single row only when it found no problem.
  Db db;
  std::string why;
  if (db.Open(path, true, false, &why) != SQLITE_OK) return why;
  Statement s;
  if (s.Prepare(db, "PRAGMA integrity_check") != SQLITE_OK || s.Step() != SQLITE_ROW)
    return db.Error();
  return std::string(s.Bytes(0));
}

// ===========================================================================
// What goes in comes out

TEST(Store, WriterReaderAndThePublicViewAgreeOnEveryColumn) {
  TempDir dir;
  const std::string path = dir.File("s.sqlite");
  auto w = OpenWriter(path);
  ASSERT_NE(w, nullptr);
  // The byte 0xff cannot occur in UTF-8, so the second channel shows that names are kept as bytes
  // and not converted or refused. The first name is asked for again below, to see that a known
  // name gets its old id and not a new one.
  const std::int64_t debug = *w->ChannelId("DebugOutput");
  const std::int64_t odd = *w->ChannelId("odd\xff name");
  EXPECT_EQ(*w->ChannelId("DebugOutput"), debug) << "a channel keeps its id";
  const std::string prefixed =
      "Time: 1520 Delta: 87 Pid: 4711 Tid: 4712 File: my file.cpp Line: 42 error: x";
  const std::string bytes = "bad \xff bytes\x01"s;
  // The rows go in with a single Write and cover a full record, a record with few fields, and
  // losses with and without a channel or counts. Their position in this vector gives the expected
  // id: index 0 becomes id 1, index 6 becomes id 7.
  std::vector<StoreRow> rows;
  {
    // The fields repeat by hand what the prefix of the text says. The store is given both and must
    // return both unchanged.
    StoreRow r = Record(1700000000123456, debug, prefixed);
    r.level = 3;
    r.pid = 4711;
    r.tid = 4712;
    r.comm = "worker";
    r.file = "my file.cpp";
    r.line = 42;
    r.writer_ms = 1520;
    r.writer_delta_us = 87;
    // The length of everything before "error: x", that is the size of the text less 8. The message
    // is what follows the prefix, so a length that is off by one would show in got[0].message()
    // and in the message column of the view.
    r.prefix_length = static_cast<std::int64_t>(prefixed.size() - std::string("error: x").size());
    rows.push_back(r);
  }
  {
    StoreRow r = Record(1700000000223456, odd, bytes);
    // The text holds a 0xff byte, so the row is marked as not UTF-8. The mark must come back as
    // utf8 == false from the reader and as not_utf8 == 1 from the view.
    r.utf8 = false;
    rows.push_back(r);
  }
  rows.push_back(Loss(1700000000323456, debug, RowKind::kRingOverflow, "ring"));
  {
    StoreRow r = Loss(1700000000423456, debug, RowKind::kQueueOverflow, "queue");
    r.lost_records = 5;
    r.lost_bytes = 500;
    rows.push_back(r);
  }
  {
    // Only lost_records is set here, while the queue overflow above has both counts. This checks
    // that a missing lost_bytes comes back as missing and does not turn into 0.
    StoreRow r = Loss(1700000000523456, std::nullopt, RowKind::kDiskFull, "disk");
    r.lost_records = 7;
    rows.push_back(r);
  }
  rows.push_back(Loss(1700000000623456, std::nullopt, RowKind::kUncleanStop, "unclean"));
  rows.push_back(Loss(1700000000723456, debug, RowKind::kStoreError, "error"));
  WriteOutcome out = w->Write(rows);
  // Loss rows count as stored just as records do, so the full 7 is expected.
  EXPECT_EQ(out.stored, rows.size()) << out.error;
  EXPECT_EQ(out.dropped, 0u);

  auto reader = OpenReader(path);
  ASSERT_NE(reader, nullptr);
  std::vector<StoredRow> got = All(*reader);
  ASSERT_EQ(got.size(), rows.size());
  EXPECT_EQ(reader->LastId(), got.back().id);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const StoreRow& in = rows[i];
    const StoredRow& r = got[i];
    EXPECT_EQ(r.id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(r.time_us, in.time_us);
    // Turns the id given to the writer back into the name the reader should return. An empty
    // optional compares unequal to both ids, so rows without a channel fall through to
    // std::nullopt.
    EXPECT_EQ(r.channel, in.channel == debug ? std::optional<std::string>("DebugOutput")
                         : in.channel == odd ? std::optional<std::string>("odd\xff name")
                                             : std::nullopt);
    EXPECT_EQ(r.kind, in.kind);
    EXPECT_EQ(r.level, in.level ? std::optional<int>(static_cast<int>(*in.level)) : std::nullopt);
    EXPECT_EQ(r.pid, in.pid);
    EXPECT_EQ(r.tid, in.tid);
    EXPECT_EQ(r.comm, in.comm ? std::optional<std::string>(*in.comm) : std::nullopt);
    EXPECT_EQ(r.file, in.file ? std::optional<std::string>(*in.file) : std::nullopt);
    EXPECT_EQ(r.line, in.line);
    EXPECT_EQ(r.writer_ms, in.writer_ms);
    EXPECT_EQ(r.writer_delta_us, in.writer_delta_us);
    EXPECT_EQ(r.lost_records, in.lost_records);
    EXPECT_EQ(r.lost_bytes, in.lost_bytes);
    EXPECT_EQ(r.text, in.text);
    EXPECT_EQ(r.utf8, in.utf8);
  }
  EXPECT_EQ(got[0].message(), "error: x");
  // This record was written without a prefix length, so its message is the whole text, odd bytes
  // included.
  EXPECT_EQ(got[1].message(), bytes);

  // The view, as a user of sqlite3 sees it.
  Db db;
  std::string why;
  // A second connection while writer and reader are still open, as when somebody looks at the
  // store of a running collector.
  ASSERT_EQ(db.Open(path, true, false, &why), SQLITE_OK) << why;
  // Names and order are both checked, since the query below sorts by cid, the position of a column
  // in the view. Adding, renaming or moving a column of the view means changing this list.
  const std::vector<std::string> columns = {"id",
                                            "time_us",
                                            "time",
                                            "channel",
                                            "loss",
                                            "level",
                                            "pid",
                                            "tid",
                                            "comm",
                                            "file",
                                            "line",
                                            "writer_time_ms",
                                            "writer_delta_us",
                                            "text",
                                            "message",
                                            "not_utf8",
                                            "lost_records",
                                            "lost_bytes"};
  std::vector<std::string> named;
  {
    Statement names;
    ASSERT_EQ(names.Prepare(db, "SELECT name FROM pragma_table_info('records') ORDER BY cid"),
              SQLITE_OK);
    while (names.Step() == SQLITE_ROW) named.emplace_back(names.Bytes(0));
  }
  EXPECT_EQ(named, columns);
  struct Expected {
    std::string time, channel, loss, message;
    bool text_is_blob;
    int not_utf8;
  };
  // The time column is UTC with milliseconds. For the first row, 1700000000123456 microseconds are
  // 1700000000 seconds, which is 22:13:20 on that day, and 123456 microseconds, shown as .123. An
  // empty channel or loss stands for a row that has none.
  const std::vector<Expected> view = {
      {"2023-11-14T22:13:20.123Z", "DebugOutput", "", "error: x", true, 0},
      {"2023-11-14T22:13:20.223Z", "odd\xff name", "", bytes, true, 1},
      {"2023-11-14T22:13:20.323Z", "DebugOutput", "ring-overflow", "ring", true, 0},
      {"2023-11-14T22:13:20.423Z", "DebugOutput", "queue-overflow", "queue", true, 0},
      {"2023-11-14T22:13:20.523Z", "", "disk-full", "disk", true, 0},
      {"2023-11-14T22:13:20.623Z", "", "unclean-stop", "unclean", true, 0},
      {"2023-11-14T22:13:20.723Z", "DebugOutput", "store-error", "error", true, 0},
  };
  Statement v;
  ASSERT_EQ(
      v.Prepare(
          db,
          "SELECT time, channel, loss, message, typeof(text), not_utf8 FROM records ORDER BY id"),
      SQLITE_OK);
  for (const Expected& e : view) {
    SCOPED_TRACE(e.time);
    ASSERT_EQ(v.Step(), SQLITE_ROW);
    EXPECT_EQ(v.Bytes(0), e.time);
    EXPECT_EQ(v.Bytes(1), e.channel);
    EXPECT_EQ(v.Bytes(2), e.loss);
    EXPECT_EQ(v.Bytes(3), e.message);
    // The text must be a blob in all rows, also where it is plain ASCII, so that a query meets one
    // type and not a mixture that depends on the content.
    EXPECT_EQ(v.Bytes(4), "blob");
    EXPECT_EQ(v.Int(5), e.not_utf8);
  }
  // SQLITE_DONE shows that the view has no rows beyond the seven expected.
  EXPECT_EQ(v.Step(), SQLITE_DONE);
}

// ===========================================================================
// Filters

TEST(Store, FiltersHoldForRecordsAndLossRowsKeepToChannelAndTime) {
  TempDir dir;
  const std::string path = dir.File("s.sqlite");
  auto w = OpenWriter(path);
  ASSERT_NE(w, nullptr);
  const std::int64_t a = *w->ChannelId("A"), b = *w->ChannelId("B");
  // Takes the time in seconds to keep the table below readable. Channel, level, pid, comm and text
  // vary from row to row, so that each condition picks a different set of ids.
  auto record = [&](std::int64_t seconds, std::int64_t channel, int level, std::int64_t pid,
                    std::string_view comm, std::string_view text) {
    StoreRow r = Record(seconds * kSecond, channel, text);
    r.level = level;
    r.pid = pid;
    r.comm = comm;
    return r;
  };
  // One Write per row, so that the rows fall into several spans, one of
  // them after the clock went back (id 5).
  const std::vector<StoreRow> rows = {
      record(1000, a, 3, 10, "alpha", "apple"),                          // 1
      record(1001, b, 6, 11, "beta", "banana"),                          // 2
      Loss(1002 * kSecond, a, RowKind::kRingOverflow, "ring"),           // 3
      Loss(1003 * kSecond, std::nullopt, RowKind::kUncleanStop, "all"),  // 4
      record(999, a, 7, 10, "alpha", "cherry"),                          // 5
      record(1005, b, 4, 12, "gamma", "apple pie"),                      // 6
  };
  for (const StoreRow& r : rows) ASSERT_EQ(w->Write({&r, 1}).stored, 1u);
  auto reader = OpenReader(path);
  ASSERT_NE(reader, nullptr);
  // Finds the word anywhere in the text, so "apple" (id 1) and "apple pie" (id 6) match, while
  // "banana" and "cherry" do not.
  auto apple = [](std::string_view t) { return t.find("apple") != std::string_view::npos; };
  struct Case {
    CaseAt at;
    std::function<void(StoreFilter*)> set;
    std::vector<std::int64_t> ids;
  };
  // The expected ids follow from the numbered rows above. Channel A alone gives 1, 3 and 5, and 4
  // joins them because it has no channel. A max_level of 4 includes 4 itself: levels 3 (id 1) and
  // 4 (id 6) pass, 6 and 7 do not, and the loss rows 3 and 4 are let through.
  const std::vector<Case> cases = {
      {CASE_AT, [](StoreFilter*) {}, {1, 2, 3, 4, 5, 6}},
      // A loss row of the whole store passes any channel condition.
      {CASE_AT, [](StoreFilter* f) { f->channels = {"A"}; }, {1, 3, 4, 5}},
      {CASE_AT, [](StoreFilter* f) { f->channels = {"never seen"}; }, {4}},
      {CASE_AT,
       [](StoreFilter* f) {
         f->channels = {"A", "B"};
       },
       {1, 2, 3, 4, 5, 6}},
      // Time received: [since, until), the row after the clock went back
      // where its time puts it.
      {CASE_AT, [](StoreFilter* f) { f->since_us = 1001 * kSecond; }, {2, 3, 4, 6}},
      {CASE_AT, [](StoreFilter* f) { f->until_us = 1001 * kSecond; }, {1, 5}},
      {CASE_AT,
       [](StoreFilter* f) { f->since_us = 1000 * kSecond, f->until_us = 1002 * kSecond; },
       {1, 2}},
      {CASE_AT,
       [](StoreFilter* f) { f->since_us = 999 * kSecond, f->until_us = 1000 * kSecond; },
       {5}},
      {CASE_AT, [](StoreFilter* f) { f->since_us = 2000 * kSecond; }, {}},
      // Record conditions: loss rows pass them.
      {CASE_AT, [](StoreFilter* f) { f->max_level = 4; }, {1, 3, 4, 6}},
      {CASE_AT, [](StoreFilter* f) { f->pids = {10}; }, {1, 3, 4, 5}},
      {CASE_AT,
       [](StoreFilter* f) {
         f->comms = {"beta", "gamma"};
       },
       {2, 3, 4, 6}},
      // A name is the whole name, byte for byte (comm_match.h).
      {CASE_AT,
       [](StoreFilter* f) {
         // One name is a mere beginning, one differs in case and one has a space too many. None of
         // them equals a stored comm, so only the loss rows remain.
         f->comms = {"bet", "Beta", "gamma "};
       },
       {3, 4}},
      {CASE_AT, [&](StoreFilter* f) { f->match = apple; }, {1, 3, 4, 6}},
      {CASE_AT, [](StoreFilter* f) { f->losses = false; }, {1, 2, 5, 6}},
      {CASE_AT, [&](StoreFilter* f) { f->losses = false, f->match = apple; }, {1, 6}},
      {CASE_AT, [](StoreFilter* f) { f->channels = {"B"}, f->max_level = 5; }, {4, 6}},
      {CASE_AT,
       [](StoreFilter* f) { f->channels = {"A"}, f->since_us = 1001 * kSecond, f->pids = {10}; },
       {3, 4}},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    // A new filter for each case, so that no condition of an earlier case stays set. The reader is
    // shared, which also shows that one Read leaves nothing behind for the next.
    StoreFilter f;
    c.set(&f);
    EXPECT_EQ(Ids(All(*reader, f)), c.ids);
  }

  // From an id on, and at most so many; the last N of those that pass,
  // oldest first.
  std::string why;
  // The id in `after` is itself left out, and a limit of 0 means no limit: read({}, 3, 0) gives 4,
  // 5 and 6. That is what lets a follower pass the last id it has seen.
  auto read = [&](const StoreFilter& f, std::int64_t after, std::size_t limit) {
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(reader->Read(
        f, after, limit, [&](const StoredRow& r) { return ids.push_back(r.id), true; }, &why));
    return ids;
  };
  auto last = [&](const StoreFilter& f, std::size_t n) {
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(reader->ReadLast(
        f, n, [&](const StoredRow& r) { return ids.push_back(r.id), true; }, &why));
    return ids;
  };
  StoreFilter records;
  records.losses = false;
  StoreFilter apples;
  apples.match = apple;
  StoreFilter only_a;
  only_a.channels = {"A"};
  EXPECT_EQ(read({}, 3, 0), (std::vector<std::int64_t>{4, 5, 6}));
  EXPECT_EQ(read({}, 0, 2), (std::vector<std::int64_t>{1, 2}));
  // The limit counts rows that pass the filter, not rows looked at. Without losses the rows are 1,
  // 2, 5 and 6, so the last two are 5 and 6. For channel A they are 1, 3, 4 and 5, so the last two
  // are 4 and 5. In both cases the older one comes first.
  EXPECT_EQ(last(records, 2), (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(last(apples, 1), (std::vector<std::int64_t>{6}));
  EXPECT_EQ(last(only_a, 2), (std::vector<std::int64_t>{4, 5}));
  // Asking for more rows than there are is no error and gives what is there.
  EXPECT_EQ(last({}, 100), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  // A callback that says stop is not called again.
  int calls = 0;
  // The callback returns true at its first call and false at its second, though six rows would
  // pass. Read still returns true, because being stopped by the callback is not a failure.
  EXPECT_TRUE(reader->Read(
      {}, 0, 0, [&](const StoredRow&) { return ++calls < 2; }, &why));
  EXPECT_EQ(calls, 2);
}

// ===========================================================================
// Following

TEST(Store, AReaderIsWokenByCommitsAndReadsOnFromItsLastId) {
  Watchdog dog(60s);
  TempDir dir;
  const std::string path = dir.File("s.sqlite");
  auto w = OpenWriter(path);
  ASSERT_NE(w, nullptr);
  const std::int64_t ch = *w->ChannelId("C");
  const StoreRow first = Record(RealtimeMicros(), ch, "one");
  ASSERT_EQ(w->Write({&first, 1}).stored, 1u);
  auto reader = OpenReader(path);
  ASSERT_NE(reader, nullptr);
  // The order of these calls matters: Changed uses up the news it reports. The first call is true
  // for the row already there, the second is false, and a wait of 0 milliseconds then finds
  // nothing new either.
  EXPECT_TRUE(reader->Changed()) << "the first call tells of what is there";
  EXPECT_FALSE(reader->Changed());
  EXPECT_FALSE(reader->WaitForChange(0));
  // Taken before the second write, so it marks the boundary between what was there and what the
  // commit adds.
  const std::int64_t seen = reader->LastId();
  ASSERT_GE(reader->wake_fd(), 0);

  const StoreRow second = Record(RealtimeMicros(), ch, "two");
  ASSERT_EQ(w->Write({&second, 1}).stored, 1u);
  // poll only looks at the descriptor and does not use up the wake, so WaitForChange afterwards
  // must still report the same commit. The 20 seconds are an upper bound for a slow machine; the
  // test goes on as soon as the descriptor is readable.
  struct pollfd p = {reader->wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the wake descriptor did not become readable";
  EXPECT_TRUE(reader->WaitForChange(20000));
  std::vector<std::string> texts;
  std::string why;
  ASSERT_TRUE(reader->Read(
      {}, seen, 0, [&](const StoredRow& r) { return texts.push_back(r.text), true; }, &why));
  EXPECT_EQ(texts, std::vector<std::string>{"two"});
  // WaitForChange has used up the change just as Changed would have, and reading rows does not
  // count as a new one.
  EXPECT_FALSE(reader->Changed());
}

// ===========================================================================
// Opening

TEST(Store, OpenRefusesWhatIsNotAStore) {
  TempDir dir;
  // `make` puts something at the path, or leaves it absent, and returns whether that worked. The
  // two strings are looked for inside the error message, so they need not be the whole of it.
  struct Case {
    CaseAt at;
    std::function<bool(const std::string& path)> make;
    std::string reader_says, writer_says;  // empty: opens
  };
  // Returns a function that holds its own copy of the text, since the argument is gone by the time
  // the case runs. `sql` below can keep a bare pointer because it is given string literals, which
  // live as long as the program.
  auto write_file = [](const std::string& text) {
    return [text](const std::string& path) {
      FILE* f = std::fopen(path.c_str(), "w");
      if (f == nullptr) return false;
      std::fwrite(text.data(), 1, text.size(), f);
      return std::fclose(f) == 0;
    };
  };
  auto sql = [](const char* statements) {
    return [statements](const std::string& path) {
      Db db;
      std::string why;
      return db.Open(path, false, true, &why) == SQLITE_OK && db.Exec(statements) == SQLITE_OK;
    };
  };
  // The first two cases differ between the two sides: a writer makes a store out of a missing or
  // an empty file, while a reader refuses both and says which of them it met. In the other cases
  // both sides refuse.
  const std::vector<Case> cases = {
      {CASE_AT, [](const std::string&) { return true; }, "there is no store at", ""},
      {CASE_AT, write_file(""), "it is empty: no collector has written to it yet", ""},
      {CASE_AT, write_file(std::string(8192, 'x')), "it cannot be read as an SQLite database",
       "it cannot be read as an SQLite database"},
      {CASE_AT, sql("CREATE TABLE mine(x)"),
       "it is an SQLite database, but not a store of ravelin capture",
       "it is an SQLite database, but not a store of ravelin capture"},
      {CASE_AT,
       [&](const std::string& path) {
         // The temporary writer lives until the whole expression ends, so the version is changed
         // while the writer is still open. It is destroyed when the function returns, and its lock
         // with it, so the opens below fail because of the version and not because the store is in
         // use.
         return OpenWriter(path) != nullptr && sql("PRAGMA user_version = 99")(path);
       },
       "it was written by a newer ravelin (schema 99, this one reads 1)",
       "it was written by a newer ravelin (schema 99, this one reads 1)"},
      {CASE_AT, [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; },
       "cannot read the store", "cannot open the store"},
  };
  int n = 0;
  for (const Case& c : cases) {
    CASE_TRACE(c);
    // A path of its own for each case, so that what one case left behind cannot affect the next.
    const std::string path = dir.File("case" + std::to_string(n++));
    ASSERT_TRUE(c.make(path));
    std::string why;
    // The reader has to come before the writer. Where the file is missing or empty, the writer
    // creates a store there, and a reader opened after it would have nothing to refuse.
    auto reader = StoreReader::Open(path, &why);
    if (c.reader_says.empty()) {
      EXPECT_NE(reader, nullptr) << why;
    } else {
      EXPECT_EQ(reader, nullptr);
      EXPECT_NE(why.find(c.reader_says), std::string::npos) << why;
    }
    // Starts as true so that the check below proves that Open sets it to false. The message is
    // cleared as well, since the reader's text would otherwise satisfy the search for the
    // writer's.
    bool in_use = true;
    why.clear();
    auto writer = StoreWriter::Open(path, {}, &why, &in_use);
    EXPECT_FALSE(in_use);
    if (c.writer_says.empty()) {
      EXPECT_NE(writer, nullptr) << why;
    } else {
      EXPECT_EQ(writer, nullptr);
      EXPECT_NE(why.find(c.writer_says), std::string::npos) << why;
    }
  }
}

// The second open comes from the same process, so a lock that only keeps other processes out would
// not be enough. That is also why the pid expected in the message is this process's own.
TEST(Store, OneWriterAtATimeAndItsFileIsTheUsersAlone) {
  TempDir dir;
  const std::string path = dir.File("s.sqlite");
  auto first = OpenWriter(path);
  ASSERT_NE(first, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string why;
  bool in_use = false;
  EXPECT_EQ(StoreWriter::Open(path, {}, &why, &in_use), nullptr);
  EXPECT_TRUE(in_use);
  EXPECT_NE(why.find("is in use by another collector (pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << why;
  // The writer is destroyed without a call of Close, and that alone must free the path for the
  // next one.
  first.reset();
  EXPECT_NE(OpenWriter(path), nullptr) << "the lock goes with the writer";
}

TEST(Store, AWriterThatDidNotCloseIsToldOfAtTheNextOpen) {
  Watchdog dog(60s);
  TempDir dir;
  const std::string path = dir.File("s.sqlite");
  // A collector that ends without Close, as one killed would.
  const pid_t crashed = Spawn([&] {
    // The writer must not be closed or destroyed in this child. The function therefore ends in
    // _exit, which runs no destructors, instead of returning 0. The values 1 and 2 tell a failed
    // open from a failed write.
    auto w = OpenWriter(path);
    if (!w) return 1;
    const std::int64_t ch = *w->ChannelId("C");
    w->SetHeld(ch, true);
    const StoreRow r = Record(RealtimeMicros(), ch, "kept");
    if (w->Write({&r, 1}).stored != 1) return 2;
    ::_exit(0);
  });
  // The child has to be gone before the store is opened again, because its lock lasts as long as
  // its process.
  ASSERT_EQ(WaitChild(crashed), 0);
  {
    // This has to be looked at before the next writer opens, since that open replaces the mark.
    // Until then a reader still sees the dead collector's pid and the channel it held.
    auto reader = OpenReader(path);
    ASSERT_NE(reader, nullptr);
    std::optional<CollectorMark> mark = reader->Collector();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->pid, crashed);
    EXPECT_EQ(mark->held, std::vector<std::string>{"C"});
  }
  auto w = OpenWriter(path);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->unclean_predecessor(), std::optional<pid_t>(crashed));
  auto reader = OpenReader(path);
  ASSERT_NE(reader, nullptr);
  std::vector<StoredRow> rows = All(*reader);
  // This writer has written nothing itself, so the second row comes from the open: it found the
  // mark of the dead process and recorded the unclean stop behind the last row kept.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "kept");
  EXPECT_EQ(rows[1].kind, RowKind::kUncleanStop);
  EXPECT_FALSE(rows[1].channel) << "it concerns every channel of the store";
  EXPECT_NE(rows[1].text.find("the collector (pid " + std::to_string(crashed)), std::string::npos)
      << rows[1].text;
  std::optional<CollectorMark> mark = reader->Collector();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->pid, ::getpid());
  EXPECT_TRUE(mark->held.empty()) << "nobody holds the channel the crashed collector held";

  std::string why;
  // Close is what makes the stop a clean one. The reader opened before it sees the mark disappear,
  // and the next open finds no predecessor to tell of, so the count stays at two rows.
  ASSERT_TRUE(w->Close(&why)) << why;
  w.reset();
  EXPECT_FALSE(reader->Collector()) << "a clean stop leaves no mark";
  auto again = OpenWriter(path);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->unclean_predecessor());
  EXPECT_EQ(All(*reader).size(), 2u) << "no second loss row after a clean stop";
}

// ===========================================================================
// Retention

// Rows numbered 0.. of `size` bytes each, `per_batch` to a Write.
struct Numbered {
  std::vector<std::string> texts;
  void Make(std::size_t first, std::size_t count, std::size_t size) {
    texts.clear();
    for (std::size_t i = first; i < first + count; ++i) {
      char head[32];
      // The head is 12 characters: the n, ten digits with leading zeros, and a space. Make then
      // fills up to `size` with x, so 200 gives 188 of them. A size below 12 would cut into the
      // number that NumberOf reads.
      std::snprintf(head, sizeof head, "n%010zu ", i);
      std::string t = head;
      t.resize(size, 'x');
      texts.push_back(t);
    }
  }
};

// Undoes the head written by Make: "n0000000042 xxx" gives the ten digits after the n, read as
// decimal in spite of the leading zeros, so 42.
std::size_t NumberOf(const std::string& text) { return std::stoul(text.substr(1, 10)); }

TEST(Store, RetentionBySizeKeepsTheNewestWithinTheLimit) {
  TempDir dir;
  const std::string path = dir.File("s.sqlite");
  StoreLimits limits;
  limits.max_bytes = 1u << 20;
  auto w = OpenWriter(path, limits);
  ASSERT_NE(w, nullptr);
  const std::int64_t ch = *w->ChannelId("C");
  Numbered batch;
  constexpr std::size_t kBatch = 1000, kBatches = 40;
  std::uint64_t largest = 0;
  for (std::size_t k = 0; k < kBatches; ++k) {
    // Numbering goes on across batches: batch 3 holds 3000 to 3999. The checks below need this to
    // tell a gap from the border between two batches.
    batch.Make(k * kBatch, kBatch, 200);
    std::vector<StoreRow> rows;
    for (const std::string& t : batch.texts) rows.push_back(Record(RealtimeMicros(), ch, t));
    WriteOutcome out = w->Write(rows);
    ASSERT_EQ(out.stored, kBatch) << out.error;
    EXPECT_EQ(out.removed_early, 0u) << "removed by the size limit, not for a full disk";
    // The size is taken after each Write and the largest is kept, so growth past the limit is
    // noticed even if a later trim brings the file back down.
    largest = std::max(largest, w->FileBytes());
  }
  // About a tenth of the rows written fit; the file never grew beyond the
  // limit by more than a few pages.
  EXPECT_LE(largest, limits.max_bytes + 64 * 1024);
  auto reader = OpenReader(path);
  ASSERT_NE(reader, nullptr);
  std::vector<StoredRow> rows = All(*reader);
  ASSERT_FALSE(rows.empty());
  // The lower bound catches trimming that goes too far. More than 2000 rows of 200 bytes are about
  // 400 kB of text, well inside the limit of 1 MiB.
  EXPECT_GT(rows.size(), kBatch * 2);
  EXPECT_EQ(NumberOf(rows.back().text), kBatch * kBatches - 1) << "the newest is kept";
  // With the newest row known to be 39999 and each number one above that before it, the rows left
  // are exactly the end of what was written.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_FALSE(rows[i].is_loss()) << "a size limit is no loss";
    ASSERT_EQ(NumberOf(rows[i].text), NumberOf(rows[i - 1].text) + 1)
        << "the oldest go first, none in between";
  }

  // A smaller limit shrinks the file as it goes.
  std::string why;
  // The old writer has to be gone before the path is opened again, since a store takes only one
  // writer at a time.
  ASSERT_TRUE(w->Close(&why)) << why;
  w.reset();
  limits.max_bytes = 512u << 10;
  w = OpenWriter(path, limits);
  ASSERT_NE(w, nullptr);
  // Ten more batches are 2000000 bytes of text, almost four times the new limit of 524288. The
  // file has to give up old rows while new ones arrive, and its size is checked once they are all
  // in.
  for (std::size_t k = kBatches; k < kBatches + 10; ++k) {
    batch.Make(k * kBatch, kBatch, 200);
    std::vector<StoreRow> rows_in;
    for (const std::string& t : batch.texts) rows_in.push_back(Record(RealtimeMicros(), ch, t));
    ASSERT_EQ(w->Write(rows_in).stored, kBatch);
  }
  EXPECT_LE(w->FileBytes(), limits.max_bytes + 64 * 1024);
}

// An old row written between two new ones shows that age is judged by each row's own time.
// Removing only from the lowest id up to the first new row would leave "old 3" behind.
TEST(Store, RetentionByAgeGoesByTheTimeReceivedAsItGoes) {
  Watchdog dog(60s);
  TempDir dir;
  const std::string path = dir.File("s.sqlite");
  StoreLimits limits;
  limits.max_age = std::chrono::hours(1);
  auto w = OpenWriter(path, limits);
  ASSERT_NE(w, nullptr);
  const std::int64_t ch = *w->ChannelId("C");
  const std::int64_t now = RealtimeMicros(), hour = 3600 * kSecond;
  // Old rows first, then new ones, then an old one after them (the clock
  // was set back), then new again.
  const std::vector<std::pair<std::int64_t, std::string>> rows = {
      {now - 3 * hour, "old 1"},
      {now - 3 * hour, "old 2"},
      {now, "new 1"},
      {now - 2 * hour, "old 3"},
      {now, "new 2"},
  };
  // A Write per row keeps old and new times apart instead of mixing them in one batch. A row
  // already past the age limit still counts as stored, since removing it is a later step.
  for (const auto& [time, text] : rows) {
    const StoreRow r = Record(time, ch, text);
    ASSERT_EQ(w->Write({&r, 1}).stored, 1u);
  }
  auto reader = OpenReader(path);
  ASSERT_NE(reader, nullptr);
  auto texts = [&] {
    std::vector<std::string> t;
    for (const StoredRow& r : All(*reader)) t.push_back(r.text);
    return t;
  };
  // Trimming runs inside the writes, at most once a second.
  EXPECT_TRUE(WaitUntil(
      [&] {
        (void)w->Write({});
        // The empty Write adds no row and only gives the trimming a chance to run. The wait
        // repeats it because a single call may fall within the second in which no new trim is
        // made.
        return texts() == std::vector<std::string>{"new 1", "new 2"};
      },
      30s));
  // Checks the same again so that a timeout shows which rows were left, where WaitUntil only says
  // that it failed.
  EXPECT_EQ(texts(), (std::vector<std::string>{"new 1", "new 2"}));
  StoreFilter old;
  // The bound itself is excluded, so this asks for rows received more than an hour before `now`.
  // None may turn up by way of the time filter either.
  old.until_us = now - hour;
  EXPECT_TRUE(All(*reader, old).empty());
}

// ===========================================================================
// A full disk

TEST(Store, AFullDiskKeepsTheNewestAndCountsEveryRecordItCouldNotKeep) {
  Watchdog dog(200s);
  // The private /dev/shm is the store's whole file system: 24 MiB.
  EXPECT_IN_OWN_SHM(24 * 1024, 180s, [&] {
    Report report;
    const std::string path = "/dev/shm/s.sqlite";
    std::string why;
    bool in_use = false;
    auto w = StoreWriter::Open(path, {}, &why, &in_use);
    CASE_CHECK(w != nullptr);
    if (!w) return report + why + "\n";
    const std::int64_t ch = *w->ChannelId("C");
    Numbered batch;
    // The text is 500 * 600 * 300 = 90000000 bytes against a file system of 25165824, so the disk
    // fills up long before the last batch.
    constexpr std::size_t kBatch = 500, kBatches = 600;  // 90 MB of text in all
    bool was_full = false;
    std::uint64_t stored = 0;
    std::string trace;
    for (std::size_t k = 0; k < kBatches; ++k) {
      batch.Make(k * kBatch, kBatch, 300);
      std::vector<StoreRow> rows;
      for (const std::string& t : batch.texts) rows.push_back(Record(RealtimeMicros(), ch, t));
      WriteOutcome out = w->Write(rows);
      // Must hold for each batch, also for one that meets the full disk: a row is either stored or
      // counted as dropped.
      CASE_CHECK(out.stored + out.dropped == kBatch);
      // This counts rows at the time they were written. Some of them can be removed later to make
      // room, so the sum is only compared with 0 and not with what is read back.
      stored += out.stored;
      // The trace collects failed writes and later the loss rows, and is added to the report only
      // if the totals do not match.
      if (!out.error.empty()) trace += "write failed: " + out.error + "\n";
      was_full = was_full || out.disk_full;
    }
    CASE_CHECK(was_full);
    CASE_CHECK(stored > 0);
    // Close has to succeed on a disk that has been full, and the file is checked only after the
    // writer is gone.
    CASE_CHECK(w->Close(&why));
    w.reset();
    CASE_CHECK(Integrity(path) == "ok");
    auto reader = StoreReader::Open(path, &why);
    CASE_CHECK(reader != nullptr);
    if (!reader) return report + why + "\n";
    std::uint64_t records = 0, lost = 0;
    std::size_t last = 0;
    bool ordered = true, told = false;
    (void)reader->Read(
        {}, 0, 0,
        [&](const StoredRow& r) {
          if (r.is_loss()) {
            trace += std::to_string(r.id) + " " + r.text + "\n";
            lost += static_cast<std::uint64_t>(r.lost_records.value_or(0));
            told = told || r.kind == RowKind::kDiskFull;
            return true;
          }
          const std::size_t n = NumberOf(r.text);
          // Numbers must rise but may skip, unlike in the test of the size limit, because rows
          // lost to the full disk can leave gaps. The first record has nothing before it to be
          // compared with.
          ordered = ordered && (records == 0 || n > last);
          last = n;
          ++records;
          return true;
        },
        &why);
    CASE_CHECK(ordered);
    CASE_CHECK(told);
    // The very last row, 299999, must be there: a full disk costs old rows, not the newest.
    CASE_CHECK(last == kBatch * kBatches - 1);
    // Every record written is in the store or counted by a loss row.
    CASE_CHECK(records + lost == kBatch * kBatches);
    // The total is 300000. If 60000 records were left, the loss rows would have to add up to
    // 240000. On a mismatch both sums and the trace go into the report, to show where rows went
    // uncounted.
    if (records + lost != kBatch * kBatches)
      report += "stored " + std::to_string(records) + ", told lost " + std::to_string(lost) + "\n" +
                trace;
    struct statvfs fs;
    // Some space must be left at the end, so the store has not filled its file system to the last
    // block.
    CASE_CHECK(::statvfs("/dev/shm", &fs) == 0 && fs.f_bavail > 0);
    return report;
  });
}

}  // namespace
