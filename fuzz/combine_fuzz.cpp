// The combining area of a real channel under arbitrary contents: the batch
// counters and hints, the intent (the ring state it saved, its order
// and results) and the slots (their words, lengths and records), followed
// by the operations of every party: a writer's own Write (which resolves,
// writes and serves what waits), a resolution after a dead owner, a drain,
// a writer that claims and publishes, withdraws or abandons its slot, and
// new garbage in a slot word between them.
//
// Input: 192 bytes of area (header 32, intent 64, then per slot an 8-byte
// word and a 4-byte length), then operations of 3 bytes each: an opcode,
// a slot and an argument.  After every operation: no byte of the region
// outside the ring's header words, the data area and the combining area is
// touched; once a party of the mutex went through, no batch is left half
// done; and the ring's header is within a repair: the next ring operation
// leaves it satisfying the ring's invariants.  A Write of ours always
// succeeds, and the fuzzer's time-out catches a party that hangs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel_region.h"
#include "channel/combine.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"
#include "region/combine_area.h"
#include "region/shared_memory.h"

namespace {

namespace pf = ravelin::platform;
namespace rg = ravelin::region;

constexpr std::size_t kResets = rg::kResetCountOffset;
constexpr std::size_t kData = rg::kDataOffset;
constexpr std::size_t kArea = rg::CombineOffset(RAVELIN_CHANNEL_CAPACITY);
constexpr unsigned char kCanary = 0xC5;
constexpr std::size_t kAreaInput = 32 + 64 + rg::kSlots * 12;

struct Channel {
  CTraceObject* trace;
  CSharedMemory* shm;
  ravelin::channel::ChannelSync* sync;
  rg::CombineArea* area;
};

Channel& TheChannel() {
  static Channel c = [] {
    const std::string name = "rvfuzz-combine-" + std::to_string(::getpid());
    auto* t = new CTraceObject(name.c_str());
    ravelin::channel::ChannelSync* sync = ravelin::channel::SyncOf(*t);
    if (t->m_pSharedMemory == nullptr || sync == nullptr || sync->mutex == nullptr) std::abort();
    return Channel{t, t->m_pSharedMemory, sync, t->m_pSharedMemory->Combining()};
  }();
  return c;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "combine fuzz: %s\n", what);
    std::abort();
  }
}

unsigned char* Base(const Channel& c) {
  return reinterpret_cast<unsigned char*>(c.shm->m_pSharedMemoryHeader);
}
std::size_t MappedBytes(const Channel& c) { return c.shm->m_aHandle->payload_capacity(); }

// What no party may write: the reserved bytes of the header behind the
// reset count, the padding between the data area and the combining area,
// and everything behind the area.
void Paint(const Channel& c) {
  unsigned char* base = Base(c);
  std::memset(base + kResets + 4, kCanary, kData - kResets - 4);
  std::memset(base + kData + RAVELIN_CHANNEL_CAPACITY, kCanary,
              kArea - kData - RAVELIN_CHANNEL_CAPACITY);
  std::memset(base + kArea + rg::kCombineBytes, kCanary,
              MappedBytes(c) - kArea - rg::kCombineBytes);
}
void CheckCanaries(const Channel& c) {
  const unsigned char* base = Base(c);
  for (std::size_t i = kResets + 4; i < kData; ++i)
    Check(base[i] == kCanary, "reserved header bytes written");
  for (std::size_t i = kData + RAVELIN_CHANNEL_CAPACITY; i < kArea; ++i)
    Check(base[i] == kCanary, "the padding before the combining area written");
  for (std::size_t i = kArea + rg::kCombineBytes; i < MappedBytes(c); ++i)
    Check(base[i] == kCanary, "bytes behind the combining area written");
}

