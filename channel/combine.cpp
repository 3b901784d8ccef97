// Combining under the channel mutex (combine.h): the writer that leaves its
// record in a slot, the holder that writes the waiting records in batches,
// and the resolution of a batch whose holder died.
#include "channel/combine.h"

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/object_store.h"
#include "platform/shared_atomic.h"
#include "ravelin/ravelin.h"

namespace ravelin::channel {

namespace pf = ravelin::platform;
namespace rg = ravelin::region;
using pf::NamedMutex;
using rg::CombineArea;
using rg::CombineView;
using rg::kSlots;
using rg::SlotState;

#ifdef RAVELIN_COMBINE_HOOKS
void (*g_combine_step_hook)(CombineStep step) = nullptr;
#define RAVELIN_COMBINE_STEP(s)                                              \
  do {                                                                       \
    if (g_combine_step_hook != nullptr) g_combine_step_hook(CombineStep::s); \
  } while (0)
#else
#define RAVELIN_COMBINE_STEP(s) \
  do {                          \
  } while (0)
#endif

namespace {

// How long a writer that published watches its slot before it waits for the
// mutex instead: while batches are marked or the mutex changes hands, up to
// kSpinBoundNs, and kStallNs after the last such change.  A batch of eight
// 1 KiB records takes a few microseconds; a writer that waits in the mutex
// instead learns that it was served only once it holds the mutex, after
// every waiter before it.
constexpr std::int64_t kStallNs = 20000;
constexpr std::int64_t kSpinBoundNs = 100000;
// How long a writer that finds the mutex held by another writer watches it
// before it publishes its record.
constexpr std::int64_t kFirstWatchNs = 1000;
// Pauses in each round of a waiting writer's spin: a look at a line that a
// holder is about to write every few nanoseconds would pull the line away
// from it each time.
constexpr int kSpinPauses = 4;
// Rounds of a waiting writer's spin between two looks at its slot when the
// marks counter has not moved.
constexpr unsigned kSlotLookRounds = 32;

// Where a thread starts to look for a free slot: threads of one process
// spread over the slots, so that their claims rarely meet.
unsigned FirstSlot() {
  thread_local unsigned first = kSlots;
  if (first == kSlots) {
    const auto addr = reinterpret_cast<std::uintptr_t>(&first);
    first = static_cast<unsigned>((addr >> 6) * 2654435761u >> 16) % kSlots;
  }
  return first;
}

std::uint32_t SlotLength(const rg::CombineSlot& s) {
  return std::min(pf::LoadRelaxed(&s.length), rg::kSlotPayload);
}

// Writes the intent's entries whose slots are TAKEN in `batch`, in order,
// and records each result in the intent.  An entry whose slot is not (the
// holder stopped before it, or its writer withdrew it first) was not
// written by the holder either, and is skipped the same way here.
void WriteBatch(CSharedMemory* shm, CombineArea* a, std::uint32_t batch) {
  rg::CombineIntent& in = a->intent;
  const std::uint32_t count = std::min(pf::LoadRelaxed(&in.count), kSlots);
  for (std::uint32_t k = 0; k < count; ++k) {
    const unsigned i = pf::LoadRelaxed(&in.order[k]);
    if (i >= kSlots) continue;
    rg::CombineSlot& slot = a->slots[i];
    const std::uint64_t w = pf::LoadAcquire(&slot.state);
    if (rg::StateOf(w) != SlotState::kTaken || rg::BatchOf(w) != batch) continue;
    std::int32_t n = 0;
    const long rc = shm->Write(slot.payload, SlotLength(slot), &n);
    pf::StoreRelaxed(&in.results[k], rg::PackResult({n, shm->IsWrapped(), rc}));
    RAVELIN_COMBINE_STEP(kCopied);
  }
}

// Clears the in-use hint once every slot was seen free.  Sequentially
// consistent, like the writer's claim and its look at the hint after it:
// either the writer sees the 0 and sets the hint again, or the second look
// here sees its slot.  A slot seen in use then sets the hint back; a READY
// one is left to its writer, which takes the mutex when it finds it free.
void ClearInUse(CombineArea* a) {
  pf::StoreSeqCst(&a->header.in_use, 0u);
  for (unsigned i = 0; i < kSlots; ++i) {
    if (pf::LoadSeqCst(&a->slots[i].state) != 0) {
      pf::StoreSeqCst(&a->header.in_use, 1u);
      return;
    }
  }
}

// Marks the batch's slots DONE with their results.  Called once the batch
// is committed.
void FinishBatch(CombineArea* a, std::uint32_t batch) {
  rg::CombineIntent& in = a->intent;
  const std::uint32_t count = std::min(pf::LoadRelaxed(&in.count), kSlots);
  for (std::uint32_t k = 0; k < count; ++k) {
    const unsigned i = pf::LoadRelaxed(&in.order[k]);
    if (i >= kSlots) continue;
    std::uint64_t* state = &a->slots[i].state;
    const std::uint64_t w = pf::LoadRelaxed(state);
    if (rg::StateOf(w) != SlotState::kTaken || rg::BatchOf(w) != batch) continue;
    // An exchange, not a store: the writer may set the abandoned bit at any
    // moment (nobody else changes a TAKEN slot), and then the slot is ours
    // to free.  A release: the ring's bytes and the commit come before the
    // DONE word, which the writer reads with an acquire.  (One fence before
    // the loop would do the same, but ThreadSanitizer does not model
    // fences; on x86 both are the same locked exchange.)
    const std::uint64_t old = pf::ExchangeRelease(
        state, rg::SlotWord(SlotState::kDone, rg::TokenOf(w), pf::LoadRelaxed(&in.results[k])));
    if ((old & rg::kAbandoned) != 0) CombineView(a).Free(i);
  }
  // Release: a writer that sees the new count and then reads its slot (an
  // acquire) finds it DONE.
  pf::StoreRelease(&a->header.marks, pf::LoadRelaxed(&a->header.marks) + 1);
}

// Takes one batch of READY slots and writes it.  True when it stopped at a
// record that needs a hand-off, which its writer makes itself.
bool ServeBatch(CSharedMemory* shm, CombineArea* a) {
  rg::CombineHeader& h = a->header;
  if (pf::LoadRelaxed(&h.in_use) == 0) return false;  // a lone writer
  // The waiting records first: a holder that finds none leaves at once.
  std::uint8_t order[kSlots];
  std::uint64_t seen[kSlots];
  std::uint32_t count = 0;
  bool any_used = false;
  for (unsigned i = 0; i < kSlots; ++i) {
    const std::uint64_t w = pf::LoadAcquire(&a->slots[i].state);
    if (w != 0) any_used = true;
    if (rg::StateOf(w) != SlotState::kReady) continue;
    order[count] = static_cast<std::uint8_t>(i);
    seen[count++] = w;
  }
  if (count == 0) {
    if (!any_used) ClearInUse(a);
    return false;
  }
  const std::uint64_t number = pf::LoadRelaxed(&h.committed) + 1;
  const std::uint32_t batch = static_cast<std::uint32_t>(number) & rg::kBatchMask;
  const CSharedMemory::RingState pre = shm->SaveRingState();
  // The records of a batch fit beside the held bytes while a listener that
  // drains is attached; the first that does not stops the batch.
  const bool hand_off = shm->IsReaderActive() && !shm->IsListenerUnresponsive();
  std::int64_t room = std::int64_t{shm->m_lMaxSize} - pre.size;
  bool stopped = false;
  for (std::uint32_t k = 0; k < count; ++k) {
    const rg::CombineSlot& slot = a->slots[order[k]];
    const std::uint32_t len = SlotLength(slot);
    if (hand_off && len > room) {
      stopped = true;
      count = k;
      break;
    }
    room -= len;
    // The record's bytes travel while the next slots are looked at.
    for (std::uint32_t off = 0; off < len; off += 64) pf::PrefetchForRead(slot.payload + off);
  }
  if (count == 0) return stopped;

  // The intent, then its number: a resolver that sees the number sees the
  // whole intent (release here, and the mutex between us and it).
  rg::CombineIntent& in = a->intent;
  pf::StoreRelaxed(&in.size, pre.size);
  pf::StoreRelaxed(&in.start, pre.start);
  pf::StoreRelaxed(&in.end, pre.end);
  pf::StoreRelaxed(&in.wrap, pre.wrap);
  pf::StoreRelaxed(&in.loss, pre.loss);
  pf::StoreRelaxed(&in.resets, pre.resets);
  for (std::uint32_t k = 0; k < count; ++k) pf::StoreRelaxed(&in.order[k], order[k]);
  pf::StoreRelaxed(&in.count, count);
  pf::StoreRelease(&h.announced, number);
  RAVELIN_COMBINE_STEP(kAnnounced);

  // Taken only now, each with a CAS from the word we saw: a slot withdrawn
  // meanwhile stays out.  Its length is read again once taken (a writer of
  // this process may have put another record in under the same word); one
  // that no longer fits beside a listener's bytes goes back, and the batch
  // ends there.
  room = std::int64_t{shm->m_lMaxSize} - pre.size;
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint64_t w = seen[k];
    std::uint64_t* state = &a->slots[order[k]].state;
    // Acquire: the record's bytes, published with READY.
    if (!pf::CompareExchangeAcqRel(state, &w,
                                   rg::SlotWord(SlotState::kTaken, rg::TokenOf(w), batch)))
      continue;
    const std::uint32_t len = SlotLength(a->slots[order[k]]);
    if (hand_off && len > room) {
      pf::StoreRelease(state, seen[k]);
      stopped = true;
      break;
    }
    room -= len;
  }
  RAVELIN_COMBINE_STEP(kTaken);
  WriteBatch(shm, a, batch);
  pf::StoreRelease(&h.committed, number);
  RAVELIN_COMBINE_STEP(kCommitted);
  FinishBatch(a, batch);
  RAVELIN_COMBINE_STEP(kMarked);
  pf::StoreRelaxed(&h.marked, number);
  return stopped;
}

CombineOutcome Served(const CombineView& view, unsigned i, std::uint64_t w,
                      rg::SlotResult* result) {
  *result = rg::UnpackResult(rg::LowOf(w));
  RAVELIN_COMBINE_STEP(kServed);
  view.Free(i);
  return CombineOutcome::kDone;
}

// The writer holds the mutex: its slot is DONE (a holder served it before
// we got the mutex, or the resolution just did) or still READY.
CombineOutcome AfterLock(CSharedMemory* shm, ChannelSync* sync, const CombineView& view, unsigned i,
                         std::uint32_t token, bool owner_died, rg::SlotResult* result) {
  ResolveLocked(shm, owner_died);
  if (view.Withdraw(i, token)) {
    RAVELIN_COMBINE_STEP(kWithdrawn);
    return CombineOutcome::kHolding;
  }
  const std::uint64_t w = view.State(i);
  if (rg::StateOf(w) == SlotState::kDone && rg::TokenOf(w) == token) {
    Served(view, i, w, result);
    ServeAndUnlock(shm, sync);
    return CombineOutcome::kDone;
  }
  // Neither: another process wrote into the area.  Our record is not in the
  // ring; we write it, and a word that still names us goes, so that no
  // later resolution turns it back into a record to write a second time
  // (we hold the mutex: no holder is serving the slot).
  if (rg::StateOf(w) != SlotState::kFree && rg::TokenOf(w) == token) view.Free(i);
  return CombineOutcome::kHolding;
}

}  // namespace

