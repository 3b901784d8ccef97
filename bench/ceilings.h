// The ceilings: rings in shared memory stripped to what each design cannot
// do without, so that Ravelin's figures read as a fraction of what its
// design allows and of what this machine allows.  They carry the same
// records as every transport, through the same checks, and lose nothing
// (a writer that finds its ring full waits for room).  Each ring holds
// RAVELIN_CHANNEL_CAPACITY bytes, as a channel does.
//
//   mutex_ring    one ring under one process-shared mutex, one record per
//                 hold; the reader copies out without the mutex and sleeps
//                 on a futex when the ring is empty.  What a channel whose
//                 writers take its mutex for every record can reach.
//   claim_ring    writers claim their bytes with a fetch-and-add on the
//                 tail and copy outside any lock, each record behind a
//                 header in the data area that commits it; the reader
//                 follows committed records in order.  What a ring without
//                 a writers' mutex can reach.
//   writer_rings  a ring of its own per writer, read by a reader that
//                 polls them: no shared line between writers at all.  The
//                 machine's ceiling.
//
// Every reader looks at the writers' lines at most once a microsecond while
// it waits or finds little (ceilings.cpp says why).  The shared state is an
// anonymous shared mapping made in the parent before the children are
// forked; its cache-line layout keeps the lines that different processes
// write apart.
#ifndef RAVELIN_BENCH_CEILINGS_H
#define RAVELIN_BENCH_CEILINGS_H

#include <memory>

#include "transports.h"

namespace ravelin::bench {

std::unique_ptr<Transport> MakeMutexRing();
std::unique_ptr<Transport> MakeClaimRing();
std::unique_ptr<Transport> MakeWriterRings();

}  // namespace ravelin::bench

#endif
