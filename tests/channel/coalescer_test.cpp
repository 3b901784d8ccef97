// The Coalescer's policy on a channel of the test's making, on a clock that
// moves only when it is read: the window from the fill rate, and the ends of
// a gathering (no activation, a full or corrupt ring, a waiting writer, a
// stop, the fill passing the mark) and how often it looks at the fill.
#include "channel/coalescer.h"

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"

namespace ravelin::channel {
namespace {

using ravelin::test::CaseAt;

// A channel whose answers the case chooses, as functions of the time.
class FakeChannel {
 public:
  static constexpr std::int64_t kStart = 1000000;
  static constexpr std::int64_t kNever = INT64_MAX;

  bool pending = true;
  std::function<std::int32_t(std::int64_t)> held = [](std::int64_t) { return 0; };
  std::int64_t writer_waits_from = kNever;  // elapsed ns
  std::int64_t stop_from = kNever;          // elapsed ns
  std::int64_t tick = 100;                  // ns that each reading of the clock takes

  bool ActivationPending() const { return pending; }
  std::int32_t HeldBytes() {
    ++fill_looks;
    return held(elapsed());
  }
  bool WriterWaits() const { return elapsed() >= writer_waits_from; }
  bool Stopping() const { return elapsed() >= stop_from; }
  std::int64_t Now() {
    ++clock_reads;
    last_reading = now_;
    now_ += tick;
    return last_reading;
  }
  void Pause() {}

  // The time from the first reading of the clock to the last one.
  std::int64_t gathered() const { return clock_reads == 0 ? 0 : last_reading - kStart; }
  int clock_reads = 0;
  int fill_looks = 0;
  std::int64_t last_reading = kStart;

