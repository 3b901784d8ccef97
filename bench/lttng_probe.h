// The LTTng-UST tracepoint provider of the harness's LTTng runs: one event,
// "ravelin_bench:record", whose fields are the run's number (a session of
// one harness also records the writers of another that runs at the same
// time: its reader skips them) and the record's text (without its NUL).
// lttng_trace.cpp decodes exactly this layout.
//
// Only lttng_probe.cpp includes this header: the provider and its call site
// are built into a module of their own (libravelin_bench_lttng.so) that the
// harness loads in its LTTng writer processes alone, so that no other run
// carries lttng-ust's threads and registration.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER ravelin_bench
#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "lttng_probe.h"

// The provider header is read several times by lttng-ust's macros.
#if !defined(RAVELIN_BENCH_LTTNG_PROBE_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define RAVELIN_BENCH_LTTNG_PROBE_H

#include <cstdint>

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(
    ravelin_bench, record,
    LTTNG_UST_TP_ARGS(std::uint64_t, run, const char*, data, unsigned int, length),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(std::uint64_t, run, run)
                            lttng_ust_field_sequence_text(char, text, data, unsigned int, length)))

#endif

#include <lttng/tracepoint-event.h>
