// Combining under the channel mutex: a writer that finds the mutex held by
// another writer leaves its record in a slot of the region's combining area
// (region/combine_area.h); the holder copies every waiting record into the
// ring in the same hold and gives each writer its own result.  A Write
// stays synchronous: it returns once its record is in the ring, or with a
// failure and nothing written by then.
//
// Writer (TryCombine).  Publishes only when the record fits a slot, a slot
// is free and no drain holds the mutex (a drain is long, and a writer that
// queues behind it loses more than it saves: it takes the mutex as before),
// and only after watching the mutex for a microsecond: a mutex that frees
// up by then is taken, and the writer writes its record itself.
// It then spins on its slot: DONE gives its result; a free mutex while the
// slot is still READY is taken, the slot withdrawn and the record written by
// the writer itself, as holder.  The spin lasts while batches are marked
// or the mutex changes hands, within a bound; then the writer waits for the
// mutex as any writer does, within the Write's lock budget: holding it, it
// finds its slot DONE or withdraws it.  When the budget runs out a READY slot is
// withdrawn (E_FAIL, nothing written); a TAKEN slot belongs to a holder that
// is alive but stopped: the slot is marked abandoned and the call fails with
// E_FAIL, although the holder writes the record once it runs again (or, if
// it is killed, the next owner of the mutex does): the failure says that the
// record was not in the ring when the call returned.
//
// Holder (ServeAndUnlock).  After its own record, the holder takes a batch
// of READY slots, up to the first whose record would need a hand-off (it
// does not fit and a responsive listener is attached: its writer pauses for
// the drain itself).  Each batch is announced first: the intent records the
// ring's state before it and the slots in order, then the slots are taken
// (READY -> TAKEN(batch)), the records written with the ring's Write, the
// batch committed (the counter), and the slots marked DONE with their
// results.  One batch per hold: a record that came after the batch's look
// at the slots waits for the next holder, and its writer, which watches
// the mutex, becomes that holder when nobody else does, so that none is
// stranded.
//
// Resolution (ResolveLocked), exactly once: every owner of the mutex calls
// it before it touches the ring.  A batch announced but not committed is
// written again from the state the intent recorded: the slots are intact
// (nobody but a holder changes a TAKEN slot), so the ring ends as if the
// dead holder had finished, and every record of the batch is in it once.  A
// batch committed but not all marked is marked from the intent's results.
// The one record a dead holder may lose is its own, which was in no slot; a
// header it left torn is repaired by the ring, which reports the loss.
//
// In a build with RAVELIN_COMBINE_HOOKS (the tests' library) every step
// below calls g_combine_step_hook, so that a test can kill the process
// there; other builds have no hook.
#ifndef RAVELIN_CHANNEL_COMBINE_H
#define RAVELIN_CHANNEL_COMBINE_H

#include <cstdint>

#include "channel/channel_region.h"
#include "platform/named_mutex.h"
#include "region/combine_area.h"

namespace ravelin::channel {

enum class CombineStep : int {
  kClaimed,     // writer: its slot is FILLING
  kPublished,   // writer: its slot is READY
  kServed,      // writer: its slot is DONE, not yet freed
  kWithdrawn,   // writer: holding the mutex, its slot withdrawn
  kOwnWritten,  // holder: its own record in the ring, none served yet
  kAnnounced,   // holder: the intent written, no slot taken
  kTaken,       // holder: slots taken, nothing copied
  kCopied,      // holder: one record of the batch copied (each record)
  kCommitted,   // holder: the batch committed, no slot marked
  kMarked,      // holder: the slots marked, `marked` not yet stored
  kRestored,    // resolver: the ring's state restored, batch not yet rewritten
  kCount
};

#ifdef RAVELIN_COMBINE_HOOKS
extern void (*g_combine_step_hook)(CombineStep step);
#endif

// What TryCombine left the caller with.
enum class CombineOutcome {
  kDone,      // the Write is over: *result holds its result
  kHolding,   // the caller holds the mutex and writes its record itself
  kFallBack,  // nothing published: take the mutex as before
};

// Writer side, after the first try for the mutex failed.  `budget_ns` is
// the Write's lock budget, as NamedMutex::LockUnlessStalled takes it.  With
// kHolding the mutex is ours and resolved, as after LockForRing.
CombineOutcome TryCombine(CSharedMemory* shm, ChannelSync* sync, const void* data, long length,
                          std::int64_t* budget_ns, region::SlotResult* result);

// Every owner of the mutex calls this before it uses the ring: finishes the
// batch of a holder that died (see above).  Cheap when there is none: one
// cache line read.
void ResolveLocked(CSharedMemory* shm, bool owner_died);

// The holder, after its own record: serves the waiting records and unlocks.
void ServeAndUnlock(CSharedMemory* shm, ChannelSync* sync);

// A drain sets this while it holds the mutex, so that writers do not queue
// behind it.
void MarkDrainer(CSharedMemory* shm, bool draining);

}  // namespace ravelin::channel

#endif
