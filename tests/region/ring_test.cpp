// The ring operations of the shared region (region/ring.cpp): the write's fit
// and overflow paths, refused writes, the drains in one step and in two,
// and the repair of corrupt headers.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravelin/ravelin.h"
#include "region/shared_memory.h"
#include "support/case_at.h"
#include "support/channel_io.h"
#include "support/test_support.h"

namespace {

using namespace ravelin::test;

struct Header {
  std::int32_t size, start, end, wrap;
  bool operator==(const Header&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Header& h) {
  return os << "{size " << h.size << ", start " << h.start << ", end " << h.end << ", wrap "
            << h.wrap << "}";
}

// A ring on a channel of its own, with a model of what it must hold: the
// newest bytes written since the last drain, up to the capacity.
class Ring {
 public:
  Ring() : name_(UniqueName("ring")) { EXPECT_EQ(shm_.Create(name_.c_str(), kCapacity), 0); }

  Header header() const {
    const SharedMemoryHeader& h = *shm_.m_pSharedMemoryHeader;
    return {h.m_lSize, h.m_lStart, h.m_lEnd, h.m_lWrap};
  }
  SharedMemoryHeader& raw() { return *shm_.m_pSharedMemoryHeader; }

  long Write(std::int64_t length) {
    std::vector<unsigned char> bytes(length > 0 ? static_cast<std::size_t>(length) : 0);
    for (auto& b : bytes) b = static_cast<unsigned char>(next_++ * 131 + 7);
    std::int32_t written = -1;
    long rc = shm_.Write(bytes.data(), length, &written);
    if (rc == 0) {
      model_.insert(model_.end(), bytes.begin(), bytes.end());
      EXPECT_EQ(written, length);
    } else {
      EXPECT_EQ(written, 0);
    }
    return rc;
  }

  // Drains with a destination of `room` bytes; checks the bytes against the
  // model when it succeeds.
  long Drain(std::int64_t room, std::int32_t* drained = nullptr) {
    std::vector<unsigned char> out(static_cast<std::size_t>(room > 0 ? room : 0) + 1, 0xEE);
    std::int32_t n = -1;
    long rc = shm_.Read(out.data(), room, &n);
    if (drained) *drained = n;
    if (rc != 0) {
      EXPECT_EQ(n, 0);
      return rc;
    }
    std::size_t keep =
        model_.size() < static_cast<std::size_t>(kCapacity) ? model_.size() : kCapacity;
    EXPECT_EQ(static_cast<std::size_t>(n), keep);
    EXPECT_TRUE(
        std::equal(model_.end() - static_cast<std::ptrdiff_t>(keep), model_.end(), out.begin()))
        << "drained bytes differ from the newest bytes written";
    EXPECT_EQ(out[static_cast<std::size_t>(n)], 0xEE) << "drain wrote past its count";
    model_.clear();
    return rc;
  }

  // A two-step drain with `between` run while the claimed bytes are copied
  // (writers append, another party drains, a header breaks); checks the
  // whole drain against the model as Drain does.
  template <class F>
  void DrainInTwoSteps(F between) {
    CSharedMemory::Claim claim;
    ASSERT_TRUE(shm_.ClaimForCopy(1, kCapacity, &claim));
    std::vector<unsigned char> out(static_cast<std::size_t>(kCapacity) + 1, 0xEE);
    shm_.CopyClaimed(claim, out.data());
    between();
    std::int32_t n = -1;
    ASSERT_EQ(shm_.FinishClaimed(claim, out.data(), kCapacity, &n), 0);
    std::size_t keep =
        model_.size() < static_cast<std::size_t>(kCapacity) ? model_.size() : kCapacity;
    EXPECT_EQ(static_cast<std::size_t>(n), keep);
    EXPECT_TRUE(
        std::equal(model_.end() - static_cast<std::ptrdiff_t>(keep), model_.end(), out.begin()))
        << "drained bytes differ from the newest bytes written";
    // Past the count lies what a forgotten copy left: no check there.
    EXPECT_EQ(header(), (Header{0, 0, 0, 0}));
    model_.clear();
  }

  void ForgetModel() { model_.clear(); }
  CSharedMemory& shm() { return shm_; }

