// The collector (ravelin capture) as a real program, with real writer
// processes: what a program that has ended left in the store, the default
// store, kill -9 and the start after it, retention, a full disk, --all, and
// a store that cannot be used.  Every store is in a temporary folder (and
// the default one under a temporary XDG_STATE_HOME or HOME); the binary
// runs on a private /dev/shm, so DebugOutput is the tests' own.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "support/case_at.h"
#include "support/cli_runner.h"
#include "support/gate.h"
#include "support/private_shm.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "tools/channel_watch.h"
#include "tools/sqlite.h"
#include "tools/store_reader.h"
#include "tools/store_writer.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;
using ravelin::tools::Db;
using ravelin::tools::RowKind;
using ravelin::tools::Statement;
using ravelin::tools::StoredRow;
using ravelin::tools::StoreFilter;
using ravelin::tools::StoreReader;

using Rows = std::vector<StoredRow>;

// Every row in the store's order, loss rows included. The callback's comma expression drops
// push_back's void result and returns true for each row.
Rows ReadAll(StoreReader& reader) {
  Rows rows;
  std::string why;
  EXPECT_TRUE(reader.Read(
      {}, 0, 0, [&](const StoredRow& r) { return rows.push_back(r), true; }, &why))
      << why;
  return rows;
}

// Until the store at `path` holds rows for which `done` holds; the store
// is read again at each commit.
bool WaitForStore(const std::string& path, const std::function<bool(const Rows&)>& done,
                  std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The collector may not have made the store yet, so a failed open is tried again after 10 ms;
  // once open, the same reader serves all later rounds.
  std::unique_ptr<StoreReader> reader;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string why;
    if (!reader) reader = StoreReader::Open(path, &why);
    if (!reader) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // `done` runs on every read, so a callback that copies the rows out leaves its caller with the
    // very rows that satisfied it.
    if (done(ReadAll(*reader))) return true;
    reader->WaitForChange(200);
  }
  return false;
}

// Until the newest record of the store is `text`.
bool WaitForLast(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Fetches a single row per round where WaitForStore reads the whole store, which counts in the
  // tests that send tens of thousands of records.
  std::unique_ptr<StoreReader> reader;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string why;
    if (!reader) reader = StoreReader::Open(path, &why);
    if (!reader) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    StoreFilter records;
    // A loss row written after the awaited record would otherwise be the newest row and hide it.
    records.losses = false;
    std::string last;
    (void)reader->ReadLast(
        records, 1, [&](const StoredRow& r) { return last = r.text, true; }, &why);
    if (last == text) return true;
    reader->WaitForChange(200);
  }
  return false;
}

// Loss rows are left out by default, so that the texts can be compared with what was sent; pass
// false to keep them.
std::vector<std::string> Texts(const Rows& rows, bool records_only = true) {
  std::vector<std::string> texts;
  for (const StoredRow& r : rows)
    if (!records_only || !r.is_loss()) texts.push_back(r.text);
  return texts;
}

std::size_t CountKind(const Rows& rows, RowKind kind) {
  std::size_t n = 0;
  for (const StoredRow& r : rows) n += r.kind == kind ? 1 : 0;
  return n;
}

// SQLite answers a sound database with the single row "ok". A failure gives its error text
// instead, so comparing the result with "ok" also shows what went wrong.
std::string Integrity(const std::string& path) {
  Db db;
  std::string why;
  if (db.Open(path, true, false, &why) != SQLITE_OK) return why;
  Statement s;
  if (s.Prepare(db, "PRAGMA integrity_check") != SQLITE_OK || s.Step() != SQLITE_ROW)
    return db.Error();
  return std::string(s.Bytes(0));
}

// A collector; the test waits for it to hold `attached` (when given).
std::unique_ptr<Tool> StartCapture(const std::vector<std::string>& args,
                                   const std::string& attached,
                                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {"capture"};
  all.insert(all.end(), args.begin(), args.end());
  auto tool = std::make_unique<Tool>(all, env);
  // An empty name skips the wait, for a start with --all that has no one channel to wait for.
  if (!attached.empty()) {
    EXPECT_TRUE(WaitAttached(attached)) << "the collector did not take " << attached;
  }
  return tool;
}

