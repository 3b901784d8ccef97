// The writer's operations on the combining area's slots (combine_area.h).
#include "region/combine_area.h"

#include <algorithm>
#include <cstring>

#include "platform/object_store.h"
#include "ravelin/ravelin.h"

namespace ravelin::region {

namespace pf = ravelin::platform;

namespace {
constexpr std::uint32_t kWrittenMask = 0x7FF;  // 0 to 1024
constexpr std::uint32_t kWrappedBit = 1u << 11;
constexpr std::uint32_t kRcShift = 12;
enum : std::uint32_t { kRcOk = 0, kRcShared = 1, kRcFail = 2 };
}  // namespace

std::uint32_t PackResult(const SlotResult& r) {
  const std::uint32_t rc = r.rc == 0 ? kRcOk : r.rc == E_SHAREDMEMORY ? kRcShared : kRcFail;
  const auto written = static_cast<std::uint32_t>(r.written) & kWrittenMask;
  return written | (r.wrapped ? kWrappedBit : 0) | (rc << kRcShift);
}

SlotResult UnpackResult(std::uint32_t packed) {
  const std::uint32_t rc = (packed >> kRcShift) & 3;
  SlotResult r{};
  r.rc = rc == kRcOk ? 0 : rc == kRcShared ? E_SHAREDMEMORY : E_FAIL;
  // A failed write wrote nothing, whatever a foreign word says.
  r.written =
      r.rc == 0 ? static_cast<std::int32_t>(std::min(packed & kWrittenMask, kSlotPayload)) : 0;
  r.wrapped = (packed & kWrappedBit) != 0;
  return r;
}

unsigned CombineView::Claim(std::uint32_t token, unsigned first) const {
  const std::uint64_t filling = SlotWord(SlotState::kFilling, token, 0);
  for (int round = 0; round < 2; ++round) {
    for (unsigned k = 0; k < kSlots; ++k) {
      const unsigned i = (first + k) % kSlots;
      std::uint64_t w = pf::LoadRelaxed(&a_->slots[i].state);
      // Acquire: the slot's bytes are ours only after the free that the
      // last writer published (a release in Free).  Sequentially
      // consistent as well: the writer's look at the in-use hint after the
      // claim pairs with a holder's clear of the hint and its look at the
      // slots after it (channel/combine.cpp).
      if (w == 0 && pf::CompareExchangeSeqCst(&a_->slots[i].state, &w, filling)) return i;
    }
    if (round == 1) break;
    // None free: reclaim the slots of writers that died.  Only here, so
    // that the claim of a live writer costs no liveness check.
    bool reclaimed = false;
    for (unsigned i = 0; i < kSlots; ++i) {
      std::uint64_t w = pf::LoadAcquire(&a_->slots[i].state);
      const SlotState s = StateOf(w);
      // A word of no state is another process's garbage: nobody owns the
      // slot, and left alone it would be lost to every writer for good.
      const bool garbage = s > SlotState::kDone;
      if (!garbage &&
          ((s != SlotState::kFilling && s != SlotState::kDone) || pf::TokenAlive(TokenOf(w))))
        continue;
      if (pf::CompareExchangeAcqRel(&a_->slots[i].state, &w, std::uint64_t{0})) reclaimed = true;
    }
    if (!reclaimed) break;
  }
  return kSlots;
}

void CombineView::Publish(unsigned i, std::uint32_t token, const void* data,
                          std::uint32_t length) const {
  CombineSlot& s = a_->slots[i];
  if (length > 0) std::memcpy(s.payload, data, length);
  pf::StoreRelaxed(&s.length, length);
  // Sequentially consistent, and so a release of the record's bytes: the
  // holder's acquire of READY (its CAS to TAKEN) sees them.
  pf::StoreSeqCst(&s.state, SlotWord(SlotState::kReady, token, 0));
}

bool CombineView::Withdraw(unsigned i, std::uint32_t token) const {
  std::uint64_t w = SlotWord(SlotState::kReady, token, 0);
  return pf::CompareExchangeAcqRel(&a_->slots[i].state, &w, std::uint64_t{0});
}

void CombineView::Free(unsigned i) const {
  // Release: our reads of the slot are done before the next writer's copy.
  pf::StoreRelease(&a_->slots[i].state, std::uint64_t{0});
}

bool CombineView::Abandon(unsigned i, std::uint64_t* seen) const {
  std::uint64_t w = *seen;
  while (StateOf(w) == SlotState::kTaken) {
    if (pf::CompareExchangeAcqRel(&a_->slots[i].state, &w, w | kAbandoned)) return true;
  }
  *seen = w;
  return false;
}

}  // namespace ravelin::region
