// LTTng-UST as a user would set it up to lose nothing: a session of its own
// per run with one user-space channel in blocking mode (the defaults
// otherwise: per-user buffers, 4 sub-buffers of 512 KiB per CPU), the
// writers allowed to block (LTTNG_UST_ALLOW_BLOCKING), and the records
// counted at the consumer: the reader waits for the writers, runs
// `lttng stop` (which returns once the consumer daemon has written every
// sub-buffer out), and the run's clock stops there; then it reads the trace
// files back (lttng_trace.h) and checks every record as the other readers do.
// So records/s is what reaches the consumer's files, not a reader process,
// and there is no latency run: nothing is delivered record by record.
//
// The writers load the provider module (lttng_probe.h) after the fork.  The
// harness uses a session daemon that runs already, or starts one for its
// own life (`lttng-sessiond --no-kernel`) and stops it at its end.  Where
// the module was not built (no liblttng-ust-dev), lttng-tools is missing or
// no session daemon can run, the transport says so and is left out.
#ifndef RAVELIN_BENCH_LTTNG_TRANSPORT_H
#define RAVELIN_BENCH_LTTNG_TRANSPORT_H

#include <memory>

#include "transports.h"

namespace ravelin::bench {

std::unique_ptr<Transport> MakeLttng(int serial);

}  // namespace ravelin::bench

#endif
