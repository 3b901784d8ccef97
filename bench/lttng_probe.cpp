// The module that the LTTng writer processes load: the provider of
// lttng_probe.h and the one function the harness calls through dlsym.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include "lttng_probe.h"

// Found by name (dlsym): declared here only.
extern "C" __attribute__((visibility("default"))) void ravelin_bench_lttng_record(std::uint64_t run,
                                                                                  const char* data,
                                                                                  unsigned length);

extern "C" __attribute__((visibility("default"))) void ravelin_bench_lttng_record(std::uint64_t run,
                                                                                  const char* data,
                                                                                  unsigned length) {
  lttng_ust_tracepoint(ravelin_bench, record, run, data, length);
}
