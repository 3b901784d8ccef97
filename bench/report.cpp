/*
 * Turns the harness's results into terminal tables, a JSON document and a gnuplot script with its
 * data file. The cells are keyed by writer count, record size and transport, and the tables walk
 * the three lists in Options and look each combination up, so a cell that was not run leaves a
 * dash or no line. PickMedians has to run first: it chooses the run that stands for a cell, and
 * the tables, the JSON and the plot read that choice. Losses and worst sends are taken over all
 * runs of a cell instead, so that a bad run is not hidden by the chosen one.
 */
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include <ravelin/ravelin.h>

namespace ravelin::bench {
namespace {

// The names appear in the tables and as "role" in the JSON, so changing one changes the output
// format too. The "?" is reached only by a value outside the four enumerators.
const char* RoleName(Role role) {
  switch (role) {
    case Role::kRavelin: return "ravelin";
    case Role::kCeiling: return "ceiling";
    case Role::kPeer: return "peer";
    case Role::kTool: return "tool";
  }
  return "?";
}

// PrintThroughput hands these to pr.Table in pairs: one function takes a figure out of a run, the
// other turns it into text. The pair must agree on the unit, as CostP50 and FmtNs do with
// nanoseconds.
double Mbps(const RunResult& r) { return r.mbps; }
double CostP50(const RunResult& r) { return r.cost.p50; }
double CostP99(const RunResult& r) { return r.cost.p99; }
std::string FmtRate(double v) { return Human(v); }
std::string FmtMb(double v) { return Fixed(v, 1); }
std::string FmtNs(double v) { return Ns(v); }

// ---------------------------------------------------------------------------
// JSON

class Json {
 public:
  // The writer borrows the FILE: it neither opens nor closes it. One flag, first_, decides about
  // commas at any depth: Open sets it, since a new container is empty, and Close clears it, since
  // the enclosing container now has an element. Open, Key, Val and Close must be called in a valid
  // order, because nesting is not checked.
  explicit Json(FILE* f) : f_(f) {}
  void Open(char c) {
    Sep();
    std::fputc(c, f_);
    first_ = true;
  }
  void Close(char c) {
    std::fputc(c, f_);
    first_ = false;
  }
  void Key(const char* k) {
    Sep();
    Str(k);
    std::fputc(':', f_);
    first_ = true;  // the value follows without a comma
  }
  // Six significant digits are kept, so 1234567.0 comes out as 1.23457e+06; figures that need
  // every digit go through the integer overloads. JSON has no notation for NaN or infinity, hence
  // null.
  void Val(double v) {
    Sep();
    if (std::isfinite(v))
      std::fprintf(f_, "%.6g", v);
    else
      std::fputs("null", f_);
  }
  void Val(std::uint64_t v) {
    Sep();
    std::fprintf(f_, "%llu", static_cast<unsigned long long>(v));
  }
  void Val(long v) {
    Sep();
    std::fprintf(f_, "%ld", v);
  }
  void Val(int v) { Val(static_cast<long>(v)); }
  void Val(bool v) {
    Sep();
    std::fputs(v ? "true" : "false", f_);
  }
  void Val(const std::string& s) {
    Sep();
    Str(s.c_str());
  }
  // Text must arrive as std::string: a plain const char* would convert to bool sooner than to
  // std::string and be written as true. That is why the callers wrap their literals and labels.
  template <typename T>
  void KV(const char* k, const T& v) {
    Key(k);
    Val(v);
  }