 private:
  std::string name_;
  CSharedMemory shm_;
  std::vector<unsigned char> model_;
  unsigned next_ = 1;
};

struct WriteCase {
  CaseAt at;
  std::vector<std::int64_t> writes;
  Header after;
  int wrapped;
};

TEST(Ring, WritesFollowTheFitAndOverflowPaths) {
  const WriteCase cases[] = {
      {CASE_AT, {10}, {10, 0, 10, 0}, 0},
      {CASE_AT, {0}, {0, 0, 0, 0}, 0},
      {CASE_AT, {kCapacity}, {kCapacity, 0, 0, 0}, 0},
      {CASE_AT, {kCapacity, 1}, {kCapacity, 1, 1, 1}, 1},
      {CASE_AT, {kCapacity - 72, 72}, {kCapacity, 0, 0, 0}, 0},
      {CASE_AT, {kCapacity - 72, 100}, {kCapacity, 28, 28, 1}, 1},
      {CASE_AT, {72, kCapacity, kCapacity - 72}, {kCapacity, kCapacity, kCapacity, 2}, 1},
      {CASE_AT, {72, kCapacity, kCapacity - 72, 0}, {kCapacity, 0, 0, 2}, 1},
      {CASE_AT, {kCapacity, 1, 1, 1}, {kCapacity, 3, 3, 3}, 1},
      {CASE_AT, {100, kCapacity - 100, 5000, 0, 7}, {kCapacity, 5007, 5007, 2}, 1},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    Ring r;
    for (auto len : c.writes) ASSERT_EQ(r.Write(len), 0);
    EXPECT_EQ(r.header(), c.after);
    EXPECT_EQ(r.shm().IsWrapped(), c.wrapped);
    // A drain one byte short fails and keeps everything; an exact one works.
    if (c.after.size > 0) {
      EXPECT_EQ(r.Drain(c.after.size - 1), E_SHAREDMEMORY);
      EXPECT_EQ(r.header(), c.after);
    }
    EXPECT_EQ(r.Drain(c.after.size), 0);
    EXPECT_EQ(r.header(), (Header{0, 0, 0, 0}));
    EXPECT_EQ(r.shm().IsWrapped(), 0);
  }
}

TEST(Ring, RefusedWritesChangeNothing) {
  struct Refused {
    CaseAt at;
    std::int64_t length;
  };
  const Refused cases[] = {
      {CASE_AT, kCapacity + 1},
      {CASE_AT, -1},
      {CASE_AT, INT32_MIN},
      {CASE_AT, std::int64_t{1} << 40},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    Ring r;
    ASSERT_EQ(r.Write(5), 0);
    std::int32_t written = 9;
    EXPECT_EQ(r.shm().Write("x", c.length, &written), E_SHAREDMEMORY);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(r.header(), (Header{5, 0, 5, 0}));
    EXPECT_EQ(r.Drain(kCapacity), 0);
  }
}

TEST(Ring, OverflowQueriesAndEmptyDrains) {
  Ring r;
  std::int32_t n = 9;
  unsigned char b[1];
  EXPECT_EQ(r.shm().Read(b, 0, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(r.shm().Read(b, -1, &n), E_SHAREDMEMORY);
  ASSERT_EQ(r.Write(kCapacity), 0);
  EXPECT_EQ(r.shm().WouldOverflow(0), 0);
  EXPECT_EQ(r.shm().WouldOverflow(1), 1);
  EXPECT_EQ(r.shm().IsWrapped(), 0);
  EXPECT_EQ(r.Drain(kCapacity), 0);
  EXPECT_EQ(r.shm().WouldOverflow(kCapacity), 0);
  EXPECT_EQ(r.shm().WouldOverflow(kCapacity + 1), 1);
}

// Whatever another process left in the header, no operation reads or writes
// outside the data area, and the ring comes back consistent, reporting the
// loss once.
TEST(Ring, CorruptHeadersAreRepairedWithoutTouchingOutsideTheDataArea) {
  struct Corrupt {
    CaseAt at;
    std::int32_t max, size, start, end, wrap;
  };
  const Corrupt cases[] = {
      {CASE_AT, kCapacity, kCapacity + 1, 0, 0, 0},
      {CASE_AT, kCapacity, -5, 0, 0, 0},
      {CASE_AT, kCapacity, 10, -3, 10, 0},
      {CASE_AT, kCapacity, 10, 0, kCapacity + 100, 0},
      {CASE_AT, kCapacity, kCapacity, kCapacity + 1, kCapacity + 1, 1},
      {CASE_AT, kCapacity, 10, 5, 5, 3},         // a wrap count with a small size
      {CASE_AT, kCapacity, 10, 0, 4, 0},         // torn: end and size disagree
      {CASE_AT, kCapacity, kCapacity, 7, 9, 2},  // torn: start and end disagree
      {CASE_AT, kCapacity, 0, 0, 0, -1},
      {CASE_AT, 1 << 30, kCapacity, 0, 0, 0},
      {CASE_AT, -1, 10, 0, 10, 0},
      {CASE_AT, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
      {CASE_AT, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    for (int op = 0; op < 3; ++op) {  // the first operation after the damage
      Ring r;
      ASSERT_EQ(r.Write(300), 0);
      SharedMemoryHeader& h = r.raw();
      h.m_lMaxSize = c.max;
      h.m_lSize = c.size;
      h.m_lStart = c.start;
      h.m_lEnd = c.end;
      h.m_lWrap = c.wrap;
      r.ForgetModel();
      std::vector<unsigned char> out(kCapacity);
      std::int32_t n = 0;
      if (op == 0) {
        EXPECT_EQ(r.Write(40), 0);
      } else if (op == 1) {
        EXPECT_EQ(r.shm().Read(out.data(), kCapacity, &n), 0);
        EXPECT_EQ(n, 0) << "a repaired ring holds nothing";
        EXPECT_EQ(r.Write(40), 0);
      } else {
        EXPECT_EQ(r.shm().IsWrapped(), 1) << "the loss shows before the drain";
        EXPECT_EQ(r.Write(40), 0);
      }
      EXPECT_EQ(h.m_lMaxSize, kCapacity);
      EXPECT_EQ(r.shm().IsWrapped(), op == 1 ? 0 : 1);
      EXPECT_EQ(r.Drain(kCapacity), 0);
      EXPECT_EQ(r.shm().IsWrapped(), 0);
      ASSERT_EQ(r.Write(kCapacity), 0);
      ASSERT_EQ(r.Write(1), 0);
      EXPECT_EQ(r.Drain(kCapacity), 0) << "the ring works normally again";
    }
  }
}

// A drain copied without the mutex delivers each byte once, oldest first,
// whatever happened to the ring while it copied.
TEST(Ring, TwoStepDrainsTakeEveryByteOnceWhateverHappensMeanwhile) {
  struct Case {
    const char* what;
    std::int64_t before;     // bytes held at the claim
    void (*between)(Ring&);  // while the claimed bytes are copied
    bool wrapped_after;      // IsWrapped just before the finish
  };
  const Case cases[] = {
      {"nothing", 5000, [](Ring&) {}, false},
      {"writers append", 5000,
       [](Ring& r) {
         ASSERT_EQ(r.Write(300), 0);
         ASSERT_EQ(r.Write(7000), 0);
       },
       false},
      {"writers fill the ring exactly", 5000,
       [](Ring& r) { ASSERT_EQ(r.Write(kCapacity - 5000), 0); }, false},
      {"a writer overflows", 5000,
       [](Ring& r) {
         ASSERT_EQ(r.Write(kCapacity - 5000), 0);
         ASSERT_EQ(r.Write(10), 0);
       },
       true},
      {"another party drains, writers go on", 5000,
       [](Ring& r) {
         ASSERT_EQ(r.Write(100), 0);
         EXPECT_EQ(r.Drain(kCapacity), 0);
         ASSERT_EQ(r.Write(40), 0);
       },
       false},
      {"another party drains a larger ring", 5000,
       [](Ring& r) {
         ASSERT_EQ(r.Write(20000), 0);
         EXPECT_EQ(r.Drain(kCapacity), 0);
         ASSERT_EQ(r.Write(30000), 0);
       },
       false},
      {"the header breaks", 5000,
       [](Ring& r) {
         r.raw().m_lEnd = 3;  // torn: end and size disagree
         r.ForgetModel();
         ASSERT_EQ(r.Write(60), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ring r;
    ASSERT_EQ(r.Write(c.before), 0);
    r.DrainInTwoSteps([&] {
      c.between(r);
      EXPECT_EQ(r.shm().IsWrapped(), c.wrapped_after ? 1 : 0);
    });
    EXPECT_EQ(r.shm().IsWrapped(), 0);
    ASSERT_EQ(r.Write(100), 0);
    EXPECT_EQ(r.Drain(kCapacity), 0) << "the ring works normally after it";
  }
}

TEST(Ring, TwoStepDrainsClaimOnlyAnUnwrappedRingThatFits) {
  CSharedMemory::Claim claim;
  Ring small;
  ASSERT_EQ(small.Write(100), 0);
  EXPECT_FALSE(small.shm().ClaimForCopy(101, kCapacity, &claim)) << "below the minimum";
  EXPECT_FALSE(small.shm().ClaimForCopy(1, 99, &claim)) << "more than the destination holds";
  EXPECT_TRUE(small.shm().ClaimForCopy(100, 100, &claim));
  EXPECT_EQ(claim.bytes, 100);
  Ring empty;
  EXPECT_FALSE(empty.shm().ClaimForCopy(0, kCapacity, &claim));
  Ring wrapped;
  ASSERT_EQ(wrapped.Write(kCapacity), 0);
  ASSERT_EQ(wrapped.Write(1), 0);
  EXPECT_FALSE(wrapped.shm().ClaimForCopy(1, kCapacity, &claim)) << "a wrapped ring drains locked";
  EXPECT_EQ(claim.bytes, 0);
}

TEST(Ring, WrapCountSaturatesInsteadOfTurningNegative) {
  Ring r;
  ASSERT_EQ(r.Write(kCapacity), 0);
  r.raw().m_lWrap = INT32_MAX;
  ASSERT_EQ(r.Write(1), 0);
  EXPECT_EQ(r.raw().m_lWrap, INT32_MAX);
  EXPECT_EQ(r.shm().IsWrapped(), 1);
}

}  // namespace