bool RingValid(const CSharedMemory& shm) {
  const auto* h = shm.m_pSharedMemoryHeader;
  const std::int32_t max = pf::LoadRelaxed(&h->m_lMaxSize), size = pf::LoadRelaxed(&h->m_lSize),
                     start = pf::LoadRelaxed(&h->m_lStart), end = pf::LoadRelaxed(&h->m_lEnd),
                     wrap = pf::LoadRelaxed(&h->m_lWrap);
  auto in = [](std::int32_t v) { return v >= 0 && v <= RAVELIN_CHANNEL_CAPACITY; };
  if (max != RAVELIN_CHANNEL_CAPACITY || !in(size) || !in(start) || !in(end) || wrap < 0)
    return false;
  if (wrap == 0)
    return start == 0 && (end == size || (size == RAVELIN_CHANNEL_CAPACITY && end == 0));
  return size == RAVELIN_CHANNEL_CAPACITY && start == end;
}

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The area from the input: counters near each other more often than not,
// so that the resolution's cases come up; slot words from a few states of
// this process, of another token or of no state.
void Fill(const Channel& c, const std::uint8_t* in) {
  rg::CombineArea* a = c.area;
  std::memset(a, 0, sizeof *a);
  const std::uint64_t base = Load32(in);
  a->header.committed = base;
  a->header.marked = (in[4] & 0x80) != 0 ? Load32(in + 8) : base - (in[4] & 1);
  a->header.announced = (in[5] & 0x80) != 0 ? Load32(in + 12) : base + (in[5] & 3);
  a->header.in_use = in[6] & 1;
  a->header.marks = in[6] >> 1;
  a->header.drainer = in[7] & 1;
  rg::CombineIntent& it = a->intent;
  const CSharedMemory::RingState ring = c.shm->SaveRingState();
  // Half the time the intent holds the ring's real state, else garbage.
  if ((in[16] & 1) != 0) {
    std::memcpy(&it.size, in + 32, 24);
  } else {
    it.size = ring.size;
    it.start = ring.start;
    it.end = ring.end;
    it.wrap = ring.wrap;
    it.loss = ring.loss;
    it.resets = ring.resets;
  }
  it.count = in[17] % 12;
  std::memcpy(it.order, in + 56, rg::kSlots);
  for (unsigned k = 0; k < rg::kSlots; ++k) {
    if ((in[18] & 1) == 0) it.order[k] %= rg::kSlots + 1;
    it.results[k] = Load32(in + 64 + 4 * (k % 8)) ^ (k * 0x9E3779B9u);
  }
  const std::uint32_t me = pf::ProcessToken();
  const std::uint32_t batch = static_cast<std::uint32_t>(base + 1) & rg::kBatchMask;
  for (unsigned i = 0; i < rg::kSlots; ++i) {
    const std::uint8_t* s = in + 96 + 12 * i;
    const std::uint64_t raw = Load64(s);
    const std::uint32_t sel = s[0] % 8;
    const std::uint32_t token = (s[1] & 1) != 0 ? me : static_cast<std::uint32_t>(raw >> 32);
    std::uint64_t w;
    switch (sel) {
      case 0: w = 0; break;
      case 1: w = rg::SlotWord(rg::SlotState::kFilling, token, 0); break;
      case 2: w = rg::SlotWord(rg::SlotState::kReady, token, 0); break;
      case 3:
      case 4: w = rg::SlotWord(rg::SlotState::kTaken, token, sel == 3 ? batch : s[2]); break;
      case 5: w = rg::SlotWord(rg::SlotState::kDone, token, static_cast<std::uint32_t>(raw)); break;
      default: w = raw; break;
    }
    if ((s[1] & 2) != 0) w |= rg::kAbandoned;
    a->slots[i].state = w;
    const std::uint32_t len = Load32(s + 8);
    a->slots[i].length = (len & 0x80000000u) != 0 ? len : len % (rg::kSlotPayload + 1);
    for (std::uint32_t b = 0; b < rg::kSlotPayload; ++b)
      a->slots[i].payload[b] = static_cast<unsigned char>('a' + (b + i * 7) % 26);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kAreaInput) return 0;
  Channel& c = TheChannel();
  Paint(c);
  // Start from an empty ring, then the area as the input has it.
  {
    std::vector<unsigned char> sink(RAVELIN_CHANNEL_CAPACITY);
    long n = 0;
    int wrapped = 0;
    Check(c.trace->Read(sink.data(), static_cast<long>(sink.size()), &n, &wrapped) == 0,
          "the first drain failed");
  }
  Fill(c, data);

  static std::vector<unsigned char> record(rg::kSlotPayload * 2, 'r');
  static std::vector<unsigned char> sink(RAVELIN_CHANNEL_CAPACITY);
  const std::uint32_t me = pf::ProcessToken();
  const rg::CombineView view(c.area);
  pf::NamedMutex& mutex = *c.sync->mutex;
  for (std::size_t p = kAreaInput; p + 3 <= size; p += 3) {
    const std::uint8_t op = data[p];
    const unsigned slot = data[p + 1] % rg::kSlots;
    const std::uint8_t arg = data[p + 2];
    bool through_mutex = true;
    switch (op % 8) {
      case 0: {  // our own Write: resolves, writes, serves
        const long len = 1 + static_cast<long>(arg) * 8;
        long written = 0;
        int wrapped = 0;
        Check(c.trace->Write(record.data(), len, &written, &wrapped) == 0 && written == len,
              "a Write failed");
        break;
      }
      case 1:  // the next owner after a dead one
        Check(mutex.TryLock(), "the mutex was left held");
        ravelin::channel::ResolveLocked(c.shm, true);
        mutex.Unlock();
        break;
      case 2: {  // a drain
        long n = 0;
        int wrapped = 0;
        Check(c.trace->Read(sink.data(), static_cast<long>(sink.size()), &n, &wrapped) == 0,
              "a drain failed");
        Check(n >= 0 && n <= RAVELIN_CHANNEL_CAPACITY, "a drain of an impossible count");
        break;
      }
      case 3: {  // a writer that claims and publishes, for a holder to serve
        through_mutex = false;
        const unsigned i = view.Claim(me, slot);
        if (i < rg::kSlots) view.Publish(i, me, record.data(), arg * 4u);
        break;
      }
      case 4:  // a waiting writer gives up on its slot
        through_mutex = false;
        (void)view.Withdraw(slot, me);
        break;
      case 5: {  // a writer gives up on a stopped holder
        through_mutex = false;
        std::uint64_t w = view.State(slot);
        (void)view.Abandon(slot, &w);
        break;
      }
      case 6:  // another process writes garbage into a slot word
        through_mutex = false;
        pf::StoreRelaxed(&c.area->slots[slot].state,
                         (std::uint64_t{arg} << 56) | (std::uint64_t{arg} * 0x0101010101ull));
        break;
      case 7:  // a holder that has no record of its own
        Check(mutex.TryLock(), "the mutex was left held");
        ravelin::channel::ResolveLocked(c.shm, (arg & 1) != 0);
        ravelin::channel::ServeAndUnlock(c.shm, c.sync);
        break;
    }
    CheckCanaries(c);
    if (through_mutex) {
      const rg::CombineHeader& h = c.area->header;
      // A Write that found nothing to resolve may leave foreign counters
      // as they were; a resolution after a dead owner never does.
      if (op % 8 == 1 || (op % 8 == 7 && (arg & 1) != 0))
        Check(h.committed == h.announced && h.marked == h.committed, "a batch left half done");
    }
    // Within a repair: the next ring operation leaves the header valid.
    Check(mutex.TryLock(), "the mutex was left held");
    (void)c.shm->IsWrapped();
    const bool valid = RingValid(*c.shm);
    mutex.Unlock();
    Check(valid, "the ring's header is beyond a repair");
  }
  return 0;
}
