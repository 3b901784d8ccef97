// Stress with exact accounting: 8 writer processes into one channel.
//
// The record count per writer is RAVELIN_STRESS_RECORDS (default 20000; the
// full run uses 100000, see the README).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "reliability/harness.h"
#include "reliability/records.h"
#include "support/channel_io.h"
#include "support/test_support.h"

namespace ravelin::reliability {
namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;
constexpr std::uint32_t kWriters = 8;

std::uint32_t RecordsPerWriter() {
  const char* v = std::getenv("RAVELIN_STRESS_RECORDS");
  long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<std::uint32_t>(n) : 20000;
}

// Per-writer results, shared with the writer processes: the count of writes
// that reported wrapped, and one bit per record telling whether its write did.
struct WriterLog {
  std::atomic<std::uint32_t> wrapped[kWriters];
  std::atomic<std::uint32_t> done[kWriters];
  // Writers start on this, so that they can be forked before the listener
  // starts its thread: a child forked from a process with threads may
  // inherit a lock of a sanitizer's runtime held, and hang on it.
  std::atomic<int> go;
};

std::uint32_t BodyLength(std::uint32_t writer, std::uint32_t seq) {
  return (writer * 131u + seq * 29u) % 300u;  // 0 to 299, varied
}

std::vector<pid_t> StartWriters(const std::string& name, std::uint32_t count, WriterLog* log,
                                std::uint8_t* bits, bool pace) {
  std::vector<pid_t> pids;
  for (std::uint32_t w = 0; w < kWriters; ++w)
    pids.push_back(Spawn([=] {
      if (!WaitUntil([&] { return log->go.load() != 0; }, 60s)) return 3;
      CTraceObject t(name.c_str());
      if (t.m_pSharedMemory == nullptr) return 1;
      std::mt19937 rng(w * 7919u + static_cast<std::uint32_t>(::getpid()));
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string rec = MakeRecord(w, i, BodyLength(w, i));
        long written = 0;
        int wrapped = 0;
        if (t.Write(rec.data(), static_cast<long>(rec.size()), &written, &wrapped) != 0 ||
            written != static_cast<long>(rec.size()))
          return 2;
        if (wrapped) {
          log->wrapped[w].fetch_add(1);
          if (bits != nullptr)
            pf::FetchOrRelaxed(&bits[(w * count + i) / 8], 1u << ((w * count + i) % 8));
        }
        if (pace && i % 16 == 15)
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      }
      log->done[w] = 1;
      return 0;
    }));
  return pids;
}

// What the listener received.  Records must come whole, once and in their
// writer's order; a writer's sequence may skip records only when writes
// reported wrapped, and so may torn strings appear (the head of a record
// that an overflow overwrote).
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> last = std::vector<std::int64_t>(kWriters, -1);
  std::uint64_t delivered = 0, skipped = 0, torn = 0;
  std::string first_error;
  long Take(const char* p, long n) {
    std::lock_guard<std::mutex> lock(mu);
    Parsed r;
    if (!ParseRecord(std::string_view(p, static_cast<std::size_t>(n)), &r) ||
        r.writer >= kWriters) {
      ++torn;
    } else if (static_cast<std::int64_t>(r.seq) <= last[r.writer]) {
      if (first_error.empty())
        first_error = "writer " + std::to_string(r.writer) + " record " + std::to_string(r.seq) +
                      " delivered twice or out of order";
    } else {
      skipped += r.seq - static_cast<std::uint64_t>(last[r.writer] + 1);
      last[r.writer] = r.seq;
      ++delivered;
    }
    cv.notify_all();
    return 0;
  }
};
Received g_received;
long Deliver(char* p, long n) { return g_received.Take(p, n); }

