// LTTng-UST as a user would set it up to lose nothing: a session of its own
// per run with one user-space channel in blocking mode (the defaults
// otherwise: per-user buffers, 4 sub-buffers of 512 KiB per CPU), the
// writers allowed to block (LTTNG_UST_ALLOW_BLOCKING: a writer that finds
// its buffers full waits), and the records counted at the consumer: the
// reader waits for the writers, stops the session, waits until the consumer
// daemon has written every sub-buffer out, then reads the trace files back
// (lttng_trace.h) and checks every record as the other readers do.  The
// run's clock stops when the last writer's last call has returned, since
// the stop itself takes a fixed 200 ms or so to reach the consumer.  So
// records/s is what the writers put into the tracer with nothing lost, at
// most the buffers' size ahead of the consumer; there is no reader process
// and no latency run: nothing is delivered record by record.
//
// The writers load the provider module (lttng_probe.h) after the fork.  The
// harness uses a session daemon that runs already, or starts one for its
// own life (`lttng-sessiond --no-kernel`) and stops it at its end.  Where
// the module was not built (no liblttng-ust-dev), lttng-tools is missing or
// no session daemon can run, the transport says so and is left out.  The
// trace goes to a folder of its own under $TMPDIR, removed after the run.
#ifndef RAVELIN_BENCH_LTTNG_TRANSPORT_H
#define RAVELIN_BENCH_LTTNG_TRANSPORT_H

#include <memory>

#include "transports.h"

namespace ravelin::bench {

std::unique_ptr<Transport> MakeLttng(int serial);

// With `own_only`, the runs use only a session daemon that the harness
// starts, never one that runs already: that may be the user's, and a
// session of the user's that records every user-space event would record
// the harness's too.  The smoke run, part of the test suite, sets it.
void LttngUseOwnDaemonOnly(bool own_only);

}  // namespace ravelin::bench

#endif
