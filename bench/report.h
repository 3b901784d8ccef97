// The report of ravelin_bench: the tables on stdout, the JSON file and the
// gnuplot data and script, from the results of the runs.
#ifndef RAVELIN_BENCH_REPORT_H
#define RAVELIN_BENCH_REPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runs.h"

namespace ravelin::bench {

// Figures as the tables show them: 1.23M, 12.3us, 0.50.
std::string Human(double v);
std::string Ns(double ns);
std::string Fixed(double v, int digits);

struct Cell {
  std::vector<RunResult> runs;  // one per repetition
  RunResult median;             // the run shown: median records/s (best with --best)
  double min_rps = 0, max_rps = 0;
};

using Key = std::tuple<int, std::size_t, std::string>;  // writers, size, transport

// Picks the run each cell shows: its median by records/s, or its best.
void PickMedians(std::map<Key, Cell>& cells, bool best);
// Over all runs of a cell: the longest send, the sends over 10 ms, the
// records lost.
double WorstSend(const Cell& c);
std::uint64_t SendsOver10ms(const Cell& c);
std::uint64_t TotalLost(const Cell& c);

double Rps(const RunResult& r);

struct Printer {
  const Options& o;
  std::map<Key, Cell>& cells;
  std::vector<std::string> peers;  // the transports whose role is kPeer

  const RunResult* Get(int w, std::size_t s, const std::string& t) const {
    auto it = cells.find({w, s, t});
    return it == cells.end() ? nullptr : &it->second.median;
  }

  // `value` of the best peer (highest when `higher` is better) and its name.
  std::pair<double, std::string> Best(int w, std::size_t s, double (*value)(const RunResult&),
                                      bool higher) const {
    double best = higher ? -1 : 1e300;
    std::string who;
    for (const std::string& p : peers) {
      const RunResult* r = Get(w, s, p);
      if (!r || !r->setup_ok || r->timed_out) continue;
      double v = value(*r);
      if (higher ? v > best : v < best) {
        best = v;
        who = p;
      }
    }
    return {best, who};
  }

  void Table(const char* title, double (*value)(const RunResult&), std::string (*fmt)(double),
             bool higher) const {
    std::printf("\n%s\n", title);
    std::printf("%3s %5s", "W", "S");
    for (const std::string& t : o.transports) std::printf(" %12s", t.c_str());
    std::printf("  %-11s %7s\n", "best peer", "ratio");
    for (int w : o.writers)
      for (std::size_t s : o.sizes) {
        std::printf("%3d %5zu", w, s);
        for (const std::string& t : o.transports) {
          const RunResult* r = Get(w, s, t);
          std::string cell =
              !r ? "-" : (!r->setup_ok ? "n/a" : (r->timed_out ? "hung" : fmt(value(*r))));
          std::printf(" %12s", cell.c_str());
        }
        const RunResult* rv = Get(w, s, "ravelin");
        auto [best, who] = Best(w, s, value, higher);
        if (rv && rv->setup_ok && !who.empty() && best > 0)
          std::printf("  %-11s %6.2fx\n", who.c_str(), value(*rv) / best);
        else
          std::printf("  %-11s %7s\n", who.empty() ? "-" : who.c_str(), "-");
      }
  }
};

// What the runs found, as the report takes it.
struct Results {
  Machine mach;
  std::map<Key, Cell> cells;
  std::vector<RunResult> lat;  // one latency run per transport
  NoListener nl;
  double idle_cpu_us = -1, idle_floor_us = -1;        // negative: not measured
  std::vector<std::pair<std::string, bool>> targets;  // what, met
  std::vector<std::string> faults;
};

// What each transport of the run is and measures, one line each.
void PrintLegend(const Options& o);
// The throughput tables: records/s, Ravelin against its ceilings, records/s
// beside a writer's call, MB/s, a writer's call, loss, worst sends, spread,
// and where the time goes.
void PrintThroughput(const Options& o, const Printer& pr);
// The latency table, the best of `peers` beside Ravelin; returns Ravelin's
// median latency, -1 when it has none.
double PrintLatency(const Options& o, const std::vector<RunResult>& lat, const Machine& mach,
                    const std::vector<std::string>& peers);
// Every figure into the file o.json; false when it cannot be written.
bool WriteJson(const Options& o, const Results& res, const char* kernel);
// o.plot + ".dat" and ".gp": records/s and a writer's call p99 against the
// record size, one column of panels per writer count.  False when they
// cannot be written.
bool WritePlot(const Options& o, std::map<Key, Cell>& cells);

}  // namespace ravelin::bench

#endif