// Sends the signal, waits for the end and empties `tool`, so the same variable can take the next
// collector. The pid is gone with it: a test that needs it later has to save it first. A collector
// that dies of the signal reports 128 + its number.
Result Stop(std::unique_ptr<Tool>& tool, int signal = SIGTERM) {
  ::kill(tool->pid(), signal);
  Result r = tool->Finish();
  tool.reset();
  return r;
}

// "n<number, 10 digits> " padded with x to `size` bytes.
std::string Numbered(std::size_t n, std::size_t size) {
  // The head takes 12 bytes, so Numbered(7, 20) is "n0000000007 " and eight x. A size below 12
  // leaves the head whole, which keeps the number readable for NumberOf.
  char head[32];
  std::snprintf(head, sizeof head, "n%010zu ", n);
  std::string t = head;
  if (t.size() < size) t.resize(size, 'x');
  return t;
}

// Reads back the ten digits after the "n", for example 7 from "n0000000007 xxx". stoul throws on a
// text without a number there, so loss rows have to be sorted out before the call.
std::size_t NumberOf(const std::string& text) { return std::stoul(text.substr(1, 10)); }

// The lines of `count` numbered records, for one `ravelin send`.
std::string NumberedLines(std::size_t first, std::size_t count, std::size_t size) {
  // The newline comes on top of `size`: 100 records of 40 bytes make 4100 bytes of input.
  std::string lines;
  for (std::size_t i = first; i < first + count; ++i) lines += Numbered(i, size) + "\n";
  return lines;
}

// The mask drops the file type and keeps the permission bits. A path that cannot be looked up
// gives 0, which matches neither 0600 nor 0700, so a missing file fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ===========================================================================
// What stays of a program that has ended

TEST(Capture, AProgramThatEndedBeforeAnyViewerLeftItsLinesInTheStore) {
  // The test uses the shared name DebugOutput, where writers and listeners from outside the tests
  // would otherwise mix in.
  if (!OnPrivateShm()) GTEST_SKIP() << "no private /dev/shm: " << PrivateShmFailure();
  Watchdog dog(120s);
  TempDir dir;
  const std::string store = dir.File("s.sqlite");
  // Taken before the first record is written, as the lower bound for every stored time.
  const std::int64_t before = ravelin::tools::RealtimeMicros();
  auto capture = StartCapture({"--store", store}, "DebugOutput");
  // A program that prints and ends at once, as ./hello does.
  const int line = __LINE__ + 2;
  const pid_t hello = Spawn([] {
    for (int i = 1; i <= 3; ++i) RAVELIN_DEBUG("step %d of %d", i, 3);
    return 0;
  });
  ASSERT_EQ(WaitChild(hello), 0);
  Rows rows;
  // The copy is made inside the predicate, so `rows` holds the read that reached three rows; the
  // exact count is checked after it.
  ASSERT_TRUE(WaitForStore(store, [&](const Rows& r) { return rows = r, r.size() >= 3; }));
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const StoredRow& r = rows[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.kind, RowKind::kRecord);
    EXPECT_EQ(r.channel, std::optional<std::string>("DebugOutput"));
    EXPECT_EQ(r.message(), "step " + std::to_string(i + 1) + " of 3");
    EXPECT_EQ(r.text.rfind("Time: ", 0), 0u) << r.text;
    // The child prints from its only thread, and on Linux the thread id of a process's first
    // thread equals its pid.
    EXPECT_EQ(r.pid, hello);
    EXPECT_EQ(r.tid, hello);
    EXPECT_EQ(r.file, std::optional<std::string>(__FILE__));
    // `line` is worked out from __LINE__ as two lines below its own definition, where the
    // RAVELIN_DEBUG call stands. A line added or removed between the two breaks this check.
    EXPECT_EQ(r.line, line);
    EXPECT_TRUE(r.writer_ms && r.writer_delta_us);
    // These texts claim no level and get 6; the one that begins with "error:" further down gets 3.
    EXPECT_EQ(r.level, 6);
    EXPECT_TRUE(r.utf8);
    EXPECT_GE(r.time_us, before);
    EXPECT_LE(r.time_us, ravelin::tools::RealtimeMicros());
  }

  // A process's name is looked up as its records arrive.
  Gate printed, seen;
  const pid_t named = Spawn([&] {
    ::prctl(PR_SET_NAME, "rvtest-named");
    _DebugPrintEx("n.cpp", 5, "error: named");
    _DebugPrint("not utf-8 \xff");
    printed.Open();
    // A wait that fails becomes exit status 1, which the parent's WaitChild check reports.
    return seen.Wait() ? 0 : 1;
  });
  ASSERT_TRUE(printed.Wait());
  ASSERT_TRUE(WaitForStore(store, [&](const Rows& r) { return rows = r, r.size() >= 5; }));
  seen.Open();
  ASSERT_EQ(WaitChild(named), 0);
  // The first three rows are still those of `hello`, so the new ones are at 3 and 4.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].comm, std::optional<std::string>("rvtest-named"));
  EXPECT_EQ(rows[3].message(), "error: named");
  EXPECT_EQ(rows[3].level, 3) << "the level it claims";
  EXPECT_EQ(rows[4].text, "not utf-8 \xff");
  EXPECT_FALSE(rows[4].utf8);
  EXPECT_FALSE(rows[4].pid) << "no prefix, no writer";

  // The five records in the closing message are three from the first child and two from the
  // second.
  Result r = Stop(capture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ravelin: capturing channel 'DebugOutput'\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ravelin: stopped: 5 records stored\n"), std::string::npos) << r.err;
}

