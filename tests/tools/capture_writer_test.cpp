// The collector's writer thread: drained blocks become records with their
// fields, the losses it is told of become loss rows where they happened,
// and the channels it holds are marked in the store while it runs.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_support.h"
#include "tools/capture_queue.h"
#include "tools/capture_writer.h"
#include "tools/store_reader.h"
#include "tools/store_writer.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;
using namespace ravelin::tools;

// /proc/self/comm holds the process name as one line, and getline drops the newline, so the result
// compares directly with a stored comm. If the file cannot be opened, the name comes back empty.
std::string OwnCommandName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(CaptureWriter, BlocksBecomeRecordsAndLossesStandWhereTheyHappened) {
  Watchdog dog(60s);
  TempDir dir;
  const std::string path = dir.File("s.sqlite");
  std::string why;
  bool in_use = false;
  auto store = StoreWriter::Open(path, {}, &why, &in_use);
  ASSERT_NE(store, nullptr) << why;
  CaptureQueue queue(160, 2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    QueueEntry named;
    named.type = QueueEntry::Type::kName;
    named.channel = i;
    named.bytes = i == 0 ? "first" : "second";
    queue.PushControl(named);
  }
  const std::string pid = std::to_string(::getpid()), tid = std::to_string(::syscall(SYS_gettid));
  const std::string prefixed =
      "Time: 7 Delta: 3 Pid: " + pid + " Tid: " + tid + " File: w.cpp Line: 9 hello";
  // A drain that followed an overflow, then a block the queue has no room
  // for, then one it has.
  const std::string a = prefixed + '\0' + "plain" + '\0' + '\0';
  // The s suffix keeps the embedded NULs: 4 bytes and 96 make 100, and the run of z, though no NUL
  // ends it, counts as a third record. These are the 3 records and 100 bytes of the loss row.
  const std::string b = "x\0y\0"s + std::string(96, 'z');
  // The byte 0xff occurs in no valid UTF-8, so this row must come back with utf8 false and its
  // bytes unchanged.
  const std::string c = "after\xff"s;
  ASSERT_LE(a.size() + c.size() + 5, 160u);
  ASSERT_GT(a.size() + b.size(), 160u);
  // These pushes come before the writer thread starts, so nothing leaves the queue between them
  // and the drop is certain: b's 100 bytes do not fit beside a, while the 6 of c and the 5 of
  // "last" do. With the thread already running, b might find room.
  queue.Push(0, a.data(), a.size(), true, 1000);
  queue.Push(0, b.data(), b.size(), false, 2000);
  queue.Push(1, c.data(), c.size(), false, 3000);
  queue.Push(0, "last\0", 5, false, 4000);

  CaptureWriter writer(&queue, store.get());
  bool closed = false;
  std::thread thread([&] { closed = writer.Run(); });
  auto reader = StoreReader::Open(path, &why);
  ASSERT_NE(reader, nullptr) << why;
  QueueEntry held;
  held.type = QueueEntry::Type::kHeld;
  held.channel = 1;
  // Pushed while the writer runs and polled for through the reader, because the mark is gone once
  // the writer has stopped after Close.
  queue.PushControl(held);
  EXPECT_TRUE(WaitUntil([&] {
    std::optional<CollectorMark> mark = reader->Collector();
    return mark && mark->held == std::vector<std::string>{"second"};
  }));
  queue.Close();
  thread.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(reader->Collector()) << "the clean stop clears the mark";

  std::vector<StoredRow> rows;
  ASSERT_TRUE(reader->Read(
      {}, 0, 0, [&](const StoredRow& r) { return rows.push_back(r), true; }, &why))
      << why;
  struct Expected {
    RowKind kind;
    std::string channel, text;
    std::int64_t time_us;
  };
  // Rows stand in the order they were written, not by time: the loss at 2000 follows the other
  // channel's record at 3000 and comes just before the next block of its own channel. The extra
  // NUL that ends a yields no row.
  const std::vector<Expected> expected = {
      {RowKind::kRingOverflow, "first", "--- lost: the channel overflowed ---", 1000},
      {RowKind::kRecord, "first", prefixed, 1000},
      {RowKind::kRecord, "first", "plain", 1000},
      {RowKind::kRecord, "second", c, 3000},
      {RowKind::kQueueOverflow, "first",
       "--- lost: 1 drained block (3 records, 100 bytes) the collector's queue had no room for ---",
       2000},
      {RowKind::kRecord, "first", "last", 4000},
  };
  // A wrong count must stop the test here, since the checks below index rows up to 4.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].kind, expected[i].kind);
    EXPECT_EQ(rows[i].channel, std::optional<std::string>(expected[i].channel));
    EXPECT_EQ(rows[i].text, expected[i].text);
    EXPECT_EQ(rows[i].time_us, expected[i].time_us);
  }
  const StoredRow& r = rows[1];
  EXPECT_EQ(r.pid, ::getpid());
  EXPECT_EQ(r.tid, ::syscall(SYS_gettid));
  EXPECT_EQ(r.file, std::optional<std::string>("w.cpp"));
  EXPECT_EQ(r.line, 9);
  EXPECT_EQ(r.writer_ms, 7);
  EXPECT_EQ(r.writer_delta_us, 3);
  EXPECT_EQ(r.comm, std::optional<std::string>(OwnCommandName()));
  EXPECT_EQ(r.message(), "hello");
  EXPECT_EQ(r.level, 6);
  EXPECT_FALSE(rows[2].pid) << "no prefix, no pid";
  EXPECT_FALSE(rows[2].comm);
  EXPECT_FALSE(rows[3].utf8);
  EXPECT_EQ(rows[4].lost_records, 3);
  EXPECT_EQ(rows[4].lost_bytes, 100);

  // Stored are two records of a, one of c and "last". The 3 lost are those of b alone, as the
  // channel's own overflow row gives no number.
  const CaptureTotals& t = writer.totals();
  EXPECT_EQ(t.records, 4u);
  EXPECT_EQ(t.lost_records, 3u);
  EXPECT_EQ(t.overflows, 1u);
}

}  // namespace
