// The ring operations on a real region under arbitrary headers and lengths,
// against a model of what the ring must hold.
//
// Input: 24 bytes of header (capacity, size, start, end, wrap count, loss
// flag) stored into the region as another process could, then operations of
// 4 bytes each: an opcode and a 24-bit length (turned negative or above the
// capacity now and then).  After every operation the header must satisfy
// the ring's invariants, the bytes around the data area must be untouched,
// and what a drain returns must be exactly the newest bytes written.  (A call
// refused for its length may leave a damaged header for the next one.)
// A drain whose length word has bit 0x04 set drains in two steps, with a
// write between the claim and the finish (its length chosen by bits 0x18),
// after another drain when bit 0x20 is set.  The reset count must move
// whenever held bytes go, or the second step would keep a stale copy.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/object_store.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"

namespace {

constexpr std::size_t kLoss = ravelin::region::kLossFlagOffset;
constexpr std::size_t kResets = ravelin::region::kResetCountOffset;
// What the ring itself never writes: the listener's words between the loss
// flag and the reset count, and the reserved bytes behind the reset count.
constexpr std::size_t kUntouchedFrom = kResets + 4;
constexpr std::size_t kData = ravelin::region::kDataOffset;
constexpr unsigned char kCanary = 0xC5;

CSharedMemory* Region() {
  static CSharedMemory* shm = [] {
    auto* s = new CSharedMemory;
    std::string name = "rvfuzz-ring-" + std::to_string(::getpid());
    if (s->Create(name.c_str(), RAVELIN_CHANNEL_CAPACITY) != 0) std::abort();
    return s;
  }();
  return shm;
}

std::uint32_t Resets(CSharedMemory* shm) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<unsigned char*>(shm->m_pSharedMemoryHeader) + kResets, 4);
  return v;
}

std::size_t MappedBytes(CSharedMemory* shm) { return shm->m_aHandle->payload_capacity(); }

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ring fuzz: %s\n", what);
    std::abort();
  }
}

struct Fields {
  std::int32_t max, size, start, end, wrap, loss;
};

Fields Load(CSharedMemory* shm) {
  Fields f;
  std::memcpy(&f, shm->m_pSharedMemoryHeader, 20);
  std::memcpy(&f.loss, reinterpret_cast<unsigned char*>(shm->m_pSharedMemoryHeader) + kLoss, 4);
  return f;
}

bool Valid(const Fields& f) {
  auto in = [](std::int32_t v) { return v >= 0 && v <= RAVELIN_CHANNEL_CAPACITY; };
  if (f.max != RAVELIN_CHANNEL_CAPACITY || !in(f.size) || !in(f.start) || !in(f.end) || f.wrap < 0)
    return false;
  if (f.wrap == 0)
    return f.start == 0 && (f.end == f.size || (f.size == RAVELIN_CHANNEL_CAPACITY && f.end == 0));
  return f.size == RAVELIN_CHANNEL_CAPACITY && f.start == f.end;
}

