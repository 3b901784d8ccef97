// The combining area's states and what each party does with them: the
// resolution by the next owner of the mutex, a holder serving after its own
// record, and a writer claiming a slot.  Each case sets the area's words as
// a process left them (a holder killed mid-batch, a writer killed in its
// slot, another process's garbage) on a fresh channel, runs one party, and
// checks the slots, the batch counters and what a drain then returns.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/channel_region.h"
#include "channel/combine.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "region/combine_area.h"
#include "support/channel_io.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;
namespace pf = ravelin::platform;
namespace rg = ravelin::region;
using rg::SlotState;

// The token of a process that has ended.
std::uint32_t DeadToken() {
  static const std::uint32_t token = [] {
    int fds[2];
    if (::pipe(fds) != 0) return 0u;
    RunChild([&] {
      const std::uint32_t t = pf::ProcessToken();
      return ::write(fds[1], &t, sizeof t) == sizeof t ? 0 : 1;
    });
    std::uint32_t t = 0;
    if (::read(fds[0], &t, sizeof t) != sizeof t) t = 0;
    ::close(fds[0]);
    ::close(fds[1]);
    return t;
  }();
  return token;
}

enum class Who { kLive, kDead };
// A slot as a case leaves it.  A TAKEN slot belongs to the case's batch
// (in the order the slots are listed) unless `low` says otherwise.
struct SlotSpec {
  SlotState state;
  Who who = Who::kLive;
  const char* record = nullptr;  // the payload, with its NUL
  bool abandoned = false;
  std::uint32_t low = 0;       // the word's low bits; for TAKEN, ~0u: the batch's number
  std::uint32_t length = ~0u;  // ~0u: the record's length
  std::uint64_t raw = 0;       // a garbage word instead of all the above
};

enum class Batch {
  kNone,        // counters equal
  kInFlight,    // announced, the first record copied, the holder died
  kCommitted,   // committed, not marked, the holder died
  kRunaway,     // announced far beyond committed: a number no holder writes
  kTornIntent,  // in flight, and the intent's ring state is garbage
};
enum class Party { kResolve, kHolder, kClaim };

// What a slot must be after the party ran.
enum class After { kSame, kFree, kReady, kDone, kClaimed };

struct AreaCase {
  const char* name;
  std::vector<SlotSpec> slots;  // slot i of the area
  Batch batch;
  Party party;
  std::vector<std::string> ring;  // what a drain returns after "pre" (and "own", for a holder)
  std::vector<After> after;       // per slot of `slots`
  int claimed = -1;               // kClaim: the slot a live writer gets (8: none)
  bool loss = false;              // the drain reports a loss
};

constexpr std::uint32_t kOfBatch = ~0u;

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class AreaStates : public ::testing::TestWithParam<AreaCase> {};