 private:
  std::int64_t elapsed() const { return last_reading - kStart; }
  std::int64_t now_ = kStart;
};

struct Drain {
  std::int64_t at;
  long bytes;
};

// A coalescer after the drains `drains`.
Coalescer After(const std::vector<Drain>& drains) {
  Coalescer c;
  for (const Drain& d : drains) c.Drained(d.at, d.bytes);
  return c;
}

TEST(Coalescer, TheWindowIsTheTimeTheFillRateTakesToTheMarkAtMost50Microseconds) {
  struct Case {
    CaseAt at;
    std::vector<Drain> drains;
    std::int32_t held;
    std::int64_t window;
  };
  const Case cases[] = {
      // No rate yet: the whole window, up to the mark.
      {CASE_AT, {}, 0, kMaxCoalesceNs},
      {CASE_AT, {{1000, 500}}, kFillMark - 1, kMaxCoalesceNs},
      // At or past the mark, or a count no header can hold: drain at once.
      {CASE_AT, {}, kFillMark, 0},
      {CASE_AT, {}, RAVELIN_CHANNEL_CAPACITY, 0},
      {CASE_AT, {}, -1, 0},
      // 1000 bytes in 1000 ns: 1 byte/ns.
      {CASE_AT, {{1000, 0}, {2000, 1000}}, 0, kMaxCoalesceNs},  // 65536 ns to the mark
      {CASE_AT, {{1000, 0}, {2000, 1000}}, 60000, kFillMark - 60000},
      {CASE_AT, {{1000, 0}, {2000, 1000}}, kFillMark - 1, 1},
      // The rate is smoothed: the mean of the known rate and the new one.
      {CASE_AT, {{1000, 0}, {2000, 1000}, {3000, 3000}}, 60000, (kFillMark - 60000) / 2},
      {CASE_AT, {{1000, 0}, {2000, 1000}, {3000, 0}}, 60000, (kFillMark - 60000) * 2},
      // A drain that the clock does not show as later adds no rate.
      {CASE_AT, {{1000, 0}, {2000, 1000}, {2000, 999999}}, 60000, kFillMark - 60000},
      // Drains of nothing know no rate.
      {CASE_AT, {{1000, 0}, {2000, 0}}, 60000, kMaxCoalesceNs},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    EXPECT_EQ(After(c.drains).Window(c.held), c.window);
  }
}

TEST(Coalescer, AnIdleFullOrCorruptChannelIsDrainedAtOnce) {
  struct Case {
    CaseAt at;
    bool pending;
    std::int32_t held;
  };
  const Case cases[] = {
      {CASE_AT, false, 0},                        // no activation: a lone record waits for nothing
      {CASE_AT, true, kFillMark},                 // the ring is at the mark
      {CASE_AT, true, RAVELIN_CHANNEL_CAPACITY},  // full
      {CASE_AT, true, -7},                        // a corrupt header
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    FakeChannel channel;
    channel.pending = c.pending;
    channel.held = [&](std::int64_t) { return c.held; };
    Coalescer().Gather(channel);
    EXPECT_EQ(channel.clock_reads, 0) << "the gathering waited";
  }
}

TEST(Coalescer, AGatheringEndsWithItsWindowOrAtTheFirstLookThatSeesAReason) {
  constexpr std::int64_t kTick = 100;
  struct Case {
    CaseAt at;
    std::vector<Drain> drains;
    std::int32_t held_first;    // until `fill_changes`
    std::int64_t fill_changes;  // elapsed ns
    std::int32_t held_then;
    std::int64_t writer_waits_from;
    std::int64_t stop_from;
    std::int64_t earliest, latest;  // of the time gathered
  };
  const std::int64_t never = FakeChannel::kNever;
  const Case cases[] = {
      // Nothing happens: the whole window.
      {CASE_AT, {}, 0, never, 0, never, never, kMaxCoalesceNs, kMaxCoalesceNs + kTick},
      {CASE_AT,
       {{1000, 0}, {2000, 1000}},
       60000,
       never,
       0,
       never,
       never,
       kFillMark - 60000,
       kFillMark - 60000 + kTick},
      // A writer that waits for a drain, or a stop, is seen at the next look.
      {CASE_AT, {}, 0, never, 0, 10000, never, 10000, 10000 + kLookNs + kTick},
      {CASE_AT, {}, 0, never, 0, never, 10000, 10000, 10000 + kLookNs + kTick},
      {CASE_AT, {}, 0, never, 0, 0, never, kLookNs, kLookNs + kTick},
      // The fill is looked at less often: the mark passed, or a corrupt
      // count, is seen at the next look at the fill.
      {CASE_AT, {}, 0, 20000, kFillMark, never, never, 20000, 20000 + kFillLookNs + kTick},
      {CASE_AT, {}, 0, 20000, -1, never, never, 20000, 20000 + kFillLookNs + kTick},
      // A fill that grows below the mark ends nothing.
      {CASE_AT, {}, 0, 20000, kFillMark - 1, never, never, kMaxCoalesceNs, kMaxCoalesceNs + kTick},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    FakeChannel channel;
    channel.tick = kTick;
    channel.held = [&](std::int64_t elapsed) {
      return elapsed < c.fill_changes ? c.held_first : c.held_then;
    };
    channel.writer_waits_from = c.writer_waits_from;
    channel.stop_from = c.stop_from;
    After(c.drains).Gather(channel);
    EXPECT_GE(channel.gathered(), c.earliest);
    EXPECT_LE(channel.gathered(), c.latest);
  }
}

TEST(Coalescer, TheFillIsLookedAtOnceEvery4MicrosecondsAtMost) {
  // Each look at the fill costs the next writer a transfer of the header's
  // cache line: over a whole window, the first look and one per kFillLookNs.
  for (std::int64_t tick : {10, 100, 1000}) {
    SCOPED_TRACE(tick);
    FakeChannel channel;
    channel.tick = tick;
    Coalescer().Gather(channel);
    EXPECT_GE(channel.gathered(), kMaxCoalesceNs);
    EXPECT_LE(channel.fill_looks, 1 + kMaxCoalesceNs / kFillLookNs);
    EXPECT_GE(channel.fill_looks, kMaxCoalesceNs / kFillLookNs - 1);
  }
}

}  // namespace
}  // namespace ravelin::channel