void CheckCanaries(CSharedMemory* shm) {
  auto* base = reinterpret_cast<unsigned char*>(shm->m_pSharedMemoryHeader);
  for (std::size_t i = kLoss + 4; i < kResets; ++i)
    Check(base[i] == kCanary, "listener words written");
  for (std::size_t i = kUntouchedFrom; i < kData; ++i)
    Check(base[i] == kCanary, "reserved bytes written");
  for (std::size_t i = kData + RAVELIN_CHANNEL_CAPACITY; i < MappedBytes(shm); ++i)
    Check(base[i] == kCanary, "bytes behind the data area written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  CSharedMemory* shm = Region();
  auto* base = reinterpret_cast<unsigned char*>(shm->m_pSharedMemoryHeader);
  unsigned char* area = shm->m_puUserData;
  std::memset(base + kLoss + 4, kCanary, kData - kLoss - 4);
  std::memset(base + kData + RAVELIN_CHANNEL_CAPACITY, kCanary,
              MappedBytes(shm) - kData - RAVELIN_CHANNEL_CAPACITY);
  Fields in;
  std::memcpy(&in, data, 24);
  std::memcpy(shm->m_pSharedMemoryHeader, &in, 20);
  std::memcpy(base + kLoss, &in.loss, 4);

  // The model: the held bytes, oldest first, and whether a loss shows.
  std::vector<unsigned char> held;
  held.reserve(2 * static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY));
  bool lost;
  if (Valid(in)) {
    if (in.wrap == 0) {
      held.assign(area, area + in.size);
    } else {
      held.assign(area + in.start, area + RAVELIN_CHANNEL_CAPACITY);
      held.insert(held.end(), area, area + in.start);
    }
    lost = in.wrap != 0 || in.loss != 0;
  } else {
    lost = true;  // repaired to empty, the loss reported
  }

  // Sources: windows into a pattern, a different one for every write.
  static std::vector<unsigned char> pattern = [] {
    std::vector<unsigned char> v(2 * static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY));
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    return v;
  }();
  static std::vector<unsigned char> dst(static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY) + 16);
  static const std::vector<unsigned char> untouched(dst.size(), 0xEE);
  unsigned stamp = data[0];
  auto next_source = [&] {
    return pattern.data() + (++stamp * 7919u) % static_cast<unsigned>(RAVELIN_CHANNEL_CAPACITY);
  };
  // The model's write: the newest bytes stay, and a loss shows when held
  // bytes make room.
  auto model_write = [&](const unsigned char* src, std::int64_t len) {
    if (held.size() + static_cast<std::size_t>(len) >
        static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY))
      lost = true;
    held.insert(held.end(), src, src + len);
    if (held.size() > static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY))
      held.erase(held.begin(), held.end() - RAVELIN_CHANNEL_CAPACITY);
  };
  // A damaged header is repaired by the first call that looks at it, and a
  // repair removes what the header claimed to hold.
  const std::uint32_t initial_resets = Resets(shm);
  bool repair_due = !Valid(in);
  for (std::size_t p = 24; p + 4 <= size; p += 4) {
    const std::uint32_t resets_before = Resets(shm);
    const std::size_t held_before = held.size();
    const std::uint8_t op = data[p];
    std::int64_t len = data[p + 1] | (data[p + 2] << 8) | ((data[p + 3] & 0x03) << 16);
    if ((data[p + 3] & 0xC0) == 0xC0) len = -len - 1;
    if ((data[p + 3] & 0xC0) == 0x80)
      len += RAVELIN_CHANNEL_CAPACITY - 3;  // near and above the capacity
    std::int32_t count = -1;
    bool refused = false;  // a refused call need not have looked at the header
    switch (op % 4) {
      case 0: {  // Write
        const unsigned char* src = next_source();
        long rc = shm->Write(src, len, &count);
        if (len < 0 || len > RAVELIN_CHANNEL_CAPACITY) {
          Check(rc != 0 && count == 0, "a refused write reported success");
          refused = true;
          break;
        }
        Check(rc == 0 && count == len, "a write failed");
        model_write(src, len);
        break;
      }
      case 1: {  // Read
        std::memset(dst.data(), 0xEE, dst.size());
        std::int64_t room =
            len > RAVELIN_CHANNEL_CAPACITY + 16 ? RAVELIN_CHANNEL_CAPACITY + 16 : len;
        long rc;
        CSharedMemory::Claim claim;
        if ((data[p + 3] & 0x04) != 0 && shm->ClaimForCopy(1, room, &claim)) {
          Check(claim.bytes == static_cast<std::int32_t>(held.size()),
                "a claim of the wrong count");
          shm->CopyClaimed(claim, dst.data());
          // Between the steps another party may drain (Clear, say) before
          // the write: the ring is then unwrapped again, and only the reset
          // count tells that the claimed bytes are gone.
          if ((data[p + 3] & 0x20) != 0) {
            static std::vector<unsigned char> other(
                static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY));
            std::int32_t drained = 0;
            Check(shm->Read(other.data(), RAVELIN_CHANNEL_CAPACITY, &drained) == 0 &&
                      drained == static_cast<std::int32_t>(held.size()),
                  "a drain between the steps failed");
            held.clear();
            lost = false;
          }
          static constexpr std::int64_t kBetween[4] = {1, 4096, RAVELIN_CHANNEL_CAPACITY / 2,
                                                       RAVELIN_CHANNEL_CAPACITY};
          const std::int64_t between = kBetween[(data[p + 3] >> 3) & 3];
          const unsigned char* src = next_source();
          std::int32_t wrote = 0;
          Check(shm->Write(src, between, &wrote) == 0 && wrote == between,
                "a write between the steps failed");
          if (held.size() + static_cast<std::size_t>(between) >
              static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY))
            Check(Resets(shm) != resets_before,
                  "an overwrite between the steps left the reset count");
          model_write(src, between);
          // A forgotten copy may stay behind what the finish drains.
          if (held.size() < dst.size())
            std::memset(dst.data() + held.size(), 0xEE, dst.size() - held.size());
          rc = shm->FinishClaimed(claim, dst.data(), room, &count);
        } else {
          rc = shm->Read(dst.data(), room, &count);
        }
        if (room < 0 || static_cast<std::size_t>(room) < held.size()) {
          Check(rc != 0 && count == 0, "a drain into too small a buffer reported success");
          refused = true;
          break;
        }
        Check(rc == 0 && count == static_cast<std::int32_t>(held.size()),
              "a drain returned the wrong count");
        Check(held.empty() || std::memcmp(dst.data(), held.data(), held.size()) == 0,
              "a drain returned wrong bytes");
        Check(
            std::memcmp(dst.data() + held.size(), untouched.data(), dst.size() - held.size()) == 0,
            "a drain wrote past its count");
        if (!held.empty()) Check(Resets(shm) != resets_before, "a drain left the reset count");
        held.clear();
        lost = false;
        break;
      }
      case 2:  // IsWrapped
        Check(shm->IsWrapped() == (lost ? 1 : 0), "IsWrapped disagrees with the losses");
        break;
      case 3:  // WouldOverflow
        Check(shm->WouldOverflow(len) ==
                  (static_cast<std::int64_t>(held.size()) + len > RAVELIN_CHANNEL_CAPACITY ? 1 : 0),
              "WouldOverflow disagrees");
        break;
    }
    CheckCanaries(shm);
    if (refused) continue;
    if (repair_due) {
      Check(Resets(shm) != initial_resets, "a repair left the reset count");
      repair_due = false;
    }
    if (op % 4 == 0 && held_before + static_cast<std::size_t>(len) >
                           static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY))
      Check(Resets(shm) != resets_before, "an overwrite left the reset count");
    Fields now = Load(shm);
    Check(Valid(now), "the header breaks the ring's invariants after an operation");
    Check(now.size == static_cast<std::int32_t>(held.size()),
          "the header's size disagrees with the model");
  }
  return 0;
}
