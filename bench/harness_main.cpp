// ravelin_bench: W writer processes send N records of S bytes to one reader
// process, through a Ravelin channel, through the ceilings of its design and
// of the machine, through the usual alternatives and through the tracing
// and logging tools a user would pick instead, under the same conditions;
// then write-to-delivery latency of single records into an idle reader, and
// the cost of a write with no listener.
//
// The parent process only orchestrates: it opens no channel and no queue
// itself, so every child starts from a clean process (fork without exec).
// The children meet in one anonymous shared mapping (records.h: Control).
//
// Output: tables on stdout (with the ratio Ravelin / best peer per row, and
// Ravelin as a fraction of each ceiling) and, with --json, every figure in a
// JSON file.  Exit status 0; 2 when a run
// could not be set up, hung, lost records silently, or delivered them out of
// order or torn; 1 for a bad command line.

#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <ravelin/ravelin.h>

#include "lttng_transport.h"
#include "report.h"
#include "runs.h"
#include "transports.h"

namespace ravelin::bench {
namespace {

int Main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Ravelin side by side with the ceilings of its design, pipes, UNIX datagram sockets, POSIX "
      "and Boost message queues, LTTng-UST and spdlog"};
  bool quick = false, smoke = false;
  app.add_flag("--quick", quick,
               "short run: N=100000, 0.2 s per run, 1 repetition, 300 latency samples");
  app.add_flag("--smoke", smoke,
               "a few seconds in all: tiny N, W 1 and 4, S 16, 4096 and 65536, no lttng_ust unless "
               "--transports names it (CI)");
  app.add_option("--transports", o.transports, "transports to compare")->delimiter(',');
  app.add_option("--writers", o.writers, "writer process counts")->delimiter(',');
  app.add_option("--sizes", o.sizes, "record sizes in bytes, NUL included")->delimiter(',');
  app.add_option("-n,--records", o.records, "records per writer and run (at most)");
  app.add_option("--seconds", o.seconds, "writers stop after this long (0: never)");
  app.add_option("--repeat", o.repeat,
                 "runs per cell, interleaved; the median by records/s is shown, and the spread");
  app.add_option("--latency-samples", o.latency_samples, "single records per latency run");
  app.add_option("--latency-gap-us", o.latency_gap_us, "idle time before each latency record");
  app.add_option("--latency-size", o.latency_size, "record size of the latency runs");
  app.add_option("--cost-every", o.cost_every, "time every k-th send (rounded up to a power of 2)");
  app.add_option("--listener-pause-us", o.listener_pause_us,
                 "experiment: the ravelin reader's callback busy-waits this long after each drain");
  app.add_option("--run-timeout", o.run_timeout, "seconds before a run counts as hung");
  app.add_flag("!--no-throughput", o.throughput, "skip the throughput runs");
  app.add_flag("!--no-latency", o.latency, "skip the latency runs");
  app.add_flag("!--no-nolistener", o.nolistener,
               "skip the no-listener write and idle-listener CPU measurements");
  app.add_flag("!--no-machine", o.machine, "skip measuring the machine's floors");
  app.add_flag("--pin", o.pin,
               "every process on a core of its own: the reader on the first, writer i on 1 + i");
  app.add_flag("--best", o.best,
               "show each cell's best run instead of its median (a shared machine)");
  app.add_option("--json", o.json, "write every figure to this file");
  app.add_option("--plot", o.plot,
                 "write PREFIX.dat and PREFIX.gp; `gnuplot PREFIX.gp` draws PREFIX.png (records/s "
                 "against record size, one panel per writer count)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  auto given = [&](const char* opt) { return app.count(opt) > 0; };
  o.quick = quick || smoke;
  if (quick) {
    if (!given("--records")) o.records = 100000;
    if (!given("--seconds")) o.seconds = 0.2;
    if (!given("--repeat")) o.repeat = 1;
    if (!given("--latency-samples")) o.latency_samples = 300;
    if (!given("--latency-gap-us")) o.latency_gap_us = 500;
    o.nolistener_batches = 3;
    o.nolistener_writes = 100000;
  }
  if (smoke) {
    if (!given("--records")) o.records = 300;
    if (!given("--seconds")) o.seconds = 1;
    if (!given("--writers")) o.writers = {1, 4};
    if (!given("--sizes")) o.sizes = {16, 4096, 65536};
    if (!given("--repeat")) o.repeat = 1;
    if (!given("--latency-samples")) o.latency_samples = 20;
    if (!given("--latency-gap-us")) o.latency_gap_us = 200;
    if (!given("--run-timeout")) o.run_timeout = 20;
    o.nolistener_batches = 1;
    o.nolistener_writes = 2000;
  }
  // The test suite's run never meets the user's tracing sessions, and runs
  // LTTng apart (bench/CMakeLists.txt: bench_smoke_lttng, on a /dev/shm of
  // its own), since lttng-ust leaves files in /dev/shm.
  LttngUseOwnDaemonOnly(smoke);
  if (smoke && !given("--transports"))
    o.transports.erase(std::remove(o.transports.begin(), o.transports.end(), "lttng_ust"),
                       o.transports.end());
  for (const std::string& t : o.transports)
    if (!MakeTransport(t, 0)) {
      std::fprintf(stderr, "ravelin_bench: unknown transport %s\n", t.c_str());
      return 1;
    }
  for (int w : o.writers)
    if (w < 1 || w > kMaxWriters) {
      std::fprintf(stderr, "ravelin_bench: writers must be 1 to %d\n", kMaxWriters);
      return 1;
    }
  for (std::size_t s : o.sizes)
    if (s < kMinRecord || s > kMaxRecord) {
      std::fprintf(stderr, "ravelin_bench: record sizes must be %zu to %zu\n", kMinRecord,
                   kMaxRecord);
      return 1;
    }
  if (o.latency_size < kFullRecord || o.latency_size > kMaxRecord) o.latency_size = 100;
  o.repeat = std::max(1, o.repeat);

  utsname un{};
  uname(&un);
  std::printf("ravelin_bench %s: %ld online CPUs, kernel %s\n", RAVELIN_VERSION_STRING,
              sysconf(_SC_NPROCESSORS_ONLN), un.release);
  std::printf(
      "throughput: W writers x at most %llu records or %.2f s each, %s of %d interleaved "
      "run(s)%s\n",
      static_cast<unsigned long long>(o.records), o.seconds, o.best ? "best" : "median", o.repeat,
      o.pin ? ", one core per process" : "");
  PrintLegend(o);
  Results res;
  Machine& mach = res.mach;
  if (o.machine) {
    mach = MeasureMachine(o);
    if (mach.ok)
      std::printf(
          "machine: integer step %.2f ns; clock read %.1f ns; cache line between two cores %.0f ns "
          "one way;\n         waking a blocked process (futex) p50 %s, p99 %s\n",
          mach.step_ns, mach.clock_ns, mach.line_transfer_ns, Ns(mach.wake.p50).c_str(),
          Ns(mach.wake.p99).c_str());
  }
  std::fflush(stdout);

  int serial = 0;
  std::vector<std::string>& faults = res.faults;
  std::map<Key, Cell>& cells = res.cells;
  const std::size_t runs =
      ((o.throughput ? static_cast<std::size_t>(o.repeat) * o.writers.size() * o.sizes.size() : 0) +
       (o.latency ? 1 : 0)) *
      o.transports.size();
  std::size_t done = 0;
  // Progress on stderr, one line rewritten in place.
  auto progress = [&](const RunResult& r) {
    std::string figure = r.latency ? "p50 " + Ns(r.lat.p50) : Human(r.rps) + "/s";
    std::fprintf(stderr, "\r[%zu/%zu] %-10s W=%-2d S=%-4zu %-14s", ++done, runs,
                 r.transport.c_str(), r.writers, r.size, figure.c_str());
    if (done == runs) std::fputc('\n', stderr);
  };
  if (o.throughput) {
    for (int rep = 0; rep < o.repeat; ++rep)
      for (int w : o.writers)
        for (std::size_t s : o.sizes)
          for (const std::string& t : o.transports) {
            RunResult r = RunOne(t, w, s, false, o, ++serial);
            progress(r);
            for (const std::string& f : r.Faults())
              faults.push_back(t + " W=" + std::to_string(w) + " S=" + std::to_string(s) + ": " +
                               f);
            cells[{w, s, t}].runs.push_back(std::move(r));
          }
    PickMedians(cells, o.best);
  }

  std::vector<RunResult>& lat = res.lat;
  if (o.latency) {
    for (const std::string& t : o.transports) {
      RunResult r = RunOne(t, 1, o.latency_size, true, o, ++serial);
      progress(r);
      for (const std::string& f : r.Faults()) faults.push_back(t + " latency: " + f);
      lat.push_back(std::move(r));
    }
  }

  NoListener& nl = res.nl;
  if (o.nolistener) nl = MeasureNoListener(o);
  const double idle_seconds = o.quick ? 0.3 : 1.0;
  res.idle_cpu_us = o.nolistener ? MeasureIdleCpuUs(idle_seconds, true) : -1;
  res.idle_floor_us = o.nolistener ? MeasureIdleCpuUs(idle_seconds, false) : -1;
  const double idle_cpu_us = res.idle_cpu_us, idle_floor_us = res.idle_floor_us;

  // Ravelin is compared with the peers: the ceilings and the tools do
  // other things, and stand beside them.
  const std::vector<std::string> peers = WithRole(o.transports, Role::kPeer);
  Printer pr{o, cells, peers};
  const bool have_ravelin =
      std::find(o.transports.begin(), o.transports.end(), "ravelin") != o.transports.end();

  if (o.throughput) PrintThroughput(o, pr);
  const double rv_lat_p50 = o.latency ? PrintLatency(o, lat, mach, peers) : -1;

  if (nl.ok) {
    std::printf(
        "\nWrite of 100 bytes with no listener attached (ns per write, median of %zu batches)\n",
        nl.wrapping_ns.size());
    std::printf("  ring full, every write overwrites: %.1f ns\n", nl.wrapping_median);
    std::printf("  ring with room (drained between batches, untimed): %.1f ns\n",
                nl.fitting_median);
  } else if (o.nolistener) {
    faults.push_back("no-listener measurement failed");
  }
  if (idle_cpu_us >= 0)
    std::printf(
        "\nIdle listener (a channel nobody writes): %.1f us of CPU per second; the same process "
        "without a listener: %.1f us\n",
        idle_cpu_us, idle_floor_us);

  // Targets, each a ratio within this one run: at least 2x the best peer in
  // every cell of 1, 4 and 8 writers x 100, 1000 and 4096 bytes, 2.5x with 8
  // writers at 100 and 1000 bytes, nothing lost; 8 writers at least as fast
  // as 4; a writer's call at 4 and 8 writers p99 <= 10 us; one writer of
  // 4096-byte records at 80 % of the machine's ceiling (writer_rings); with
  // 8 writers (more than the cores to spare on a small machine) nothing lost
  // and no send beyond 250 ms; a write with no listener 50 ns or less; the
  // median write-to-callback latency no worse than a pipe's.
  std::vector<std::pair<std::string, bool>>& targets = res.targets;
  auto goal_size = [](std::size_t s) { return s == 100 || s == 1000 || s == 4096; };
  auto has = [&](const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  if (have_ravelin && o.throughput) {
    if (!peers.empty())
      for (int w : o.writers) {
        if (w != 1 && w != 4 && w != 8) continue;
        for (std::size_t s : o.sizes) {
          if (!goal_size(s)) continue;
          const RunResult* rv = pr.Get(w, s, "ravelin");
          auto [best, who] = pr.Best(w, s, Rps, true);
          if (!rv || who.empty()) continue;
          const bool lossless = TotalLost(cells[{w, s, "ravelin"}]) == 0;
          const double ratio = best > 0 ? rv->rps / best : 0;
          const double goal = w == 8 && s != 4096 ? 2.5 : 2.0;
          targets.push_back({"records/s W=" + std::to_string(w) + " S=" + std::to_string(s) + ": " +
                                 Fixed(ratio, 2) + "x " + who +
                                 (lossless ? ", nothing lost" : ", LOST RECORDS") +
                                 " (target >= " + Fixed(goal, 1) + "x, lossless)",
                             ratio >= goal && lossless});
        }
      }
    if (has(o.writers, 4) && has(o.writers, 8))
      for (std::size_t s : o.sizes) {
        if (s != 100 && s != 1000) continue;
        const RunResult* r4 = pr.Get(4, s, "ravelin");
        const RunResult* r8 = pr.Get(8, s, "ravelin");
        if (!r4 || !r8 || r4->rps <= 0) continue;
        const double ratio = r8->rps / r4->rps;
        targets.push_back({"records/s S=" + std::to_string(s) + ": 8 writers at " +
                               Fixed(ratio, 2) + "x 4 writers (target >= 1)",
                           ratio >= 1});
      }
    for (int w : o.writers) {
      if (w != 4 && w != 8) continue;
      for (std::size_t s : o.sizes) {
        const RunResult* rv = pr.Get(w, s, "ravelin");
        if (!goal_size(s) || !rv || !rv->setup_ok || rv->cost.count == 0) continue;
        targets.push_back({"a writer's call W=" + std::to_string(w) + " S=" + std::to_string(s) +
                               ": p50 " + Ns(rv->cost.p50) + ", p99 " + Ns(rv->cost.p99) +
                               " (target p99 <= 10 us)",
                           rv->cost.p99 <= 10000});
      }
    }
    {
      const RunResult* rv = pr.Get(1, 4096, "ravelin");
      const RunResult* ceiling = pr.Get(1, 4096, "writer_rings");
      if (rv && ceiling && ceiling->setup_ok && ceiling->rps > 0)
        targets.push_back({"records/s W=1 S=4096: " + Fixed(100 * rv->rps / ceiling->rps, 0) +
                               " % of writer_rings (target >= 80 %)",
                           rv->rps >= 0.8 * ceiling->rps});
    }
    for (std::size_t s : o.sizes) {
      auto it = cells.find({8, s, "ravelin"});
      if (it == cells.end() || !it->second.median.setup_ok) continue;
      const std::uint64_t lost = TotalLost(it->second);
      const double worst = WorstSend(it->second);
      targets.push_back({"W=8 S=" + std::to_string(s) + ": " + std::to_string(lost) +
                             " lost, worst Write " + Ns(worst) +
                             " (target: nothing lost, <= 250 ms)",
                         lost == 0 && worst <= 250e6});
    }
  }
  if (idle_cpu_us >= 0)
    targets.push_back({"idle listener: " + Fixed(idle_cpu_us, 1) +
                           " us CPU per second, without one " + Fixed(idle_floor_us, 1) +
                           " us (target: no more than the process without one, +100 us)",
                       idle_cpu_us <= idle_floor_us + 100});
  if (nl.ok)
    targets.push_back(
        {"write with no listener: " + Fixed(nl.wrapping_median, 1) + " ns (target <= 50 ns)",
         nl.wrapping_median <= 50});
  if (rv_lat_p50 >= 0) {
    double pipe_p50 = -1;
    for (const RunResult& r : lat)
      if (r.transport == "pipe" && r.setup_ok && r.lat.count) pipe_p50 = r.lat.p50;
    if (pipe_p50 > 0)
      targets.push_back({"write-to-callback median: " + Ns(rv_lat_p50) + ", pipe " + Ns(pipe_p50) +
                             " (target: no worse than the pipe)",
                         rv_lat_p50 <= pipe_p50});
  }
  if (!targets.empty()) {
    std::printf("\nTargets\n");
    for (auto& [text, met] : targets)
      std::printf("  [%s] %s\n", met ? " met " : "MISSED", text.c_str());
  }

  std::vector<std::string> notes;
  auto note_setup = [&](const RunResult& r) {
    if (r.setup_ok || r.transport == "ravelin") return;
    std::string n = r.transport + (r.latency ? ": left out of the latency run (" : ": left out (") +
                    r.error + ")";
    if (std::find(notes.begin(), notes.end(), n) == notes.end()) notes.push_back(n);
  };
  for (auto& [k, cell] : cells)
    for (const RunResult& r : cell.runs) note_setup(r);
  for (const RunResult& r : lat) note_setup(r);
  if (!notes.empty()) {
    std::printf("\nNotes\n");
    for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
  }

  if (!faults.empty()) {
    std::printf("\nFAULTS\n");
    for (const std::string& f : faults) std::printf("  %s\n", f.c_str());
  }

  if (!o.json.empty() && !WriteJson(o, res, un.release)) {
    std::fprintf(stderr, "ravelin_bench: cannot write %s\n", o.json.c_str());
    return 1;
  }
  if (!o.plot.empty() && o.throughput && !WritePlot(o, cells)) {
    std::fprintf(stderr, "ravelin_bench: cannot write %s.dat / .gp\n", o.plot.c_str());
    return 1;
  }
  return faults.empty() ? 0 : 2;
}

}  // namespace
}  // namespace ravelin::bench

int main(int argc, char** argv) { return ravelin::bench::Main(argc, argv); }
