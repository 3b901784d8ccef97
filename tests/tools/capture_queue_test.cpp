// The collector's queue from the listeners to the store writer: bounded in
// bytes, a dropped block told where it was lost, entries of the collector's
// own never dropped, and how Take waits.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/capture_queue.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace ravelin::test;
using ravelin::tools::CaptureQueue;
using ravelin::tools::QueueEntry;
using Type = QueueEntry::Type;
using Clock = std::chrono::steady_clock;

// A gathering time that has passed: Take gathers nothing.
constexpr Clock::time_point kPast{};

void Push(CaptureQueue& q, std::uint32_t channel, const std::string& bytes, bool lost = false,
          std::int64_t time = 0) {
  q.Push(channel, bytes.data(), bytes.size(), lost, time);
}

TEST(CaptureQueue, ADroppedBlockIsToldBeforeItsChannelsNextBlock) {
  CaptureQueue q(100, 2);
  Push(q, 0, "a\0b\0"s, true, 11);                          // 4 bytes
  Push(q, 1, std::string(60, 'x'));                         // 64
  Push(q, 0, "x\0\0y"s + std::string(46, 'z'), false, 22);  // 114: dropped, two records
  Push(q, 0, "p\0"s);                                       // 66
  Push(q, 1, std::string(50, 'w'), false, 33);  // 116: dropped, no later block of channel 1
  QueueEntry held;
  held.type = Type::kHeld;
  held.channel = 1;
  q.PushControl(held);  // never dropped
  EXPECT_EQ(q.dropped_blocks(), 2u);

  std::vector<QueueEntry> out;
  ASSERT_TRUE(q.Take(&out, 0ms, kPast, SIZE_MAX));
  struct Expected {
    Type type;
    std::uint32_t channel;
    std::string bytes;
    std::uint64_t blocks, records, byte_count;
    std::int64_t time;
  };
  const std::vector<Expected> expected = {
      {Type::kBlock, 0, "a\0b\0"s, 0, 0, 0, 11},
      {Type::kBlock, 1, std::string(60, 'x'), 0, 0, 0, 0},
      {Type::kDropped, 0, "", 1, 2, 50, 22},
      {Type::kBlock, 0, "p\0"s, 0, 0, 0, 0},
      {Type::kHeld, 1, "", 0, 0, 0, 0},
      {Type::kDropped, 1, "", 1, 1, 50, 33},
  };
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].type, expected[i].type);
    EXPECT_EQ(out[i].channel, expected[i].channel);
    EXPECT_EQ(out[i].bytes, expected[i].bytes);
    EXPECT_EQ(out[i].blocks, expected[i].blocks);
    EXPECT_EQ(out[i].records, expected[i].records);
    EXPECT_EQ(out[i].byte_count, expected[i].byte_count);
    EXPECT_EQ(out[i].time_us, expected[i].time);
  }
  EXPECT_TRUE(out[0].lost);
  EXPECT_FALSE(out[1].lost);

  // Taken, the bytes are free again; an empty block is nothing.
  Push(q, 0, std::string(100, 'f'));
  Push(q, 0, "");
  out.clear();
  ASSERT_TRUE(q.Take(&out, 0ms, kPast, SIZE_MAX));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes.size(), 100u);
  EXPECT_EQ(q.dropped_blocks(), 2u);
}

TEST(CaptureQueue, TakeWaitsForAPushAndEndsOnceClosedAndEmpty) {
  Watchdog dog(60s);
  CaptureQueue q(1 << 20, 1);
  std::vector<QueueEntry> out;
  EXPECT_TRUE(q.Take(&out, 0ms, kPast, SIZE_MAX)) << "nothing yet is no end";
  EXPECT_TRUE(out.empty());
  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    Push(q, 0, "late\0"s);
  });
  ASSERT_TRUE(q.Take(&out, 30s, kPast, SIZE_MAX));
  pusher.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, "late\0"s);
  // What is queued when it closes still comes out, then the end.
  Push(q, 0, "last\0"s);
  q.Close();
  out.clear();
  EXPECT_TRUE(q.Take(&out, 30s, Clock::now() + 30s, SIZE_MAX)) << "gathering stops at the close";
  ASSERT_EQ(out.size(), 1u);
  out.clear();
  EXPECT_FALSE(q.Take(&out, 30s, kPast, SIZE_MAX));
  EXPECT_TRUE(out.empty());
}

TEST(CaptureQueue, TakeGathersUntilItsTimeAndNotWhenThatHasPassed) {
  Watchdog dog(60s);
  struct Case {
    CaseAt at;
    bool gather;  // until a second from now, else until a time that has passed
    std::vector<std::string> first_take;
  };
  const std::vector<Case> cases = {
      {CASE_AT, false, {"a\0"s}},         // passed: what is there, at once
      {CASE_AT, true, {"a\0"s, "b\0"s}},  // ahead: what comes meanwhile too
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    CaptureQueue q(1 << 20, 1);
    Push(q, 0, "a\0"s);
    std::thread pusher([&] {
      std::this_thread::sleep_for(50ms);
      Push(q, 0, "b\0"s);
    });
    std::vector<QueueEntry> out;
    ASSERT_TRUE(q.Take(&out, 30s, c.gather ? Clock::now() + 1s : kPast, SIZE_MAX));
    pusher.join();
    std::vector<std::string> taken;
    for (const QueueEntry& e : out) taken.push_back(e.bytes);
    EXPECT_EQ(taken, c.first_take);
    // Nothing is lost either way: the rest comes with the next Take.
    out.clear();
    ASSERT_TRUE(q.Take(&out, 0ms, kPast, SIZE_MAX));
    EXPECT_EQ(taken.size() + out.size(), 2u);
  }
}

}  // namespace
