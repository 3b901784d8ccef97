// The runs of ravelin_bench: one throughput or latency run of a transport
// between W writer processes and one reader process, each a child forked
// from the orchestrating parent; the write with no listener; the CPU of an
// idle listener; and what the machine itself charges.
#ifndef RAVELIN_BENCH_RUNS_H
#define RAVELIN_BENCH_RUNS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "histogram.h"
#include "transports.h"

namespace ravelin::bench {

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::vector<std::string> transports = TransportNames();
  std::vector<int> writers = {1, 4, 8};
  std::vector<std::size_t> sizes = {16, 100, 1000, 4096, 16384, 65536};
  std::uint64_t records = 1000000;  // per writer
  double seconds = 0.5;             // per run, at most
  int repeat = 3;
  int latency_samples = 2000;
  int latency_gap_us = 1000;
  std::size_t latency_size = 100;
  int cost_every = 8;
  double listener_pause_us = 0;
  double run_timeout = 60;
  int nolistener_batches = 7;
  int nolistener_writes = 200000;
  bool throughput = true;
  bool latency = true;
  bool nolistener = true;
  bool machine = true;
  bool quick = false;
  bool pin = false;   // one core per process
  bool best = false;  // show the best run of each cell instead of the median
  std::string json;
  std::string plot;  // prefix of the gnuplot data and script
};

// ---------------------------------------------------------------------------
// One run

struct Quantiles {
  double p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
  std::uint64_t count = 0;
  static Quantiles Of(const Histogram& h) {
    return {h.Quantile(0.5), h.Quantile(0.99), h.Quantile(0.999), h.max(), h.mean(), h.count()};
  }
};

struct RunResult {
  std::string transport;
  Role role = Role::kPeer;
  int writers = 0;
  std::size_t size = 0;
  bool latency = false;
  bool setup_ok = true;
  bool timed_out = false;
  std::string error;
  std::uint64_t sent = 0, received = 0, lost = 0, gaps = 0, torn = 0, misordered = 0, bad = 0;
  std::uint64_t wrapped_reports = 0, send_errors = 0, end_markers = 0, blocks = 0;
  std::uint64_t reported_lost = 0;  // a tool's own count of the records it dropped
  double elapsed_s = 0, rps = 0, mbps = 0;
  Quantiles cost, lat;
  double reader_cpu_s = 0, writers_cpu_s = 0;
  double worst_send_ns = 0;  // the longest single send of any writer
  std::uint64_t sends_over_10ms = 0;
  long reader_vcsw = 0, reader_ivcsw = 0, writers_vcsw = 0, writers_ivcsw = 0;

  // Faults of the transport (or the library), as opposed to reported loss.
  std::vector<std::string> Faults() const {
    std::vector<std::string> f;
    if (!setup_ok) {
      // A peer that this system does not offer is skipped (see Notes).
      if (transport == "ravelin") f.push_back("set-up failed: " + error);
      return f;
    }
    if (timed_out) f.push_back("timed out");
    if (misordered) f.push_back(std::to_string(misordered) + " out of order");
    if (bad) f.push_back(std::to_string(bad) + " from an unknown writer");
    if (transport == "ravelin") {
      if (lost && !wrapped_reports) f.push_back(std::to_string(lost) + " lost silently");
      if (torn && !wrapped_reports) f.push_back(std::to_string(torn) + " torn without a wrap");
    } else if (role == Role::kTool) {
      // What a tool says it dropped is a figure of the tool; what it drops
      // without saying so, or tears, is a fault.
      if (lost > reported_lost)
        f.push_back(std::to_string(lost) + " lost, " + std::to_string(reported_lost) +
                    " of them reported");
      if (torn) f.push_back(std::to_string(torn) + " torn");
    } else {
      if (lost) f.push_back(std::to_string(lost) + " lost");
      if (torn) f.push_back(std::to_string(torn) + " torn");
    }
    return f;
  }
};

// One run of transport `name`: a reader and `writers` writers of `size`-byte
// records, for throughput or (`latency`) for single records into an idle
// reader.  `serial` keeps the names of the runs' channels and queues apart.
RunResult RunOne(const std::string& name, int writers, std::size_t size, bool latency,
                 const Options& o, int serial);

// ---------------------------------------------------------------------------
// A write with no listener attached, in a child of its own: the ring is full
// and every write overwrites the oldest bytes (the steady state of a process
// that traces while no viewer runs), and, for comparison, writes that fit
// (the ring drained between batches, outside the timing).

struct NoListener {
  bool ok = false;
  std::vector<double> wrapping_ns, fitting_ns;  // per batch, ns per write
  double wrapping_median = 0, fitting_median = 0;
};

NoListener MeasureNoListener(const Options& o);

// The CPU an idle listener costs: a listener process on a channel nobody
// writes, its CPU time (both threads) over `seconds` of idling after its
// start; without `listener` the same process without one, for the floor of
// the measurement itself (one sleep and its wake-up).  Negative when it
// could not be measured.
double MeasureIdleCpuUs(double seconds, bool listener);

// ---------------------------------------------------------------------------
// What this machine charges for the things every transport pays: reading
// the clock, moving a cache line from one core to another, and waking a
// process that sleeps in the kernel.  They bound what any design can reach.

struct Machine {
  bool ok = false;
  double step_ns = 0;           // one step of a dependent integer chain: the core's speed now
  double clock_ns = 0;          // one CLOCK_MONOTONIC read
  double line_transfer_ns = 0;  // one-way, between two processes that spin
  Quantiles wake;               // futex wake to running, of a blocked process
};

Machine MeasureMachine(const Options& o);

}  // namespace ravelin::bench

#endif