TEST_P(AreaStates, EachPartyLeavesEveryRecordOnceAndNoSlotStranded) {
  Watchdog dog(60s);
  const AreaCase& c = GetParam();
  ASSERT_NE(DeadToken(), 0u);
  const std::string name = UniqueName("area");
  CTraceObject t(name.c_str());
  ASSERT_NE(t.m_pSharedMemory, nullptr);
  CSharedMemory* shm = t.m_pSharedMemory;
  ravelin::channel::ChannelSync* sync = ravelin::channel::SyncOf(t);
  ASSERT_NE(sync, nullptr);
  rg::CombineArea* a = shm->Combining();
  ASSERT_EQ(WriteString(t, "pre"), 0);

  // The area as the case leaves it, written under the mutex as a holder
  // would have.  Committed batches so far: 5.
  ASSERT_TRUE(sync->mutex->TryLock());
  const std::uint64_t done_before = 5;
  const std::uint64_t number = done_before + 1;
  const std::uint32_t batch = static_cast<std::uint32_t>(number) & rg::kBatchMask;
  const CSharedMemory::RingState pre = shm->SaveRingState();
  rg::CombineIntent& in = a->intent;
  in = rg::CombineIntent{pre.size,   pre.start, pre.end, pre.wrap, pre.loss,
                         pre.resets, 0,         {},      {},       {}};
  std::vector<std::uint64_t> before(c.slots.size());
  for (unsigned i = 0; i < c.slots.size(); ++i) {
    const SlotSpec& s = c.slots[i];
    rg::CombineSlot& slot = a->slots[i];
    const std::uint32_t token = s.who == Who::kLive ? pf::ProcessToken() : DeadToken();
    const std::size_t n = s.record != nullptr ? std::strlen(s.record) + 1 : 0;
    if (n > 0) std::memcpy(slot.payload, s.record, n);
    slot.length = s.length != ~0u ? s.length : static_cast<std::uint32_t>(n);
    const std::uint32_t low = s.state == SlotState::kTaken && s.low == kOfBatch ? batch : s.low;
    slot.state = s.raw != 0 ? s.raw
                 : s.state == SlotState::kFree
                     ? 0
                     : rg::SlotWord(s.state, token, low) | (s.abandoned ? rg::kAbandoned : 0);
    if (s.state == SlotState::kTaken && s.low == kOfBatch && s.raw == 0)
      in.order[in.count++] = static_cast<std::uint8_t>(i);
    before[i] = slot.state;
  }
  // Some slot may be in use: the hint a writer sets after its publish.
  a->header.in_use = 1;
  // The batch's records that reached the ring before the holder died.
  const bool in_flight = c.batch == Batch::kInFlight || c.batch == Batch::kTornIntent;
  const std::uint32_t copied = in_flight ? 1 : c.batch == Batch::kCommitted ? in.count : 0;
  for (std::uint32_t k = 0; k < copied && k < in.count; ++k) {
    rg::CombineSlot& slot = a->slots[in.order[k]];
    std::int32_t n = 0;
    ASSERT_EQ(shm->Write(slot.payload, slot.length, &n), 0);
    in.results[k] = rg::PackResult({n, shm->IsWrapped(), 0});
  }
  rg::CombineHeader& h = a->header;
  h.committed = h.marked = h.announced = done_before;
  if (in_flight) h.announced = number;
  if (c.batch == Batch::kTornIntent) in.size = -5;
  if (c.batch == Batch::kCommitted) h.announced = h.committed = number;
  if (c.batch == Batch::kRunaway) h.announced = number + 1000;

  switch (c.party) {
    case Party::kResolve:
      ravelin::channel::ResolveLocked(shm, true);
      sync->mutex->Unlock();
      break;
    case Party::kHolder: {
      // A writer that finds the mutex free: it resolves, writes its own
      // record and serves what waits.
      sync->mutex->Unlock();
      ASSERT_EQ(WriteString(t, "own"), 0);
      break;
    }
    case Party::kClaim:
      sync->mutex->Unlock();
      EXPECT_EQ(rg::CombineView(a).Claim(pf::ProcessToken(), 0), static_cast<unsigned>(c.claimed));
      break;
  }

  ASSERT_EQ(c.after.size(), c.slots.size());
  for (unsigned i = 0; i < c.slots.size(); ++i) {
    const std::uint64_t w = pf::LoadRelaxed(&a->slots[i].state);
    switch (c.after[i]) {
      case After::kSame: EXPECT_EQ(w, before[i]) << "slot " << i; break;
      case After::kFree: EXPECT_EQ(w, 0u) << "slot " << i; break;
      case After::kReady:
        EXPECT_EQ(rg::StateOf(w), SlotState::kReady) << "slot " << i;
        EXPECT_EQ(rg::TokenOf(w), rg::TokenOf(before[i])) << "slot " << i;
        break;
      case After::kClaimed:
        EXPECT_EQ(w, rg::SlotWord(SlotState::kFilling, pf::ProcessToken(), 0)) << "slot " << i;
        break;
      case After::kDone: {
        EXPECT_EQ(rg::StateOf(w), SlotState::kDone) << "slot " << i;
        EXPECT_EQ(rg::TokenOf(w), rg::TokenOf(before[i])) << "slot " << i;
        const rg::SlotResult r = rg::UnpackResult(rg::LowOf(w));
        EXPECT_EQ(r.rc, 0) << "slot " << i;
        EXPECT_EQ(static_cast<std::uint32_t>(r.written),
                  std::min(a->slots[i].length, rg::kSlotPayload))
            << "slot " << i;
        break;
      }
    }
  }
  // No batch half done once a party of the mutex went through.
  if (c.party != Party::kClaim) {
    EXPECT_EQ(pf::LoadRelaxed(&h.committed), pf::LoadRelaxed(&h.announced));
    EXPECT_EQ(pf::LoadRelaxed(&h.marked), pf::LoadRelaxed(&h.committed));
    if (in_flight) {
      EXPECT_EQ(pf::LoadRelaxed(&h.committed), number) << "the batch was not committed";
    }
  }
  int wrapped = 0;
  std::vector<std::string> expected{"pre"};
  if (c.loss) expected.clear();  // the repair removed what the header claimed
  expected.insert(expected.end(), c.ring.begin(), c.ring.end());
  EXPECT_EQ(DrainStrings(t, &wrapped), expected);
  EXPECT_EQ(wrapped, c.loss ? 1 : 0);
}