CombineOutcome TryCombine(CSharedMemory* shm, ChannelSync* sync, const void* data, long length,
                          std::int64_t* budget_ns, rg::SlotResult* result) {
  CombineArea* a = shm->Combining();
  if (a == nullptr || length < 0 || length > static_cast<long>(rg::kSlotPayload))
    return CombineOutcome::kFallBack;
  if (pf::LoadRelaxed(&a->header.drainer) != 0) return CombineOutcome::kFallBack;
  const std::uint32_t token = pf::ProcessToken();
  if (token == 0) return CombineOutcome::kFallBack;
  // A hold of one record ends within a microsecond, and a mutex taken then
  // costs less than a slot's round trip through a holder: only a writer
  // that is still waiting after that publishes.
  NamedMutex& mutex = *sync->mutex;
  for (const std::int64_t until = pf::Counter() + kFirstWatchNs; pf::Counter() < until;) {
    if (pf::LoadRelaxed(mutex.word()) == 0 && mutex.TryLock()) {
      ResolveLocked(shm, false);
      return CombineOutcome::kHolding;
    }
    pf::CpuRelax();
  }
  const CombineView view(a);
  const unsigned i = view.Claim(token, FirstSlot());
  if (i == kSlots) return CombineOutcome::kFallBack;
  // After the claim (see ClearInUse) and before the publish, so that a
  // holder looks at the slots whenever a record waits in one, also when its
  // writer dies right after the publish; stored only when it changes, so
  // that busy writers leave the line to the readers.
  if (pf::LoadSeqCst(&a->header.in_use) == 0) pf::StoreSeqCst(&a->header.in_use, 1u);
  RAVELIN_COMBINE_STEP(kClaimed);
  // Read before the publish: the batch that serves us moves it past this.
  const std::uint32_t marks_before = pf::LoadAcquire(&a->header.marks);
  view.Publish(i, token, data, static_cast<std::uint32_t>(length));
  RAVELIN_COMBINE_STEP(kPublished);

  // Watch the slot, and the mutex: READY under a free mutex means that no
  // holder will come for it unless we are the holder, and we take the
  // mutex (a holder that let it go without seeing our slot does not look
  // again: we are the one who does).  The slot's line belongs to the holder
  // from its take to its mark: we watch the marks counter, and look at the
  // slot when the counter moved, when the mutex is free, and every few
  // rounds in any case (the counter is a hint).  The clock is read every
  // few rounds.
  const std::int64_t start = pf::Counter();
  std::uint32_t marks = marks_before;
  std::uint64_t w = rg::SlotWord(SlotState::kReady, token, 0);
  std::int64_t progress_at = start;
  std::uint32_t progress_marks = marks;
  std::uint32_t progress_word = pf::LoadRelaxed(mutex.word());
  for (unsigned round = 1;; ++round) {
    const std::uint32_t m = pf::LoadAcquire(&a->header.marks);
    const bool mutex_free = pf::LoadSeqCst(mutex.word()) == 0;
    if (m != marks || mutex_free || round % kSlotLookRounds == 0) {
      marks = m;
      w = view.State(i);
      if (rg::StateOf(w) == SlotState::kDone) return Served(view, i, w, result);
    }
    if (mutex_free && rg::StateOf(w) == SlotState::kReady && mutex.TryLock())
      return AfterLock(shm, sync, view, i, token, false, result);
    if (round % 16 == 0) {
      const std::int64_t now = pf::Counter();
      const std::uint32_t word = pf::LoadRelaxed(mutex.word());
      if (marks != progress_marks || word != progress_word) {
        progress_marks = marks;
        progress_word = word;
        progress_at = now;
      }
      if (now - progress_at >= kStallNs || now - start >= kSpinBoundNs) break;
    }
    for (int k = 0; k < kSpinPauses; ++k) pf::CpuRelax();
  }
  // Then wait for the mutex as any writer: a holder that serves us first
  // leaves the slot DONE for when we hold it; a dead holder is taken over
  // and its batch finished; a stopped one runs the budget out.
  const NamedMutex::LockResult r = mutex.LockUnlessStalled(budget_ns);
  if (r != NamedMutex::LockResult::kTimedOut)
    return AfterLock(shm, sync, view, i, token, r == NamedMutex::LockResult::kOwnerDied, result);
  *result = rg::SlotResult{0, 0, E_FAIL};
  if (view.Withdraw(i, token)) return CombineOutcome::kDone;  // nothing written
  w = view.State(i);
  if (rg::StateOf(w) == SlotState::kTaken && view.Abandon(i, &w)) return CombineOutcome::kDone;
  w = view.State(i);
  if (rg::StateOf(w) == SlotState::kDone) return Served(view, i, w, result);
  return CombineOutcome::kDone;
}