// With a live listener, writers hand off before an overflow, so that the
// listener normally keeps up: then every record arrives exactly once, in
// each writer's order, whole.  The hand-off happens once per write, so a
// listener that falls far behind (a slow machine, a sanitizer) loses
// records; then every loss must be one that wrapped reported: no record
// twice or out of order, no loss and no torn string without a write that
// reported wrapped, and no more torn strings than such writes.
TEST(Stress, EightWriterProcessesIntoOneListenerExactAccounting) {
  const std::uint32_t count = RecordsPerWriter();
  Watchdog dog(std::chrono::seconds(120 + count / 200));
  const std::string name = UniqueName("stress");
  Shared<WriterLog> log;
  ASSERT_TRUE(log);
  auto pids = StartWriters(name, count, &*log, nullptr, false);
  CTraceObject listener(name.c_str(), 1, 0, &Deliver);
  ASSERT_NE(listener.m_pSharedMemory, nullptr);
  double t0 = NowMs();
  log->go = 1;
  for (pid_t p : pids) EXPECT_EQ(WaitChild(p, std::chrono::seconds(60 + count / 200)), 0);
  std::uint32_t wrapped = 0;
  for (auto& w : log->wrapped) wrapped += w.load();
  // Every writer's last record is the newest of its writes: it arrives
  // unless a later overflow took it.
  auto complete = [&] {
    for (std::uint32_t w = 0; w < kWriters; ++w)
      if (g_received.last[w] != static_cast<std::int64_t>(count) - 1) return false;
    return true;
  };
  {
    std::unique_lock<std::mutex> lock(g_received.mu);
    g_received.cv.wait_for(lock, wrapped == 0 ? 60s : 5s,
                           [&] { return complete() || !g_received.first_error.empty(); });
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> lock(g_received.mu);
  const std::uint64_t total = std::uint64_t{count} * kWriters;
  std::uint64_t tail = 0;
  for (std::uint32_t w = 0; w < kWriters; ++w) tail += count - 1 - g_received.last[w];
  std::printf(
      "%u writers x %u records in %.0f ms: %llu delivered, %llu lost, %llu torn strings, "
      "%u writes reported wrapped\n",
      kWriters, count, NowMs() - t0, static_cast<unsigned long long>(g_received.delivered),
      static_cast<unsigned long long>(g_received.skipped + tail),
      static_cast<unsigned long long>(g_received.torn), wrapped);
  EXPECT_EQ(g_received.first_error, "");
  EXPECT_EQ(g_received.delivered + g_received.skipped + tail, total);
  if (wrapped == 0) {
    EXPECT_EQ(g_received.delivered, total) << "records lost although no write reported wrapped";
    EXPECT_EQ(g_received.torn, 0u) << "torn strings although no write reported wrapped";
  } else {
    EXPECT_LE(g_received.torn, wrapped);
  }
}

// Without a listener nobody hands off: a reader that drains now and then
// loses bytes to overflow.  What was lost must be exactly what wrapped
// reported:
//  * every record is delivered at most once, whole, in its writer's order;
//  * a drain that reported wrapped 0 holds no torn string, and a writer's
//    records are missing only across a drain that reported wrapped;
//  * a drain that reported wrapped ends with a record whose write reported
//    wrapped (the last overflowing write is stored whole), and a record
//    whose write reported wrapped arrives only in a drain that did;
//  * delivered + lost = written.
TEST(Stress, LossesMatchWhatWrappedReported) {
  const std::uint32_t count = RecordsPerWriter();
  Watchdog dog(std::chrono::seconds(120 + count / 200));
  const std::string name = UniqueName("stress-loss");
  CTraceObject reader(name.c_str());
  ASSERT_NE(reader.m_pSharedMemory, nullptr);
  Shared<WriterLog> log;
  ASSERT_TRUE(log);
  const std::size_t nbits = std::size_t{count} * kWriters;
  void* mem =
      ::mmap(nullptr, nbits / 8 + 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* bits = static_cast<std::uint8_t*>(mem);

  struct Delivered {
    std::uint32_t writer, seq, drain;
  };
  std::vector<Delivered> delivered;
  std::vector<std::uint8_t> drain_wrapped;
  std::vector<Delivered> drain_last;  // the last record of each drain, if any
  std::vector<std::string> errors;
  auto pids = StartWriters(name, count, &*log, bits, true);
  log->go = 1;
  std::vector<unsigned char> buf(kCapacity);
  std::mt19937 rng(12345);
  auto all_done = [&] {
    for (auto& d : log->done)
      if (d.load() == 0) return false;
    return true;
  };
  for (int round = 0;; ++round) {
    bool finished = all_done();
    long n = 0;
    int wrapped = 0;
    ASSERT_EQ(reader.Read(buf.data(), kCapacity, &n, &wrapped), 0);
    const auto drain = static_cast<std::uint32_t>(drain_wrapped.size());
    drain_wrapped.push_back(static_cast<std::uint8_t>(wrapped));
    drain_last.push_back({0xFFFFFFFFu, 0, drain});
    auto strings = SplitBlock(buf.data(), n);
    for (std::size_t i = 0; i < strings.size(); ++i) {
      Parsed r;
      if (!ParseRecord(strings[i], &r) || r.writer >= kWriters || r.seq >= count) {
        // Only the oldest bytes of a wrapped ring can begin inside a record.
        if (!(wrapped && i == 0) && errors.size() < 10)
          errors.push_back("drain " + std::to_string(drain) + (wrapped ? " (wrapped)" : "") +
                           ", string " + std::to_string(i) + ": " + Ledger::Head(strings[i]));
        continue;
      }
      delivered.push_back({r.writer, r.seq, drain});
      drain_last.back() = {r.writer, r.seq, drain};
    }
    if (finished) break;
    // Mostly quick drains, now and then a pause long enough to overflow.
    if (round % 50 == 49)
      std::this_thread::sleep_for(30ms);
    else if (rng() % 4 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }
  for (pid_t p : pids) EXPECT_EQ(WaitChild(p), 0);
  for (const auto& e : errors) ADD_FAILURE() << e;

  auto bit = [&](std::uint32_t w, std::uint32_t s) {
    std::size_t i = std::size_t{w} * count + s;
    return (bits[i / 8] >> (i % 8)) & 1u;
  };
  // wrapped_before[d]: number of wrapped drains among 0..d-1.
  std::vector<std::uint32_t> wrapped_before(drain_wrapped.size() + 1, 0);
  for (std::size_t d = 0; d < drain_wrapped.size(); ++d)
    wrapped_before[d + 1] = wrapped_before[d] + drain_wrapped[d];
  auto any_wrapped = [&](std::uint32_t from, std::uint32_t to) {  // drains from..to inclusive
    return wrapped_before[to + 1] - wrapped_before[from] > 0;
  };
  const auto last_drain = static_cast<std::uint32_t>(drain_wrapped.size() - 1);
  std::vector<std::int64_t> last_seq(kWriters, -1);
  std::vector<std::uint32_t> last_at(kWriters, 0);
  std::uint64_t lost = 0, reported = 0;
  int failures = 0;
  auto fail = [&](const std::string& what) {
    if (++failures <= 10) ADD_FAILURE() << what;
  };
  for (const auto& d : delivered) {
    if (static_cast<std::int64_t>(d.seq) <= last_seq[d.writer]) {
      fail("writer " + std::to_string(d.writer) + " record " + std::to_string(d.seq) +
           " delivered twice or out of order");
      continue;
    }
    std::uint32_t gap = d.seq - static_cast<std::uint32_t>(last_seq[d.writer] + 1);
    if (gap > 0 && !any_wrapped(last_seq[d.writer] < 0 ? 0 : last_at[d.writer], d.drain))
      fail("writer " + std::to_string(d.writer) + " lost " + std::to_string(gap) +
           " records before " + std::to_string(d.seq) + " with no drain reporting wrapped");
    if (bit(d.writer, d.seq) && !drain_wrapped[d.drain])
      fail("a record whose write reported wrapped arrived in a drain that did not");
    lost += gap;
    last_seq[d.writer] = d.seq;
    last_at[d.writer] = d.drain;
  }
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    std::uint32_t tail = count - static_cast<std::uint32_t>(last_seq[w] + 1);
    if (tail > 0 && !any_wrapped(last_seq[w] < 0 ? 0 : last_at[w], last_drain))
      fail("writer " + std::to_string(w) + " lost its last " + std::to_string(tail) +
           " records with no drain reporting wrapped");
    lost += tail;
    reported += log->wrapped[w].load();
  }
  for (std::size_t d = 0; d < drain_wrapped.size(); ++d) {
    if (!drain_wrapped[d]) continue;
    const auto& last = drain_last[d];
    if (last.writer == 0xFFFFFFFFu || !bit(last.writer, last.seq))
      fail("drain " + std::to_string(d) +
           " reported wrapped, but its newest record's write did not");
  }
  EXPECT_EQ(delivered.size() + lost, std::uint64_t{count} * kWriters);
  EXPECT_GT(wrapped_before.back(), 0u) << "no overflow happened: the test proves nothing";
  EXPECT_EQ(lost > 0, reported > 0);
  std::printf(
      "%zu drains (%u wrapped), %zu records delivered, %llu lost, %llu writes reported wrapped\n",
      drain_wrapped.size(), wrapped_before.back(), delivered.size(),
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(reported));
  ::munmap(mem, nbits / 8 + 1);
}

}  // namespace
}  // namespace ravelin::reliability