using S = SlotSpec;
constexpr SlotState kFree = SlotState::kFree, kFilling = SlotState::kFilling,
                    kReady = SlotState::kReady, kTaken = SlotState::kTaken,
                    kDone = SlotState::kDone;
constexpr After kSame = After::kSame, kToFree = After::kFree, kToReady = After::kReady,
                kToDone = After::kDone, kToClaimed = After::kClaimed;

// Seven slots busy for the claims: a live writer's record waiting.
std::vector<SlotSpec> BusyBut(SlotSpec last) {
  std::vector<SlotSpec> v(7, S{kReady, Who::kLive, "w"});
  v.push_back(last);
  return v;
}
std::vector<After> SameBut(After last) {
  std::vector<After> v(7, kSame);
  v.push_back(last);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Combining, AreaStates,
    ::testing::Values(
        // A holder serves what waits, and only that.
        AreaCase{"HolderServesReadyInSlotOrder",
                 {S{kReady, Who::kLive, "r0"}, S{kFree}, S{kReady, Who::kLive, "r2"}},
                 Batch::kNone,
                 Party::kHolder,
                 {"own", "r0", "r2"},
                 {kToDone, kSame, kToDone}},
        AreaCase{"HolderServesADeadWritersReadyRecord",
                 {S{kReady, Who::kDead, "gone"}},
                 Batch::kNone,
                 Party::kHolder,
                 {"own", "gone"},
                 {kToDone}},
        AreaCase{"HolderLeavesFillingAndDoneSlots",
                 {S{kFilling, Who::kLive, "f"}, S{kDone, Who::kLive, "d", false, 5},
                  S{kFilling, Who::kDead, "fd"}, S{kDone, Who::kDead, "dd"}},
                 Batch::kNone,
                 Party::kHolder,
                 {"own"},
                 {kSame, kSame, kSame, kSame}},
        AreaCase{"HolderClampsAForeignLength",
                 {S{kReady, Who::kLive, "long", false, 0, 0xFFFFFFFFu}},
                 Batch::kNone,
                 Party::kHolder,
                 {"own", "long"},
                 {kToDone}},
        // The resolution of a holder that died.
        AreaCase{"InFlightBatchIsWrittenOnceFromTheIntent",
                 {S{kTaken, Who::kLive, "t0", false, kOfBatch},
                  S{kTaken, Who::kLive, "t1", false, kOfBatch},
                  S{kTaken, Who::kDead, "t2", false, kOfBatch}},
                 Batch::kInFlight,
                 Party::kResolve,
                 {"t0", "t1", "t2"},
                 {kToDone, kToDone, kToDone}},
        AreaCase{"InFlightBatchFreesAnAbandonedSlot",
                 {S{kTaken, Who::kLive, "t0", true, kOfBatch},
                  S{kTaken, Who::kLive, "t1", false, kOfBatch}},
                 Batch::kInFlight,
                 Party::kResolve,
                 {"t0", "t1"},
                 {kToFree, kToDone}},
        AreaCase{"CommittedBatchIsMarkedNotWrittenAgain",
                 {S{kTaken, Who::kLive, "c0", false, kOfBatch},
                  S{kTaken, Who::kLive, "c1", true, kOfBatch}},
                 Batch::kCommitted,
                 Party::kResolve,
                 {"c0", "c1"},
                 {kToDone, kToFree}},
        AreaCase{"TakenSlotOfNoBatchWaitsAgain",
                 {S{kTaken, Who::kLive, "x", false, 77}},
                 Batch::kNone,
                 Party::kResolve,
                 {},
                 {kToReady}},
        AreaCase{
            "TakenSlotOfAnotherBatchWaitsAgainAndTheBatchIsWritten",
            {S{kTaken, Who::kLive, "t0", false, kOfBatch}, S{kTaken, Who::kLive, "old", false, 3}},
            Batch::kInFlight,
            Party::kResolve,
            {"t0"},
            {kToDone, kToReady}},
        AreaCase{"RunawayAnnouncementIsDropped",
                 {S{kTaken, Who::kLive, "x", false, kOfBatch}},
                 Batch::kRunaway,
                 Party::kResolve,
                 {},
                 {kToReady}},
        AreaCase{"TornIntentIsRepairedAndTheBatchWritten",
                 {S{kTaken, Who::kLive, "t0", false, kOfBatch},
                  S{kTaken, Who::kLive, "t1", false, kOfBatch}},
                 Batch::kTornIntent,
                 Party::kResolve,
                 {"t0", "t1"},
                 {kToDone, kToDone},
                 -1,
                 true},
        // A writer's claim: the first free slot, else one a dead writer left.
        AreaCase{"ClaimTakesAFreeSlot",
                 BusyBut(S{kFree}),
                 Batch::kNone,
                 Party::kClaim,
                 {},
                 SameBut(kToClaimed),
                 7},
        AreaCase{"ClaimReclaimsADeadWritersFillingSlot",
                 BusyBut(S{kFilling, Who::kDead, "f"}),
                 Batch::kNone,
                 Party::kClaim,
                 {},
                 SameBut(kToClaimed),
                 7},
        AreaCase{"ClaimReclaimsADeadWritersDoneSlot",
                 BusyBut(S{kDone, Who::kDead, "d"}),
                 Batch::kNone,
                 Party::kClaim,
                 {},
                 SameBut(kToClaimed),
                 7},
        AreaCase{"ClaimLeavesALiveWritersSlots",
                 BusyBut(S{kDone, Who::kLive, "d"}),
                 Batch::kNone,
                 Party::kClaim,
                 {},
                 SameBut(kSame),
                 8},
        AreaCase{"ClaimLeavesADeadWritersReadyRecord",
                 BusyBut(S{kReady, Who::kDead, "r"}),
                 Batch::kNone,
                 Party::kClaim,
                 {},
                 SameBut(kSame),
                 8},
        AreaCase{"ClaimReclaimsAGarbageWord",
                 BusyBut(S{kFree, Who::kLive, nullptr, false, 0, ~0u, ~std::uint64_t{0}}),
                 Batch::kNone,
                 Party::kClaim,
                 {},
                 SameBut(kToClaimed),
                 7}),
    [](const ::testing::TestParamInfo<AreaCase>& p) { return std::string(p.param.name); });

}  // namespace