// ===========================================================================
// The default store

TEST(Capture, TheDefaultStoreIsTheUsersOwnUnderTheStateFolder) {
  Watchdog dog(120s);
  TempDir dir;
  struct Case {
    CaseAt at;
    std::vector<std::string> env;
    std::string store;              // under dir
    std::vector<std::string> made;  // folders it makes, 0700
  };
  // Each case has a home or state folder of its own below the temporary one, so that no case finds
  // folders that an earlier one made and the modes checked are those the collector gave.
  const std::string d = dir.path();
  const std::vector<Case> cases = {
      {CASE_AT,
       {"XDG_STATE_HOME=" + d + "/state", "HOME=" + d + "/unused"},
       "/state/ravelin/capture.sqlite",
       {"/state", "/state/ravelin"}},
      {CASE_AT,
       {"XDG_STATE_HOME", "HOME=" + d + "/home"},
       "/home/.local/state/ravelin/capture.sqlite",
       {"/home", "/home/.local", "/home/.local/state", "/home/.local/state/ravelin"}},
      // Not an absolute path: ignored, as the XDG rules say.
      {CASE_AT,
       {"XDG_STATE_HOME=relative", "HOME=" + d + "/other"},
       "/other/.local/state/ravelin/capture.sqlite",
       {"/other/.local/state/ravelin"}},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    // A channel of its own for each case keeps the collector away from DebugOutput and from the
    // records of the other cases.
    const std::string channel = UniqueName("capture-default");
    const std::string store = d + c.store;
    auto capture = StartCapture({"-c", channel}, channel, c.env);
    EXPECT_EQ(RunTool({"send", "-c", channel, "kept"}).status, 0);
    EXPECT_TRUE(WaitForStore(
        store, [](const Rows& r) { return Texts(r) == std::vector<std::string>{"kept"}; }));
    // Modes are checked while the collector still runs: SQLite deletes the -wal file when the last
    // connection closes cleanly, so after Stop there would be nothing to look at.
    EXPECT_EQ(ModeOf(store), 0600u);
    EXPECT_EQ(ModeOf(store + "-wal"), 0600u);
    for (const std::string& folder : c.made) EXPECT_EQ(ModeOf(d + folder), 0700u) << folder;
    Result r = Stop(capture);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("storing into '" + store + "'"), std::string::npos) << r.err;
  }
  Result none =
      RunTool({"capture", "-c", UniqueName("capture-nohome")}, "", {"XDG_STATE_HOME", "HOME"});
  // With no folder to fall back on the collector must end by itself and point to --store, rather
  // than pick a place of its own.
  EXPECT_EQ(none.status, 64);
  EXPECT_NE(none.err.find(
                "neither XDG_STATE_HOME nor HOME names an absolute folder for the store; name one "
                "with --store PATH"),
            std::string::npos)
      << none.err;
}

// ===========================================================================
// kill -9