void ResolveLocked(CSharedMemory* shm, bool owner_died) {
  CombineArea* a = shm->Combining();
  if (a == nullptr) return;
  rg::CombineHeader& h = a->header;
  std::uint64_t committed = pf::LoadRelaxed(&h.committed);
  const std::uint64_t marked = pf::LoadRelaxed(&h.marked);
  const std::uint64_t announced = pf::LoadRelaxed(&h.announced);
  if (!owner_died && announced == committed && marked == committed) return;

  // A drain that died holding the mutex left its mark.
  if (pf::LoadRelaxed(&h.drainer) != 0) pf::StoreRelaxed(&h.drainer, 0u);
  bool intent_valid = announced == committed;
  if (announced == committed + 1) {
    // In flight: the records of the batch go in again, from the state the
    // ring had before the batch.  Bytes the dead holder copied are written
    // again where it wrote them, so the ring ends as if it had finished.
    rg::CombineIntent& in = a->intent;
    shm->RestoreRingState({pf::LoadRelaxed(&in.size), pf::LoadRelaxed(&in.start),
                           pf::LoadRelaxed(&in.end), pf::LoadRelaxed(&in.wrap),
                           pf::LoadRelaxed(&in.loss), pf::LoadRelaxed(&in.resets)});
    RAVELIN_COMBINE_STEP(kRestored);
    const std::uint32_t batch = static_cast<std::uint32_t>(announced) & rg::kBatchMask;
    WriteBatch(shm, a, batch);
    pf::StoreRelease(&h.committed, announced);
    committed = announced;
    intent_valid = true;
  } else if (announced != committed) {
    // No number a holder writes: there is no intent to finish.
    pf::StoreRelaxed(&h.announced, committed);
  }
  if (intent_valid && marked != committed)
    FinishBatch(a, static_cast<std::uint32_t>(committed) & rg::kBatchMask);
  pf::StoreRelaxed(&h.marked, committed);
  // A TAKEN slot of no batch (only a foreign write makes one) waits again.
  for (unsigned i = 0; i < kSlots; ++i) {
    std::uint64_t w = pf::LoadRelaxed(&a->slots[i].state);
    if (rg::StateOf(w) != SlotState::kTaken) continue;
    if (pf::CompareExchangeAcqRel(&a->slots[i].state, &w,
                                  rg::SlotWord(SlotState::kReady, rg::TokenOf(w), 0)))
      pf::StoreSeqCst(&h.in_use, 1u);
  }
}

void ServeAndUnlock(CSharedMemory* shm, ChannelSync* sync) {
  NamedMutex& mutex = *sync->mutex;
  CombineArea* a = shm->Combining();
  RAVELIN_COMBINE_STEP(kOwnWritten);
  if (a == nullptr) {
    mutex.Unlock();
    return;
  }
  // One batch, then the mutex goes: a writer whose record came after the
  // batch's look at the slots sees the mutex free and takes it, and serves
  // the records waiting by then with its own.  Taking the mutex back here
  // for them would make this call longer and the next batch smaller.
  (void)ServeBatch(shm, a);
  mutex.Unlock();
}

void MarkDrainer(CSharedMemory* shm, bool draining) {
  CombineArea* a = shm->Combining();
  if (a != nullptr) pf::StoreRelaxed(&a->header.drainer, draining ? 1u : 0u);
}

}  // namespace ravelin::channel
