// The viewer's inbox: order, the bound and the drops it counts, and the
// wake-up that no producer's block may miss.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/view_inbox.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ravelin::test::Watchdog;
namespace tools = ravelin::tools;

bool Woken(const tools::Inbox& inbox, int timeout_ms = 0) {
  struct pollfd p = {inbox.wake_fd(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(Inbox, HandsOverEveryBlockInOrderWithOneWakeUp) {
  tools::Inbox inbox(2);
  ASSERT_GE(inbox.wake_fd(), 0);
  EXPECT_FALSE(Woken(inbox));
  const tools::Received when = tools::Received::Now();
  inbox.Post(0, "a\0b"s, false, when);
  EXPECT_TRUE(Woken(inbox));
  inbox.Post(1, "c", true);
  inbox.Post(0, "", true);  // no block
  inbox.Post(2, "no such channel", false);
  tools::Inbox::Batch batch = inbox.Take();
  EXPECT_FALSE(Woken(inbox)) << "the wake-up outlived the batch that took it";
  ASSERT_EQ(batch.arrivals.size(), 2u);
  EXPECT_EQ(batch.arrivals[0].channel, 0u);
  EXPECT_EQ(batch.arrivals[0].bytes, "a\0b"s);
  EXPECT_FALSE(batch.arrivals[0].follows_loss);
  EXPECT_EQ(batch.arrivals[0].received.steady, when.steady);
  EXPECT_EQ(batch.arrivals[0].received.wall, when.wall);
  EXPECT_EQ(batch.arrivals[1].channel, 1u);
  EXPECT_EQ(batch.arrivals[1].bytes, "c");
  EXPECT_TRUE(batch.arrivals[1].follows_loss);
  EXPECT_EQ(batch.dropped, 0u);
  EXPECT_EQ(batch.dropped_after, (std::vector<std::uint64_t>{0, 0}));
  // An empty inbox wakes again with its next block.
  EXPECT_TRUE(inbox.Take().arrivals.empty());
  inbox.Post(1, "d", false);
  EXPECT_TRUE(Woken(inbox));
}

// What does not fit is counted for its channel and travels with the
// channel's next block, or with the batch when none followed.
TEST(Inbox, DropsWhatDoesNotFitAndSaysWhere) {
  tools::Inbox inbox(2, 10);
  inbox.Post(0, "aaaa", false);
  inbox.Post(1, "bbbbb", false);
  inbox.Post(0, "ccc", false);  // 12 bytes: dropped
  inbox.Post(1, "dd", false);   // dropped
  inbox.Post(1, "ee", false);   // dropped
  inbox.Post(0, "f", false);    // 10 bytes: fits
  tools::Inbox::Batch batch = inbox.Take();
  ASSERT_EQ(batch.arrivals.size(), 3u);
  EXPECT_EQ(batch.arrivals[0].dropped_before, 0u);
  EXPECT_EQ(batch.arrivals[1].dropped_before, 0u);
  EXPECT_EQ(batch.arrivals[2].bytes, "f");
  EXPECT_EQ(batch.arrivals[2].dropped_before, 1u) << "channel 0 lost \"ccc\" just before";
  EXPECT_EQ(batch.dropped_after, (std::vector<std::uint64_t>{0, 2}))
      << "channel 1 lost two after its last";
  EXPECT_EQ(batch.dropped, 3u);
  // The bound counts from the batch on: a full inbox again takes blocks, and
  // counts are never told twice.
  inbox.Post(1, "gggggggggg", false);
  batch = inbox.Take();
  ASSERT_EQ(batch.arrivals.size(), 1u);
  EXPECT_EQ(batch.arrivals[0].dropped_before, 0u);
  EXPECT_EQ(batch.dropped_after, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(batch.dropped, 0u);
}

// Producers on several threads against a printer that waits on the wake-up
// alone: a lost wake-up leaves blocks waiting and the wait runs out.  Every
// block is either shown or counted, each producer's in the order it posted.
TEST(Inbox, ProducersOnManyThreadsLoseNoWakeUpAndAccountForEveryBlock) {
  Watchdog dog(120s);
  for (std::size_t bound : {std::size_t{1} << 30, std::size_t{4096}}) {
    SCOPED_TRACE(testing::Message() << "bound " << bound);
    constexpr std::size_t kProducers = 4;
    constexpr int kBlocks = 20000;
    tools::Inbox inbox(kProducers, bound);
    std::atomic<std::size_t> finished{0};
    std::vector<std::thread> producers;
    for (std::size_t p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kBlocks; ++i) inbox.Post(p, std::to_string(i), false);
        finished.fetch_add(1);
      });
    std::vector<long> last(kProducers, -1);
    std::uint64_t shown = 0, dropped = 0, dropped_told = 0;
    bool in_order = true;
    while (shown + dropped < kProducers * kBlocks) {
      // Generous: a wake-up is due within microseconds of a block.
      if (!Woken(inbox, 20000)) break;
      tools::Inbox::Batch batch = inbox.Take();
      for (const tools::Arrival& a : batch.arrivals) {
        in_order = in_order && std::stol(a.bytes) > last[a.channel];
        last[a.channel] = std::stol(a.bytes);
        dropped_told += a.dropped_before;
      }
      for (std::uint64_t n : batch.dropped_after) dropped_told += n;
      shown += batch.arrivals.size();
      dropped += batch.dropped;
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(shown + dropped, kProducers * kBlocks) << "blocks left waiting without a wake-up";
    EXPECT_EQ(dropped_told, dropped);
    EXPECT_TRUE(in_order);
    if (bound > 4096) {
      EXPECT_EQ(dropped, 0u);
    }
  }
}

}  // namespace