TEST(Capture, KillNineKeepsWhatWasCommittedAndTheNextStartSaysSo) {
  Watchdog dog(200s);
  TempDir dir;
  const std::string store = dir.File("s.sqlite");
  const std::string channel = UniqueName("capture-kill");
  CTraceObject holder(channel.c_str());  // the channel outlives the collectors
  auto capture = StartCapture({"-c", channel, "--store", store}, channel);
  // Saved now, because Stop empties `capture` and the loss row and the later message must both
  // name this pid.
  const pid_t first = capture->pid();
  EXPECT_EQ(RunTool({"send", "-c", channel}, NumberedLines(0, 100, 40)).status, 0);
  // Waiting for all 100 rows before the kill makes them committed ones; records still on their way
  // could rightly be missing.
  ASSERT_TRUE(WaitForStore(store, [](const Rows& r) { return r.size() == 100; }));
  EXPECT_EQ(Stop(capture, SIGKILL).status, 128 + SIGKILL);

  // The killed collector could not fold its log into the database, so this also checks that SQLite
  // recovers the store from what was left on disk.
  EXPECT_EQ(Integrity(store), "ok");
  {
    std::string why;
    auto reader = StoreReader::Open(store, &why);
    ASSERT_NE(reader, nullptr) << why;
    EXPECT_EQ(ReadAll(*reader).size(), 100u) << "every committed record is there";
  }
  capture = StartCapture({"-c", channel, "--store", store}, channel);
  Rows rows;
  // The new collector writes the loss row as it starts, so the wait needs no further record to be
  // sent.
  ASSERT_TRUE(WaitForStore(
      store, [&](const Rows& r) { return rows = r, CountKind(r, RowKind::kUncleanStop) == 1; }));
  // This refers into `rows`, so it must not be used once `rows` is assigned again near the end of
  // the test.
  const StoredRow& loss = rows.back();
  EXPECT_EQ(loss.kind, RowKind::kUncleanStop);
  EXPECT_NE(loss.text.find("the collector (pid " + std::to_string(first) + ","), std::string::npos)
      << loss.text;
  EXPECT_EQ(RunTool({"send", "-c", channel}, NumberedLines(100, 10, 40)).status, 0);
  // 100 records from before the kill, one loss row and 10 records sent after it.
  ASSERT_TRUE(WaitForStore(store, [](const Rows& r) { return r.size() == 111; }));
  // A viewer of the store tells the loss where it is, in its own words.
  Result shown = RunTool({"view", "-c", channel, "--store", store, "--no-follow"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The lines follow the store's order: 0 to 99 are the first records, 100 is the loss and 101 is
  // record number 100, so the numbering goes on across the kill without a gap.
  std::vector<std::string> lines = SplitLines(shown.out);
  ASSERT_EQ(lines.size(), 111u) << shown.out << shown.err;
  EXPECT_EQ(lines[100], loss.text);
  EXPECT_EQ(NumberOf(lines[99]), 99u);
  EXPECT_EQ(NumberOf(lines[101]), 100u);
  Result second = Stop(capture);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("the previous collector on this store (pid " + std::to_string(first) +
                            ") did not stop cleanly"),
            std::string::npos)
      << second.err;

  // A clean stop leaves nothing to report.
  capture = StartCapture({"-c", channel, "--store", store}, channel);
  // This run starts after a clean stop, so neither its messages nor the store may tell of another
  // unclean one.
  Result third = Stop(capture);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.err.find("did not stop cleanly"), std::string::npos) << third.err;
  std::string why;
  auto reader = StoreReader::Open(store, &why);
  ASSERT_NE(reader, nullptr) << why;
  rows = ReadAll(*reader);
  // Still the single row from the kill; the two clean stops since then have added none.
  EXPECT_EQ(CountKind(rows, RowKind::kUncleanStop), 1u);
  // With the loss row left out, the position of a text is its number again, from 0 to 109.
  std::vector<std::string> texts = Texts(rows);
  ASSERT_EQ(texts.size(), 110u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(NumberOf(texts[i]), i);
}

// Killed at any moment of a stream of writes: the store stays sound, what
// it holds of the stream is in order without doubles, and each start after
// a kill says so.
TEST(Capture, KillNineAtAnyMomentLeavesASoundStore) {
  Watchdog dog(200s);
  TempDir dir;
  const std::string store = dir.File("s.sqlite");
  // Seeded with the pid, so different runs tend to kill at different moments.
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The store is shared by all rounds but the channel is new in each, which lets the filter
    // below pick out one round's records although their numbers start at 0 each time.
    const std::string channel = UniqueName("capture-anytime");
    auto capture = StartCapture({"-c", channel, "--store", store}, channel);
    Gate stop;
    const pid_t writer = Spawn([&] {
      CTraceObject w(channel.c_str());
      for (std::size_t n = 0;; ++n) {
        std::string record = Numbered(n, 100);
        // The NUL ends the record and is part of the size handed to Write.
        record.push_back('\0');
        long written = 0;
        int wrapped = 0;
        w.Write(record.data(), static_cast<long>(record.size()), &written, &wrapped);
        // Looking at the gate only at every 64th record keeps the stream dense; the zero wait
        // makes it a mere look.
        if (n % 64 == 0 && stop.Wait(0)) return 0;
      }
    });
    // Between 20 and 419 ms, so the kill can fall before, during or after a commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
    // The writer is still writing at this moment and is told to stop only afterwards; it must end
    // normally although its listener was killed.
    EXPECT_EQ(Stop(capture, SIGKILL).status, 128 + SIGKILL);
    stop.Open();
    EXPECT_EQ(WaitChild(writer), 0);
    ASSERT_EQ(Integrity(store), "ok");
    std::string why;
    auto reader = StoreReader::Open(store, &why);
    ASSERT_NE(reader, nullptr) << why;
    StoreFilter mine;
    // Loss rows carry no number, so they are kept from NumberOf along with the rows of other
    // rounds.
    mine.channels = {channel};
    mine.losses = false;
    std::size_t count = 0, last = 0;
    bool ordered = true;
    ASSERT_TRUE(reader->Read(
        mine, 0, 0,
        [&](const StoredRow& r) {
          const std::size_t n = NumberOf(r.text);
          // Numbers must rise but may leave gaps: 5, 6, 9 passes, while 5, 5 or 6, 5 does not. The
          // first may be any number, and a kill before the first commit may leave no rows at all.
          ordered = ordered && (count == 0 || n > last);
          last = n;
          ++count;
          return true;
        },
        &why))
        << why;
    EXPECT_TRUE(ordered);
  }
  // A kill is told by the start that follows it. Rounds 2 to 5 tell of the four kills before them,
  // and this last start tells of the fifth, which makes the count kRounds.
  const std::string last = UniqueName("capture-anytime");
  auto capture = StartCapture({"-c", last, "--store", store}, last);
  Result r = Stop(capture);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string why;
  auto reader = StoreReader::Open(store, &why);
  ASSERT_NE(reader, nullptr) << why;
  EXPECT_EQ(CountKind(ReadAll(*reader), RowKind::kUncleanStop), static_cast<std::size_t>(kRounds));
}