 private:
  // Called before each element. For {"a":1,"b":2} the brace sets first_, so "a" gets no comma; Key
  // sets it again for the value 1, which clears it, and "b" is then preceded by a comma.
  void Sep() {
    if (!first_) std::fputc(',', f_);
    first_ = false;
  }
  void Str(const char* s) {
    std::fputc('"', f_);
    for (; *s; ++s) {
      if (*s == '"' || *s == '\\')
        std::fprintf(f_, "\\%c", *s);
      else if (static_cast<unsigned char>(*s) < 0x20)
        std::fprintf(f_, "\\u%04x", *s);
      else
        std::fputc(*s, f_);
    }
    std::fputc('"', f_);
  }
  FILE* f_;
  bool first_ = true;
};

void JsonQuantiles(Json& j, const char* key, const Quantiles& q) {
  j.Key(key);
  j.Open('{');
  j.KV("count", q.count);
  j.KV("p50", q.p50);
  j.KV("p99", q.p99);
  j.KV("p999", q.p999);
  j.KV("max", q.max);
  j.KV("mean", q.mean);
  j.Close('}');
}

// The same object serves throughput and latency runs. Two keys are conditional: "error" appears
// only with a message and "latency_ns" only for a latency run, so a consumer has to test for them.
// "faults" is the number of faults, not their text.
void JsonRun(Json& j, const RunResult& r) {
  j.Open('{');
  j.KV("transport", r.transport);
  j.KV("writers", r.writers);
  // The cast picks the unsigned 64-bit overload by name, whatever integer type std::size_t is on
  // the platform.
  j.KV("record_size", static_cast<std::uint64_t>(r.size));
  j.KV("setup_ok", r.setup_ok);
  if (!r.error.empty()) j.KV("error", r.error);
  j.KV("timed_out", r.timed_out);
  j.KV("sent", r.sent);
  j.KV("received", r.received);
  j.KV("lost", r.lost);
  j.KV("sequence_gaps", r.gaps);
  j.KV("torn", r.torn);
  j.KV("misordered", r.misordered);
  j.KV("unknown_writer", r.bad);
  j.KV("wrapped_reports", r.wrapped_reports);
  j.KV("reported_lost", r.reported_lost);
  j.KV("send_errors", r.send_errors);
  j.KV("end_markers", r.end_markers);
  j.KV("reader_blocks", r.blocks);
  j.KV("elapsed_s", r.elapsed_s);
  j.KV("records_per_s", r.rps);
  j.KV("mb_per_s", r.mbps);
  JsonQuantiles(j, "writer_cost_ns", r.cost);
  if (r.latency) JsonQuantiles(j, "latency_ns", r.lat);
  j.KV("worst_send_ns", r.worst_send_ns);
  j.KV("sends_over_10ms", r.sends_over_10ms);
  j.KV("reader_cpu_s", r.reader_cpu_s);
  j.KV("writers_cpu_s", r.writers_cpu_s);
  j.KV("reader_voluntary_switches", r.reader_vcsw);
  j.KV("reader_involuntary_switches", r.reader_ivcsw);
  j.KV("writers_voluntary_switches", r.writers_vcsw);
  j.KV("writers_involuntary_switches", r.writers_ivcsw);
  j.KV("faults", static_cast<std::uint64_t>(r.Faults().size()));
  j.Close('}');
}

// A table of one text per writer count, record size and transport: `cell`
// gives it for the cells that were run, "-" stands for the others.
template <class F>
void CellTable(const Options& o, const std::map<Key, Cell>& cells, int width, F cell) {
  // The header and the rows use the same field widths, 3 and 5 and then `width` per transport.
  // printf pads but does not cut, so a text longer than `width` pushes the rest of its row to the
  // right.
  std::printf("%3s %5s", "W", "S");
  for (const std::string& t : o.transports) std::printf(" %*s", width, t.c_str());
  std::printf("\n");
  for (int w : o.writers)
    for (std::size_t s : o.sizes) {
      std::printf("%3d %5zu", w, s);
      for (const std::string& t : o.transports) {
        auto it = cells.find({w, s, t});
        const std::string text = it == cells.end() ? std::string("-") : cell(t, it->second);
        std::printf(" %*s", width, text.c_str());
      }
      std::printf("\n");
    }
}

}  // namespace

// Scales a count to a short text: 1234567 gives "1.23M", 45600 gives "45.6k" and 950 gives "950".
// The unit is chosen before rounding.
std::string Human(double v) {
  char buf[32];
  if (v >= 1e9)
    std::snprintf(buf, sizeof buf, "%.2fG", v / 1e9);
  else if (v >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
  else if (v >= 1e3)
    std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The extra step at 10 us drops a decimal once there are two digits before the point: 1234 ns
// gives "1.23us", 12345 ns gives "12.3us" and 2500000 ns gives "2.5ms".
std::string Ns(double ns) {
  char buf[32];
  if (ns >= 1e6)
    std::snprintf(buf, sizeof buf, "%.1fms", ns / 1e6);
  else if (ns >= 1e4)
    std::snprintf(buf, sizeof buf, "%.1fus", ns / 1e3);
  else if (ns >= 1e3)
    std::snprintf(buf, sizeof buf, "%.2fus", ns / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0fns", ns);
  return buf;
}

std::string Fixed(double v, int digits) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Chooses a whole run by its records/s, so the cost and CPU figures shown for a cell belong to the
// same run as its rate. With `best` the field `median` holds the fastest run instead. Every cell
// needs at least one run, since front and back are taken without a test.
void PickMedians(std::map<Key, Cell>& cells, bool best) {
  for (auto& [k, cell] : cells) {
    // Sorting a copy leaves cell.runs in its own order, which WriteJson writes out.
    std::vector<RunResult> v = cell.runs;
    std::sort(v.begin(), v.end(),
              [](const RunResult& a, const RunResult& b) { return a.rps < b.rps; });
    // For an even number of runs this is the upper of the two middle ones: with four runs, index
    // 2, the third lowest.
    cell.median = best ? v.back() : v[v.size() / 2];
    cell.min_rps = v.front().rps;
    cell.max_rps = v.back().rps;
  }
}

// Takes the maximum over all runs, not the chosen one: a single long stall in any run is what this
// figure is meant to show. Without runs it is 0.
double WorstSend(const Cell& c) {
  double w = 0;
  for (const RunResult& r : c.runs) w = std::max(w, r.worst_send_ns);
  return w;
}
std::uint64_t SendsOver10ms(const Cell& c) {
  std::uint64_t n = 0;
  for (const RunResult& r : c.runs) n += r.sends_over_10ms;
  return n;
}

std::uint64_t TotalLost(const Cell& c) {
  std::uint64_t n = 0;
  for (const RunResult& r : c.runs) n += r.lost;
  return n;
}

double Rps(const RunResult& r) { return r.rps; }

void PrintLegend(const Options& o) {
  std::printf("\nTransports\n");
  for (const std::string& t : o.transports) {
    // A transport object is made only to ask for its role and label. The names in o.transports
    // must be ones that MakeTransport can build, as the pointer is used at once.
    std::unique_ptr<Transport> tr = MakeTransport(t, 0);
    std::printf("  %-12s %-7s %s\n", t.c_str(), RoleName(tr->role()), tr->label());
  }
}

namespace {

// Ravelin's records/s as a fraction of the ceilings' in the same cell.
void PrintCeilings(const Options& o, const Printer& pr) {
  const std::vector<std::string> ceilings = WithRole(o.transports, Role::kCeiling);
  // The comparison needs both sides: without a ceiling or without ravelin among the chosen
  // transports nothing is printed, not even the heading.
  if (ceilings.empty() ||
      std::find(o.transports.begin(), o.transports.end(), "ravelin") == o.transports.end())
    return;
  std::printf(
      "\nRavelin against its ceilings: records/s, and Ravelin's as a fraction of each ceiling's\n");
  std::printf("%3s %5s %12s", "W", "S", "ravelin");
  for (const std::string& t : ceilings) std::printf(" %12s", t.c_str());
  // The precision cuts the heading to nine characters, "of " and the first six of the name, to
  // match the nine columns that the percentage takes below.
  for (const std::string& t : ceilings) std::printf(" %9.9s", ("of " + t).c_str());
  std::printf("\n");
  for (int w : o.writers)
    for (std::size_t s : o.sizes) {
      const RunResult* rv = pr.Get(w, s, "ravelin");
      // A run that timed out has no meaningful rate, so it shows as a dash and gives no fraction
      // either.
      const bool have = rv && rv->setup_ok && !rv->timed_out;
      std::printf("%3d %5zu %12s", w, s, have ? Human(rv->rps).c_str() : "-");
      for (const std::string& t : ceilings) {
        const RunResult* r = pr.Get(w, s, t);
        std::printf(" %12s", r && r->setup_ok && !r->timed_out ? Human(r->rps).c_str() : "-");
      }
      for (const std::string& t : ceilings) {
        const RunResult* r = pr.Get(w, s, t);
        // The last test keeps a ceiling with a rate of zero from being divided by. Ravelin at 2M
        // records/s against a ceiling at 4M prints 50%.
        if (have && r && r->setup_ok && !r->timed_out && r->rps > 0)
          std::printf(" %8.0f%%", 100 * rv->rps / r->rps);
        else
          std::printf(" %9s", "-");
      }
      std::printf("\n");
    }
}

// Every transport's records/s beside its writers' calls, one line each.
void PrintBeside(const Options& o, const Printer& pr) {
  std::printf("\nRecords per second beside a writer's call, p50 and p99 (median runs)\n");
  std::printf("%3s %5s %-12s %-7s %11s %10s %10s\n", "W", "S", "transport", "role", "records/s",
              "call p50", "call p99");
  for (int w : o.writers)
    for (std::size_t s : o.sizes)
      for (const std::string& t : o.transports) {
        const RunResult* r = pr.Get(w, s, t);
        // Cells without a working setup are left out, but one that timed out keeps its line:
        // "hung" replaces the rate while the call costs are still printed.
        if (!r || !r->setup_ok) continue;
        std::unique_ptr<Transport> tr = MakeTransport(t, 0);
        std::printf("%3d %5zu %-12s %-7s %11s %10s %10s\n", w, s, t.c_str(), RoleName(tr->role()),
                    r->timed_out ? "hung" : Human(r->rps).c_str(), Ns(r->cost.p50).c_str(),
                    Ns(r->cost.p99).c_str());
      }
}

}  // namespace

void PrintThroughput(const Options& o, const Printer& pr) {
  const std::map<Key, Cell>& cells = pr.cells;
  // The last argument tells the direction: true in the tables where a higher figure is better,
  // false in the two cost tables.
  pr.Table("Records per second (higher is better); ratio = ravelin / best peer", Rps, FmtRate,
           true);
  PrintCeilings(o, pr);
  PrintBeside(o, pr);
  pr.Table("MB per second (higher is better)", Mbps, FmtMb, true);
  pr.Table("A writer's call, p50 (lower is better; ratio < 1 favours ravelin)", CostP50, FmtNs,
           false);
  pr.Table("A writer's call, p99 (lower is better)", CostP99, FmtNs, false);

  std::printf(
      "\nRecords lost, all runs (ravelin: lost / writes that reported wrapped; the tools: lost /\n"
      "dropped by the tool's own count)\n");
  // Sums over every run of the cell. A ravelin cell with 120 records lost and 3 wrapped writes
  // reads "120 / 3"; a tool's second figure is its own count of drops, and other transports show
  // the loss alone. The role comes from the chosen run, so PickMedians must have filled it.
  CellTable(o, cells, 15, [](const std::string& t, const Cell& c) {
    std::uint64_t wr = 0, reported = 0;
    for (const RunResult& r : c.runs) {
      wr += r.wrapped_reports;
      reported += r.reported_lost;
    }
    std::string text = std::to_string(TotalLost(c));
    if (t == "ravelin") text += " / " + std::to_string(wr);
    if (c.median.role == Role::kTool) text += " / " + std::to_string(reported);
    return text;
  });

  std::printf("\nWorst single send of any writer, all runs / sends over 10 ms, all runs\n");
  CellTable(o, cells, 15, [](const std::string&, const Cell& c) {
    if (!c.median.setup_ok) return std::string("-");
    return Ns(WorstSend(c)) + " / " + std::to_string(SendsOver10ms(c));
  });

  if (o.repeat > 1) {
    std::printf("\nSpread of records/s over the %d runs of each cell: lowest - highest\n",
                o.repeat);
    // Seventeen columns hold two rates of seven characters, such as "999.99M", and the " - "
    // between them.
    CellTable(o, cells, 17, [](const std::string&, const Cell& c) {
      if (!c.median.setup_ok) return std::string("-");
      return Human(c.min_rps) + " - " + Human(c.max_rps);
    });
  }

  std::printf(
      "\nWhere the time goes (median runs): CPU time per record of the reader and of all\n"
      "writers together, voluntary context switches (sleeps) per 1000 records, records per\n"
      "receive call (ravelin: per drain)\n");
  std::printf("%3s %5s %-12s %10s %10s %9s %9s %9s\n", "W", "S", "transport", "reader ns",
              "writers ns", "rd sleeps", "wr sleeps", "rec/recv");
  for (int w : o.writers)
    for (std::size_t s : o.sizes)
      for (const std::string& t : o.transports) {
        const RunResult* r = pr.Get(w, s, t);
        // Everything below is divided by the records received, so a run that received none is
        // skipped along with cells that were not run.
        if (!r || r->received == 0) continue;
        double n = static_cast<double>(r->received);
        // Half a second of CPU time over 1000000 records prints as 500 ns, and 2000 voluntary
        // switches over the same records as 2.0 per thousand. The number of blocks can be zero on
        // its own account and has its own test.
        std::printf("%3d %5zu %-12s %10.0f %10.0f %9.1f %9.1f %9.1f\n", w, s, t.c_str(),
                    r->reader_cpu_s * 1e9 / n, r->writers_cpu_s * 1e9 / n,
                    static_cast<double>(r->reader_vcsw) * 1000 / n,
                    static_cast<double>(r->writers_vcsw) * 1000 / n,
                    r->blocks ? n / static_cast<double>(r->blocks) : 0.0);
      }
}

// Prints one row per quantile and returns ravelin's p50 in nanoseconds, or -1 when no ravelin run
// has samples, so the caller must test the sign before using it. `peers` limits which transports
// can be named best; the others still get a column.
double PrintLatency(const Options& o, const std::vector<RunResult>& lat, const Machine& mach,
                    const std::vector<std::string>& peers) {
  double rv_lat_p50 = -1;
  std::printf(
      "\nWrite-to-delivery latency, single %zu-byte records into an idle reader, %d samples "
      "(lower is better)\n",
      o.latency_size, o.latency_samples);
  std::printf("%6s", "");
  for (const RunResult& r : lat) std::printf(" %12s", r.transport.c_str());
  std::printf("  %-11s %7s\n", "best peer", "ratio");
  const char* names[] = {"p50", "p99", "p99.9"};
  for (int q = 0; q < 3; ++q) {
    auto val = [q](const RunResult& r) {
      return q == 0 ? r.lat.p50 : q == 1 ? r.lat.p99 : r.lat.p999;
    };
    std::printf("%6s", names[q]);
    // Both start at values that no measurement gives. They are reset for each quantile, so the
    // best peer at p99 may be another one than at p50.
    double best = 1e300, mine = -1;
    std::string who;
    for (const RunResult& r : lat) {
      std::printf(" %12s", r.setup_ok && r.lat.count ? Ns(val(r)).c_str() : "n/a");
      if (!r.setup_ok || !r.lat.count) continue;
      if (r.transport == "ravelin") {
        mine = val(r);
      } else if (std::find(peers.begin(), peers.end(), r.transport) != peers.end() &&
                 val(r) < best) {
        best = val(r);
        who = r.transport;
      }
    }
    // The ratio needs both sides. Ravelin at 3000 ns against a best peer at 4000 ns prints 0.75x,
    // so below 1 is in ravelin's favour.
    if (mine >= 0 && !who.empty())
      std::printf("  %-11s %6.2fx\n", who.c_str(), mine / best);
    else
      std::printf("  %-11s %7s\n", who.empty() ? "-" : who.c_str(), "-");
  }
  if (mach.ok)
    std::printf(
        "floor: a process blocked in FUTEX_WAIT, woken the same way: p50 %s, p99 %s, p99.9 %s\n",
        Ns(mach.wake.p50).c_str(), Ns(mach.wake.p99).c_str(), Ns(mach.wake.p999).c_str());
  for (const RunResult& r : lat)
    if (r.transport == "ravelin" && r.lat.count) rv_lat_p50 = r.lat.p50;
  return rv_lat_p50;
}

// Writes one object with the settings, the machine figures, every run and the verdicts. An
// existing file is replaced; false means that it could not be opened. Each Open here has its Close
// further down, and a new section must keep that pairing, since Json does not check it.
bool WriteJson(const Options& o, const Results& res, const char* kernel) {
  const Machine& mach = res.mach;
  const std::map<Key, Cell>& cells = res.cells;
  const std::vector<RunResult>& lat = res.lat;
  const NoListener& nl = res.nl;
  const double idle_cpu_us = res.idle_cpu_us, idle_floor_us = res.idle_floor_us;
  const auto& targets = res.targets;
  const std::vector<std::string>& faults = res.faults;
  FILE* f = std::fopen(o.json.c_str(), "w");
  if (!f) return false;
  Json j(f);
  j.Open('{');
  j.Key("meta");
  j.Open('{');
  j.KV("version", std::string(RAVELIN_VERSION_STRING));
  j.KV("kernel", std::string(kernel));
  j.KV("online_cpus", static_cast<long>(sysconf(_SC_NPROCESSORS_ONLN)));
  j.KV("unix_time", static_cast<long>(std::time(nullptr)));
  j.KV("records_per_writer", o.records);
  j.KV("seconds_per_run", o.seconds);
  j.KV("repeat", o.repeat);
  j.KV("latency_samples", o.latency_samples);
  j.KV("latency_gap_us", o.latency_gap_us);
  j.KV("cost_every", o.cost_every);
  j.KV("listener_pause_us", o.listener_pause_us);
  j.Key("transports");
  j.Open('[');
  for (const std::string& t : o.transports) {
    std::unique_ptr<Transport> tr = MakeTransport(t, 0);
    j.Open('{');
    j.KV("name", t);
    j.KV("role", std::string(RoleName(tr->role())));
    j.KV("label", std::string(tr->label()));
    j.Close('}');
  }
  j.Close(']');
  j.Close('}');
  // Sections for measurements that may not have been made, this one and the no-listener and idle
  // figures below, are left out whole. The arrays "throughput", "latency", "targets" and "faults"
  // are always present, if need be empty.
  if (mach.ok) {
    j.Key("machine");
    j.Open('{');
    j.KV("integer_step_ns", mach.step_ns);
    j.KV("clock_read_ns", mach.clock_ns);
    j.KV("cache_line_transfer_ns", mach.line_transfer_ns);
    JsonQuantiles(j, "futex_wake_latency_ns", mach.wake);
    j.Close('}');
  }
  j.Key("throughput");
  j.Open('[');
  for (auto& [k, cell] : cells) {
    j.Open('{');
    j.KV("transport", std::get<2>(k));
    j.KV("writers", std::get<0>(k));
    j.KV("record_size", static_cast<std::uint64_t>(std::get<1>(k)));
    j.KV("lost_all_runs", TotalLost(cell));
    // Holds the run PickMedians chose, which is the fastest one when it was called with `best`.
    // The same run appears again among "runs".
    j.Key("median");
    JsonRun(j, cell.median);
    j.Key("runs");
    j.Open('[');
    for (const RunResult& r : cell.runs) JsonRun(j, r);
    j.Close(']');
    j.Close('}');
  }
  j.Close(']');
  j.Key("latency");
  j.Open('[');
  for (const RunResult& r : lat) JsonRun(j, r);
  j.Close(']');
  if (nl.ok) {
    j.Key("write_no_listener_ns");
    j.Open('{');
    j.KV("record_size", 100);
    j.KV("ring_full_median", nl.wrapping_median);
    j.KV("ring_with_room_median", nl.fitting_median);
    j.Key("ring_full_batches");
    j.Open('[');
    for (double v : nl.wrapping_ns) j.Val(v);
    j.Close(']');
    j.Key("ring_with_room_batches");
    j.Open('[');
    for (double v : nl.fitting_ns) j.Val(v);
    j.Close(']');
    j.Close('}');
  }
  // A negative value stands for "not measured", so zero is still written as a real result.
  if (idle_cpu_us >= 0) j.KV("idle_listener_cpu_us_per_s", idle_cpu_us);
  if (idle_floor_us >= 0) j.KV("idle_no_listener_cpu_us_per_s", idle_floor_us);
  j.Key("targets");
  j.Open('[');
  for (auto& [text, met] : targets) {
    j.Open('{');
    j.KV("what", text);
    j.KV("met", met);
    j.Close('}');
  }
  j.Close(']');
  j.Key("faults");
  j.Open('[');
  for (const std::string& s : faults) j.Val(s);
  j.Close(']');
  j.Close('}');
  std::fputc('\n', f);
  std::fclose(f);
  return true;
}

// ---------------------------------------------------------------------------
// Plot: one column of panels per writer count, one line per transport:
// records/s (top) and a writer's call p99 (bottom) against the record size.

bool WritePlot(const Options& o, std::map<Key, Cell>& cells) {
  // The data file is written and closed before the script is begun. If the script cannot be opened
  // the function returns false and the data file stays.
  const std::string dat = o.plot + ".dat", gp = o.plot + ".gp";
  FILE* d = std::fopen(dat.c_str(), "w");
  if (!d) return false;
  for (int w : o.writers)
    for (const std::string& t : o.transports) {
      std::fprintf(d,
                   "# %s W=%d: record-size records/s MB/s lowest highest call-p50-ns call-p99-ns\n",
                   t.c_str(), w);
      for (std::size_t s : o.sizes) {
        auto it = cells.find({w, s, t});
        if (it == cells.end()) continue;
        const RunResult& m = it->second.median;
        // Both axes are logarithmic and cannot show zero, so runs without a rate give no row. The
        // columns are numbered from 1 in the script: 2 is records/s, 4 and 5 its lowest and
        // highest, 7 the call's p99.
        if (m.setup_ok && m.rps > 0)
          std::fprintf(d, "%zu %.0f %.3f %.0f %.0f %.0f %.0f\n", s, m.rps, m.mbps,
                       it->second.min_rps, it->second.max_rps, m.cost.p50, m.cost.p99);
      }
      // Two blank lines end a data set for gnuplot; the "index" in the plot commands counts these
      // sets.
      std::fprintf(d, "\n\n");
    }
  std::fclose(d);
  FILE* g = std::fopen(gp.c_str(), "w");
  if (!g) return false;
  // Paths in the script are relative to its own folder, where bench.sh runs it.
  auto base = [](const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  const std::size_t columns = o.writers.size();
  // The width grows with the panels: three writer counts give 1360 pixels. With "noenhanced" an
  // underscore in a transport's name is printed as it stands instead of starting a subscript.
  std::fprintf(g, "set terminal pngcairo size %zu,900 noenhanced font ',9'\n", 440 * columns + 40);
  std::fprintf(g, "set output '%s.png'\n", base(o.plot).c_str());
  std::fprintf(
      g,
      "set multiplot layout 2,%zu title \"Records per second into one reader (top; bars: lowest to "
      "highest of %d runs, the line: %s) and a writer's call p99 (bottom), by record size\\n"
      "thick: ravelin, dashed: the ceilings, dotted: the tools\"\n",
      columns, o.repeat, o.best ? "best" : "median");
  std::fprintf(g, "set logscale xy\nset grid\nset xlabel 'record bytes'\n");
  // Leaves room on both sides of the points: sizes from 64 to 1000 give a range of 48 to 1333.
  // This relies on o.sizes being non-empty and in ascending order.
  std::fprintf(g, "set format x '%%.0s%%cB'\nset xrange [%zu:%zu]\n", o.sizes.front() * 3 / 4,
               o.sizes.back() * 4 / 3);
  // Colours that stay apart for ten lines, in table order.
  static const char* const colours[] = {"#9400d3", "#009e73", "#56b4e9", "#e69f00", "#b8a000",
                                        "#0072b2", "#e51e10", "#000000", "#d55e00", "#cc79a7"};
  // The colour follows the transport's position in the list, so it is the same in every panel;
  // from the eleventh on the colours repeat. Role decides width and dashes.
  auto style = [&](std::size_t ti) {
    const Role role = MakeTransport(o.transports[ti], 0)->role();
    return std::string(role == Role::kRavelin ? "lw 3" : "lw 1") +
           (role == Role::kCeiling ? " dt 2"
            : role == Role::kTool  ? " dt 3"
                                   : "") +
           " lc rgb '" + colours[ti % (sizeof colours / sizeof colours[0])] + "'";
  };
  // The multiplot layout fills row by row, so the order of these loops places the panels. Settings
  // last from one panel to the next, which is why key, format and label are set each time, the
  // label to an empty text beyond the first column.
  for (int row = 0; row < 2; ++row)
    for (std::size_t wi = 0; wi < columns; ++wi) {
      std::fprintf(g, "set title '%d writer process%s'\n", o.writers[wi],
                   o.writers[wi] == 1 ? "" : "es");
      // One key, under the bottom row.
      if (row == 0)
        std::fprintf(g, "unset key\nset format y '%%.0s%%c'\nset ylabel '%s'\n",
                     wi == 0 ? "records/s" : "");
      else
        std::fprintf(
            g, "set key below horizontal maxrows 4\nset format y '%%.0s%%cs'\nset ylabel '%s'\n",
            wi == 0 ? "call p99" : "");
      std::fprintf(g, "plot ");
      for (std::size_t ti = 0; ti < o.transports.size(); ++ti) {
        // Must follow the order in which the data sets were written, writer counts outside and
        // transports inside. With three transports, the third one at the second writer count is 1
        // * 3 + 2 = 5.
        const std::size_t index = wi * o.transports.size() + ti;
        const std::string& t = o.transports[ti];
        // Commas join the curves into a single plot command. The top row draws bars from columns 4
        // and 5; the bottom row divides nanoseconds by 1e9, because the axis format adds the
        // prefix to seconds: 20000 ns becomes 0.00002 and is labelled as 20 microseconds.
        if (row == 0)
          std::fprintf(g, "%s'%s.dat' index %zu using 1:2:4:5 with yerrorlines %s title '%s'",
                       ti ? ", " : "", base(o.plot).c_str(), index, style(ti).c_str(), t.c_str());
        else
          std::fprintf(g, "%s'%s.dat' index %zu using 1:($7/1e9) with linespoints %s title '%s'",
                       ti ? ", " : "", base(o.plot).c_str(), index, style(ti).c_str(), t.c_str());
      }
      std::fprintf(g, "\n");
    }
  std::fprintf(g, "unset multiplot\n");
  std::fclose(g);
  return true;
}

}  // namespace ravelin::bench
