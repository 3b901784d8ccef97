// Reads back the records of the harness's LTTng-UST runs from the trace the
// consumer daemon wrote: CTF 1.8 streams of one event, "ravelin_bench:record"
// with the run's number and a text sequence (lttng_probe.h), in per-user
// buffers of one bitness, one stream file per CPU.
//
// The reader decodes the packets itself, since babeltrace2 takes seconds per
// million events: it accepts only the layout that lttng-ust 2.13 writes for
// that event (packet header and context, large or compact event headers, the
// field), checked against the trace's metadata first, and refuses anything
// else with an error rather than guess.  Records come out in timestamp order
// across the streams, so that each writer's sequence reads in order although
// its records sit in the streams of every CPU it ran on.
#ifndef RAVELIN_BENCH_LTTNG_TRACE_H
#define RAVELIN_BENCH_LTTNG_TRACE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ravelin::bench {

struct TraceStats {
  std::uint64_t events = 0;     // records of the run, handed to the callback
  std::uint64_t foreign = 0;    // records of other runs, skipped
  std::uint64_t discarded = 0;  // events the tracer says it dropped (packet contexts)
  std::uint64_t streams = 0;
};

// Every record of run `run` in every stream under `dir` (searched for
// folders holding a "metadata" file), oldest first: `each(text, length)`.
// False, with *error, when the trace cannot be read or has another layout.
bool ReadLttngTrace(const std::string& dir, std::uint64_t run,
                    const std::function<void(const char*, std::size_t)>& each, TraceStats* stats,
                    std::string* error);

}  // namespace ravelin::bench

#endif