// ===========================================================================
// Retention

TEST(Capture, RetentionHoldsTheSizeAndTheAge) {
  Watchdog dog(200s);
  TempDir dir;
  {
    const std::string store = dir.File("size.sqlite");
    const std::string channel = UniqueName("capture-size");
    auto capture = StartCapture({"-c", channel, "--store", store, "--max-size", "1M"}, channel);
    // 40000 times 200 bytes is about eight times the limit of 1M, so most of the stream has to be
    // removed again while it arrives.
    constexpr std::size_t kRecords = 40000;  // 8 MB
    Result sent = RunTool({"send", "-c", channel}, NumberedLines(0, kRecords, 200));
    EXPECT_EQ(sent.status, 0) << sent.err;
    // The newest record must be stored before the stop, since the checks below expect the kept
    // rows to end with it.
    ASSERT_TRUE(WaitForLast(store, Numbered(kRecords - 1, 200)));
    Result r = Stop(capture);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    // The allowance is 1048576 + 65536 = 1114112 bytes. The size is taken after the stop, when the
    // log has been folded into the file.
    EXPECT_LE(st.st_size, (1 << 20) + 64 * 1024);
    EXPECT_NE(::access((store + "-wal").c_str(), F_OK), 0) << "a clean stop leaves no log behind";
    std::string why;
    auto reader = StoreReader::Open(store, &why);
    ASSERT_NE(reader, nullptr) << why;
    Rows rows = ReadAll(*reader);
    // Guards against retention that removes far too much: a nearly empty store would also pass the
    // size check.
    ASSERT_GT(rows.size(), 1000u);
    EXPECT_EQ(NumberOf(rows.back().text), kRecords - 1);
    // Each number must follow the one before it, so rows may go only from the old end. A loss row
    // in between would mean that records were dropped on the way, which fails here as well.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      ASSERT_FALSE(rows[i].is_loss()) << rows[i].text;
      ASSERT_EQ(NumberOf(rows[i].text), NumberOf(rows[i - 1].text) + 1);
    }
  }
  {
    const std::string store = dir.File("age.sqlite");
    const std::string channel = UniqueName("capture-age");
    auto capture = StartCapture({"-c", channel, "--store", store, "--max-age", "2s"}, channel);
    EXPECT_EQ(RunTool({"send", "-c", channel, "soon gone"}).status, 0);
    // The record has to be seen first, since a store that has not received it yet is empty too and
    // would satisfy the next wait at once.
    EXPECT_TRUE(WaitForStore(store, [](const Rows& r) { return r.size() == 1; }));
    EXPECT_TRUE(WaitForStore(
        store, [](const Rows& r) { return r.empty(); }, 60s))
        << "still there after 2 s";
    EXPECT_EQ(Stop(capture).status, 0);
  }
}

// ===========================================================================
// A full disk

TEST(Capture, AFullDiskLosesNothingSilentlyAndNeverFailsAWriter) {
  // The limits are nested: 200 s for the last record, 280 s for the body in its namespace and 290
  // s here, so the innermost one that applies reports first.
  Watchdog dog(290s);
  // In a mount namespace of its own: a private /dev/shm for the channels,
  // and a 24 MiB tmpfs of its own for the store.
  EXPECT_IN_OWN_SHM(64 * 1024, 280s, [&] {
    // The body returns its findings as a Report, so it uses CASE_CHECK: gtest's ASSERT macros
    // return without a value and do not fit a function that returns one.
    Report report;
    const std::string folder = "/dev/shm/store";
    CASE_CHECK(::mkdir(folder.c_str(), 0700) == 0);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=24m") != 0)
      return report + "skip: cannot mount a tmpfs for the store\n";
    const std::string store = folder + "/s.sqlite";
    const std::string channel = UniqueName("capture-full");
    auto capture = StartCapture({"-c", channel, "--store", store}, channel);
    // 300000 times 300 bytes is more than three times the 24 MiB of the store's file system, so
    // the disk must fill up along the way.
    constexpr std::size_t kRecords = 300000;  // 90 MB
    Result sent = RunTool({"send", "-c", channel}, NumberedLines(0, kRecords, 300));
    // The sender must succeed although the store has run out of room.
    CASE_CHECK(sent.status == 0);
    // That the very last record arrives shows that storing goes on after the disk was full.
    CASE_CHECK(WaitForLast(store, Numbered(kRecords - 1, 300), 200s));
    Result r = Stop(capture);
    CASE_CHECK(r.status == 0);
    CASE_CHECK(r.err.find("the disk that holds the store is short of room") != std::string::npos);
    CASE_CHECK(Integrity(store) == "ok");
    std::string why;
    auto reader = StoreReader::Open(store, &why);
    CASE_CHECK(reader != nullptr);
    if (reader) {
      std::uint64_t records = 0, lost = 0;
      std::size_t last = 0, disk_rows = 0;
      bool ordered = true;
      (void)reader->Read(
          {}, 0, 0,
          [&](const StoredRow& row) {
            if (row.is_loss()) {
              // A loss row without a count adds nothing to the sum, so it cannot make up for
              // records that are missing.
              lost += static_cast<std::uint64_t>(row.lost_records.value_or(0));
              disk_rows += row.kind == RowKind::kDiskFull ? 1 : 0;
              return true;
            }
            const std::size_t n = NumberOf(row.text);
            // Gaps are expected here, since lost records leave them; going back or repeating a
            // number is not.
            ordered = ordered && (records == 0 || n > last);
            last = n;
            ++records;
            return true;
          },
          &why);
      CASE_CHECK(ordered);
      CASE_CHECK(disk_rows > 0);
      CASE_CHECK(last == kRecords - 1);
      // Every record sent is in the store or counted by a loss row.
      CASE_CHECK(records + lost == kRecords);
      if (records + lost != kRecords)
        report += "stored " + std::to_string(records) + ", told lost " + std::to_string(lost) +
                  "\n" + r.err;
    }
    // A file still open on the tmpfs would make the umount fail as busy, so the reader goes first;
    // the collector has already ended.
    reader.reset();
    ::umount(folder.c_str());
    ::rmdir(folder.c_str());
    return report;
  });
}

// ===========================================================================
// --all

TEST(Capture, AllTakesChannelsAsTheyAppearAndLeavesThoseWithAListener) {
  // --all takes every channel of the user: never the user's own ones.
  if (!OnPrivateShm()) GTEST_SKIP() << "no private /dev/shm: " << PrivateShmFailure();
  Watchdog dog(200s);
  TempDir dir;
  const std::string store = dir.File("s.sqlite");
  const std::string viewed = UniqueName("capture-viewed"), fresh = UniqueName("capture-fresh");
  // Started before the collector, so that the channel already has its listener when --all first
  // comes upon it.
  auto viewer = StartViewer(viewed, {});
  // Saved before Finish, for the kill and for the message that names the listener.
  const pid_t viewer_pid = viewer->pid();
  auto capture = StartCapture({"--all", "--store", store}, "");
  // Any store that can be opened and read will do, even an empty one: it shows that the collector
  // has got as far as making it.
  ASSERT_TRUE(WaitForStore(store, [](const Rows&) { return true; }));

  // A channel made after the collector started is taken as it appears.
  Gate written, done;
  // The writer holds the channel open until its record has been found in the store, so the
  // collector has time to notice the channel and attach.
  const pid_t writer = Spawn([&] {
    CTraceObject w(fresh.c_str());
    std::string record = "from a new channel"s + '\0';
    long n = 0;
    int wrapped = 0;
    w.Write(record.data(), static_cast<long>(record.size()), &n, &wrapped);
    written.Open();
    return done.Wait() ? 0 : 1;
  });
  ASSERT_TRUE(written.Wait());
  EXPECT_TRUE(WaitForStore(store, [&](const Rows& r) {
    // Looking at the newest row is enough, since nothing else is written at this point.
    return !r.empty() && r.back().channel == fresh && r.back().text == "from a new channel";
  }));
  done.Open();
  EXPECT_EQ(WaitChild(writer), 0);

  // The viewer keeps its channel.
  EXPECT_EQ(RunTool({"send", "-c", viewed, "for the viewer"}).status, 0);
  // The viewer's output must be exactly this line; the collector may not take the record in its
  // place.
  EXPECT_TRUE(viewer->ReadUntil([](const std::string& s) { return s == "for the viewer\n"; }, 30s));
  // Once the viewer has gone, the collector takes the channel.
  ::kill(viewer_pid, SIGTERM);
  EXPECT_EQ(viewer->Finish().status, 0);
  // Sending before the collector holds the channel would leave it open who gets the record.
  ASSERT_TRUE(WaitAttached(viewed));
  EXPECT_EQ(RunTool({"send", "-c", viewed, "for the store"}).status, 0);
  EXPECT_TRUE(WaitForStore(store, [&](const Rows& r) {
    return !r.empty() && r.back().channel == viewed && r.back().text == "for the store";
  }));
  Result r = Stop(capture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ravelin: capturing channel '" + fresh + "'\n"), std::string::npos) << r.err;
  // The refusal names the channel and the pid of its listener; the later message for the same
  // channel shows that the collector tried again after the viewer had gone.
  EXPECT_NE(r.err.find("ravelin: cannot capture channel '" + viewed + "': channel \"" + viewed +
                       "\" already has a listener: pid " + std::to_string(viewer_pid)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ravelin: capturing channel '" + viewed + "'\n"), std::string::npos)
      << r.err;
  std::string why;
  auto reader = StoreReader::Open(store, &why);
  ASSERT_NE(reader, nullptr) << why;
  // What the viewer received must not turn up in the store as well, even after the collector took
  // over the channel.
  for (const StoredRow& row : ReadAll(*reader)) EXPECT_NE(row.text, "for the viewer");
}

// The watch that --all looks at: on a /dev/shm where no channel was ever
// made, it waits for the folders, then tells of each new channel.
TEST(Capture, TheChannelWatchTellsOfNewChannelsFromAnEmptyShmOn) {
  Watchdog dog(120s);
  EXPECT_IN_OWN_SHM(16 * 1024, 100s, [&] {
    Report report;
    ravelin::tools::ChannelWatch watch;
    CASE_CHECK(watch.fd() >= 0);
    // Confirms the starting point: the watch has been made although the folder it is to look into
    // does not exist yet.
    CASE_CHECK(::access(ravelin::tools::ChannelWatch::LayoutFolder().c_str(), F_OK) != 0);
    // Nothing has happened so far, so there is nothing to tell.
    CASE_CHECK(!watch.Drain());
    // True only when the descriptor becomes readable within 20 s and Drain then reports something
    // new; readiness alone is not enough.
    auto told = [&] {
      struct pollfd p = {watch.fd(), POLLIN, 0};
      return ::poll(&p, 1, 20000) == 1 && watch.Drain();
    };
    for (int i = 0; i < 2; ++i) {
      const std::string name = UniqueName("capture-watched");
      // The channel is made in a child that has ended before the parent polls, so the watch must
      // still tell of it afterwards.
      const pid_t maker = Spawn([&] {
        CTraceObject made(name.c_str());
        long size = 0;
        return made.Size(&size) == 0 ? 0 : 1;
      });
      CASE_CHECK(WaitChild(maker) == 0);
      // The first tells of the folders and then of the channel's files, the
      // second of its files alone.
      CASE_CHECK(told());
      // Empties what is left of this round, so that the next call of `told` can be answered only
      // by the second channel.
      while (watch.Drain()) {
      }
    }
    return report;
  });
}

// ===========================================================================
// Stores that cannot be used

TEST(Capture, AStoreInUseOrUnusableIsRefused) {
  Watchdog dog(120s);
  TempDir dir;
  const std::string store = dir.File("s.sqlite");
  const std::string channel = UniqueName("capture-first");
  // Stays running during the second start. That one asks for another channel, so only the shared
  // store can be the reason for its refusal.
  auto capture = StartCapture({"-c", channel, "--store", store}, channel);
  Result second = RunTool({"capture", "-c", UniqueName("capture-second"), "--store", store});
  EXPECT_EQ(second.status, 69);
  EXPECT_NE(
      second.err.find("ravelin: the store '" + store + "' is in use by another collector (pid " +
                      std::to_string(capture->pid()) + ")\n"),
      std::string::npos)
      << second.err;
  EXPECT_EQ(Stop(capture).status, 0);

  {
    FILE* f = std::fopen(dir.File("text").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 8192 bytes of x do not begin with the header of an SQLite database, so the file opens but
    // cannot be used as one.
    std::fputs(std::string(8192, 'x').c_str(), f);
    std::fclose(f);
  }
  ASSERT_EQ(::mkdir(dir.File("folder").c_str(), 0700), 0);
  struct Case {
    CaseAt at;
    std::string store, says;
  };
  // Three ways to fail: the parent folder is missing, the path is a folder, and the file holds
  // something else. The first two fail at the open, the third only when the content is read.
  const std::vector<Case> cases = {
      {CASE_AT, dir.File("missing/s.sqlite"),
       "cannot open the store '" + dir.File("missing/s.sqlite") + "': No such file or directory"},
      {CASE_AT, dir.File("folder"),
       "cannot open the store '" + dir.File("folder") + "': Is a directory"},
      {CASE_AT, dir.File("text"),
       "cannot use the store '" + dir.File("text") + "': it cannot be read as an SQLite database"},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    Result r = RunTool({"capture", "-c", UniqueName("capture-bad"), "--store", c.store});
    // A store that cannot be opened or used ends with 73, apart from the 69 above for one that
    // another collector holds.
    EXPECT_EQ(r.status, 73);
    EXPECT_NE(r.err.find("ravelin: " + c.says), std::string::npos) << r.err;
  }
}

}  // namespace
