// ravelin_bench: W writer processes send N records of S bytes to one reader
// process, through a Ravelin channel and through the usual alternatives,
// under the same conditions; then write-to-delivery latency of single
// records into an idle reader, and the cost of a write with no listener.
//
// The parent process only orchestrates: it opens no channel and no queue
// itself, so every child starts from a clean process (fork without exec).
// The children meet in one anonymous shared mapping (records.h: Control).
//
// Output: tables on stdout (with the ratio Ravelin / best peer per row) and,
// with --json, every figure in a JSON file.  Exit status 0; 2 when a run
// could not be set up, hung, lost records silently, or delivered them out of
// order or torn; 1 for a bad command line.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <ravelin/ravelin.h>

#include "records.h"
#include "transports.h"

namespace ravelin::bench {
namespace {

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::vector<std::string> transports = TransportNames();
  // The targets at the end of Main are judged for 1, 4 and 8 writers, and the ratio to the best
  // peer for sizes 100, 1000 and 4096. A list without these values still runs, but the matching
  // targets are left out.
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
// Small helpers

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val, const timespec* ts) {
  // The callers pass the operations without FUTEX_PRIVATE_FLAG, since the words lie in mappings
  // shared between processes. FUTEX_WAIT sleeps while the word still holds val and returns at once
  // otherwise, so a change made just before the call is not missed. The callers that wait ignore
  // the result and load the word again in a loop.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, ts, nullptr, 0);
}

// A signal cuts nanosleep short and leaves the remaining time in ts, so the loop sleeps the rest
// instead of starting over. Another error ends the wait.
void SleepNs(std::int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The time-stamp counter, to time every send at a few nanoseconds each (a
// clock read costs more); the monotonic clock where there is none.
inline std::uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return static_cast<std::uint64_t>(NowNs());
#endif
}

// Ticks per nanosecond, measured once against the monotonic clock.
double TicksPerNs() {
  // The first call takes the 20 ms sleep and later calls return the stored rate. RunOne calls it
  // in the parent before it forks and hands the rate on in Control, so no writer spends its run
  // calibrating. If the clock did not advance, the rate falls back to 1.
  static const double rate = [] {
#if defined(__x86_64__) || defined(__i386__)
    const std::int64_t t0 = NowNs();
    const std::uint64_t k0 = Ticks();
    SleepNs(20000000);
    const std::int64_t t1 = NowNs();
    const std::uint64_t k1 = Ticks();
    return t1 > t0 ? static_cast<double>(k1 - k0) / static_cast<double>(t1 - t0) : 1.0;
#else
    return 1.0;
#endif
  }();
  return rate;
}

// With --pin: the reader on the first core, writer i on core 1 + i (modulo
// the cores this process may use).
void PinSelf(const Control* c, int slot) {
  // Pinning is best effort: when the mask cannot be read or is empty, the process runs unpinned
  // and the run goes on.
  if (!c->pin) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  if (cpus.empty()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  // The slot indexes the list of allowed cores, not the core numbers. With cores 0, 2, 4 and 6
  // allowed, slot 5 gives 5 % 4 = 1, which is core 2. With more processes than cores, some share
  // one.
  CPU_SET(cpus[static_cast<std::size_t>(slot) % cpus.size()], &one);
  sched_setaffinity(0, sizeof one, &one);
}

// Scales by powers of 1000 for the tables: 1234567 becomes 1.23M and 45600 becomes 45.6k. Below
// 1000 the value is rounded to a whole number.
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

// Takes nanoseconds and keeps about three digits: 950 gives 950ns, 1234 gives 1.23us, 12345 gives
// 12.3us and 2500000 gives 2.5ms.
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

// ---------------------------------------------------------------------------
// One run

struct Quantiles {
  // A plain copy of a histogram's figures. The histograms of a run lie in the shared mapping, so
  // they must be reduced to this before the mapping is removed.
  double p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
  std::uint64_t count = 0;
  static Quantiles Of(const Histogram& h) {
    return {h.Quantile(0.5), h.Quantile(0.99), h.Quantile(0.999), h.max(), h.mean(), h.count()};
  }
};

// The figures of one run, gathered by the parent once the children are reaped or given up on. The
// defaults describe a run that did nothing: after a failed set-up the rates stay 0, which sorts
// such a run first in PickMedians.
struct RunResult {
  std::string transport;
  int writers = 0;
  std::size_t size = 0;
  bool latency = false;
  bool setup_ok = true;
  bool timed_out = false;
  std::string error;
  std::uint64_t sent = 0, received = 0, lost = 0, gaps = 0, torn = 0, misordered = 0, bad = 0;
  std::uint64_t wrapped_reports = 0, send_errors = 0, end_markers = 0, blocks = 0;
  double elapsed_s = 0, rps = 0, mbps = 0;
  Quantiles cost, lat;
  double reader_cpu_s = 0, writers_cpu_s = 0;
  double worst_send_ns = 0;          // the longest single send of any writer
  std::uint64_t sends_over_10ms = 0;
  long reader_vcsw = 0, reader_ivcsw = 0, writers_vcsw = 0, writers_ivcsw = 0;

  // Faults of the transport (or the library), as opposed to reported loss.
  std::vector<std::string> Faults() const {
    // An empty list means the run counts as clean for the exit status. A run whose set-up failed
    // is judged on that alone, since its counts mean nothing.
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
      // A Ravelin channel may overwrite old records, but the writer must have been told. One
      // wrapped report in the run is enough to accept its losses and torn records here; the number
      // lost is not weighed against the number of reports.
      if (lost && !wrapped_reports) f.push_back(std::to_string(lost) + " lost silently");
      if (torn && !wrapped_reports) f.push_back(std::to_string(torn) + " torn without a wrap");
    } else {
      // The peers have no way to report an overwrite, so a single lost or torn record is a fault.
      if (lost) f.push_back(std::to_string(lost) + " lost");
      if (torn) f.push_back(std::to_string(torn) + " torn");
    }
    return f;
  }
};

// A shared anonymous mapping stays common to parent and children after fork, whereas ordinary
// memory becomes a private copy. It must therefore exist before the first fork. Returns null when
// the mapping fails.
Control* MapControl() {
  void* p = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) Control{};
}

// Ends a child without returning to its caller. Without that, a forked child would run on into the
// parent's code in RunOne and fork children of its own.
[[noreturn]] void ChildExit(int rc) {
  std::fflush(nullptr);
  // exit, not _exit: the library releases this process's channel objects at
  // exit, and the parent has none that the child could have inherited.
  std::exit(rc);
}

[[noreturn]] void ReaderMain(Transport* t, Control* c) {
  PinSelf(c, 0);
  // The counter is reached through a static pointer and not deleted, so it still exists while
  // std::exit runs the exit handlers and static destructors.
  static Counter* counter = new Counter(c);
  std::string error;
  if (!t->ReaderOpen(c, counter, &error)) {
    std::fprintf(stderr, "ravelin_bench: %s reader: %s\n", t->name(), error.c_str());
    // Ends the parent's wait for the reader at once; otherwise it would sit out the full ten
    // seconds.
    c->reader.setup_failed.store(1);
    ChildExit(1);
  }
  // Stored after ReaderOpen has succeeded. The parent forks the writers only once it sees this, so
  // no writer sends before the reader's end is open.
  c->reader_ready.store(1, std::memory_order_release);
  t->ReaderRun(c, counter);
  t->ReaderClose();
  ChildExit(0);
}

// Holds a writer until the parent starts the run. Returns false when the run is called off first,
// and the caller then exits without sending.
bool WaitGo(Control* c) {
  while (c->go.load(std::memory_order_acquire) == 0) {
    if (c->stop.load()) return false;
    // The 100 ms limit is there for stop, which is a different word from the one slept on: setting
    // it wakes nobody, so the loop has to come round by itself to see it.
    timespec ts{0, 100000000};
    Futex(&c->go, FUTEX_WAIT, 0, &ts);
  }
  return true;
}

void WriterThroughput(Transport* t, Control* c, int idx) {
  WriterSlot& slot = c->writer[idx];
  RecordBuilder rb(idx, c->record_size);
  const std::uint64_t n = c->records_per_writer;
  const std::uint64_t mask = static_cast<std::uint64_t>(c->cost_sample_mask);
  // go_time is readable here because the parent stores it before go and WaitGo has acquired go. A
  // max_ns of 0 means no time limit, and the writer then sends all its records unless stopped.
  const std::int64_t stop_at = c->max_ns > 0 ? c->go_time.load() + c->max_ns : INT64_MAX;
  const std::size_t len = rb.size();
  std::uint64_t sent = 0, wrapped = 0, errors = 0;
  // Every send is timed with the time-stamp counter, so that one stall
  // shows however rare it is; every mask-th also with the clock, for the
  // distribution.
  const double tpn = c->ticks_per_ns > 0 ? c->ticks_per_ns : 1.0;
  // 10 ms expressed in ticks, so the loop compares integers and converts nothing per send. At 3
  // ticks per nanosecond this is 30,000,000.
  const auto slow_ticks = static_cast<std::uint64_t>(10e6 * tpn);
  std::uint64_t worst_ticks = 0, over = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Time and stop are looked at for every 1024th record, starting with the first, to keep the
    // clock read out of most sends. A writer can thus send up to 1023 records past the limit, and
    // a run of 300 records checks once, at i = 0.
    if ((i & 1023) == 0 && (NowNs() > stop_at || c->stop.load(std::memory_order_relaxed))) break;
    // The record is built before the timer starts, so the cost covers Send and not the filling of
    // the record.
    const char* p = rb.Data(i);
    bool wr = false, ok;
    const std::uint64_t k0 = Ticks();
    // The mask is a power of two minus one. With the default of 8 it is 7, so records 0, 8, 16 and
    // so on are timed with the clock; a mask of 0 times them all.
    if ((i & mask) == 0) {
      const std::int64_t t0 = NowNs();
      ok = t->Send(p, len, &wr);
      slot.cost.Add(NowNs() - t0);
    } else {
      ok = t->Send(p, len, &wr);
    }
    const std::uint64_t took = Ticks() - k0;
    if (took > worst_ticks) worst_ticks = took;
    over += took > slow_ticks;
    sent += ok;
    errors += !ok;
    wrapped += wr;
  }
  // The totals are kept in locals during the loop and published once here, which keeps these
  // writes to shared memory out of the measured path. A writer killed before this point leaves its
  // slot's counts unset, though the reader may have received its records.
  slot.worst_ns.store(static_cast<std::int64_t>(static_cast<double>(worst_ticks) / tpn));
  slot.over_10ms.store(over);
  slot.sent.store(sent);
  slot.send_errors.store(errors);
  slot.wrapped_reports.store(wrapped);
}

void WriterLatency(Transport* t, Control* c, int idx) {
  WriterSlot& slot = c->writer[idx];
  RecordBuilder rb(idx, c->record_size);
  std::uint64_t sent = 0, wrapped = 0, errors = 0;
  for (std::uint64_t i = 0; i < c->records_per_writer && !c->stop.load(); ++i) {
    const char* p = rb.Data(i);
    bool wr = false;
    const std::int64_t t0 = NowNs();
    // The time goes into the record after it is built and just before Send, so the latency starts
    // at the same instant as the send cost measured below.
    rb.SetTime(t0);
    bool ok = t->Send(p, rb.size(), &wr);
    slot.cost.Add(NowNs() - t0);
    sent += ok;
    errors += !ok;
    wrapped += wr;
    // Wait until the reader has seen it (at most a second), then leave the
    // reader idle for the gap.
    const std::int64_t give_up = NowNs() + 1000000000;
    // Record i is acknowledged when the count reaches i + 1, so the first record waits for 1. If
    // the count moves between the load and the futex call, the wait returns at once because the
    // word no longer equals seen. The 10 ms limit lets give_up and stop be noticed when no
    // acknowledgement comes.
    for (;;) {
      std::uint32_t seen = c->reader.acked.load(std::memory_order_acquire);
      if (seen >= i + 1 || NowNs() > give_up || c->stop.load()) break;
      timespec ts{0, 10000000};
      Futex(&c->reader.acked, FUTEX_WAIT, seen, &ts);
    }
    SleepNs(c->gap_ns);
  }
  slot.sent.store(sent);
  slot.send_errors.store(errors);
  slot.wrapped_reports.store(wrapped);
}

[[noreturn]] void WriterMain(Transport* t, Control* c, int idx) {
  PinSelf(c, 1 + idx);
  std::string error;
  if (!t->WriterOpen(c, &error)) {
    std::fprintf(stderr, "ravelin_bench: %s writer %d: %s\n", t->name(), idx, error.c_str());
    // One writer that cannot open spoils the run, so this stops the others too: those in WaitGo
    // leave without sending and the parent stops waiting for the full number.
    c->stop.store(1);
    ChildExit(1);
  }
  c->writers_ready.fetch_add(1);
  if (!WaitGo(c)) ChildExit(1);
  if (c->latency)
    WriterLatency(t, c, idx);
  else
    WriterThroughput(t, c, idx);
  char marker[16];
  bool wr = false;
  // The marker carries the number of records sent, so the slot's sent count must be stored first,
  // which both writer loops do as they return. The marker itself is not part of that count.
  std::size_t len = RecordBuilder::EndMarker(idx, c->writer[idx].sent.load(), marker);
  // Added to the slot rather than stored, because the loop has already put its own totals there.
  if (!t->Send(marker, len, &wr)) c->writer[idx].send_errors.fetch_add(1);
  if (wr) c->writer[idx].wrapped_reports.fetch_add(1);
  // Taken after the marker's Send has returned. RunOne falls back on this time when the reader did
  // not get an end marker from every writer.
  c->writer[idx].t_end.store(NowNs());
  t->WriterClose();
  c->writers_done.fetch_add(1, std::memory_order_release);
  ChildExit(0);
}

// A forked process and its role, which decides where its CPU time is added. The done flag keeps a
// later Reap from waiting for it or counting it again.
struct Child {
  pid_t pid;
  bool reader;
  bool done = false;
};

// Waits for the children until `deadline`; reaps them and adds their CPU time.
bool Reap(std::vector<Child>& kids, std::int64_t deadline, RunResult* r) {
  for (;;) {
    bool all = true;
    for (Child& k : kids) {
      if (k.done) continue;
      int status = 0;
      rusage ru{};
      // wait4 gives the resource use of this one child, which keeps reader and writers apart;
      // getrusage for children would give their sum.
      pid_t p = wait4(k.pid, &status, WNOHANG, &ru);
      // ECHILD means there is nothing left to wait for. The child counts as done and adds nothing,
      // since ru is still zero.
      if (p == k.pid || (p < 0 && errno == ECHILD)) {
        k.done = true;
        double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        if (k.reader) {
          r->reader_cpu_s += cpu;
          r->reader_vcsw += ru.ru_nvcsw;
          r->reader_ivcsw += ru.ru_nivcsw;
        } else {
          r->writers_cpu_s += cpu;
          r->writers_vcsw += ru.ru_nvcsw;
          r->writers_ivcsw += ru.ru_nivcsw;
        }
      } else {
        all = false;
      }
    }
    if (all) return true;
    if (NowNs() > deadline) return false;
    SleepNs(5000000);
  }
}

// Runs one transport once: fills Control, forks the reader, then the writers, releases them
// together, reaps them and turns the shared counters into a result. It returns a result in every
// case; failures are recorded in setup_ok, error and timed_out.
RunResult RunOne(const std::string& name, int writers, std::size_t size, bool latency,
                 const Options& o, int serial) {
  RunResult r;
  r.transport = name;
  r.writers = writers;
  r.size = size;
  r.latency = latency;
  Control* c = MapControl();
  if (c == nullptr) {
    r.setup_ok = false;
    r.error = "mmap failed";
    return r;
  }
  c->writers = writers;
  c->record_size = size;
  c->records_per_writer = latency ? static_cast<std::uint64_t>(o.latency_samples) : o.records;
  // Latency runs have no time limit of this kind. They end after their number of samples, or when
  // the run timeout sets stop.
  c->max_ns = latency ? 0 : static_cast<std::int64_t>(o.seconds * 1e9);
  c->latency = latency ? 1 : 0;
  c->gap_ns = static_cast<std::int64_t>(o.latency_gap_us) * 1000;
  int every = std::max(1, o.cost_every);
  c->listener_pause_ns = static_cast<std::int64_t>(o.listener_pause_us * 1000);
  // Rounds up to a power of two so that the writers can use a bit mask instead of a division: 5
  // becomes 8 and the mask 7, while 1 stays 1 and the mask 0. Values below 1 were raised to 1
  // above, since a mask needs at least that.
  c->cost_sample_mask = static_cast<int>(std::bit_ceil(static_cast<unsigned>(every))) - 1;
  c->pin = o.pin ? 1 : 0;
  c->ticks_per_ns = TicksPerNs();

  std::unique_ptr<Transport> t = MakeTransport(name, serial);
  std::vector<Child> kids;
  const std::int64_t start = NowNs();
  // Counted from here, so the time spent setting up comes out of the same allowance as the run
  // itself.
  const std::int64_t deadline = start + static_cast<std::int64_t>(o.run_timeout * 1e9);
  auto fail = [&](const std::string& why) {
    r.setup_ok = false;
    r.error = why;
  };

  // Prepare is not tried when Supports refuses, and no child is forked when either fails. Both
  // leave their reason in r.error, which ends up in the notes or the faults. Cleanup below runs
  // all the same.
  if (!t->Supports(*c, &r.error) || !t->Prepare(&r.error)) {
    r.setup_ok = false;
  } else {
    // Text still in the stdio buffers would be copied by fork and printed again when the child
    // flushes them at exit.
    std::fflush(nullptr);
    pid_t rp = fork();
    if (rp == 0) ReaderMain(t.get(), c);
    if (rp < 0) {
      fail("fork failed");
    } else {
      kids.push_back({rp, true});
      // The reader opens its end before any writer exists.
      const std::int64_t ready_by = NowNs() + 10000000000LL;
      // The parent polls at 1 ms steps instead of sleeping on a futex; this happens before the run
      // starts and does not enter the figures.
      while (!c->reader_ready.load() && !c->reader.setup_failed.load() && NowNs() < ready_by)
        SleepNs(1000000);
      if (!c->reader_ready.load()) fail("the reader did not start");
    }
    if (r.setup_ok) {
      for (int i = 0; i < writers; ++i) {
        pid_t wp = fork();
        if (wp == 0) WriterMain(t.get(), c, i);
        if (wp < 0) {
          fail("fork failed");
          break;
        }
        kids.push_back({wp, false});
      }
      // After the last fork, so whatever the parent changes in its own copy of the transport here
      // does not show up in the children's copies.
      t->AfterFork();
      const std::int64_t ready_by = NowNs() + 10000000000LL;
      // Ends early when a writer has set stop. The count of ready writers, not the reason for
      // leaving the loop, then decides whether the run may start.
      while (r.setup_ok && c->writers_ready.load() < writers && !c->stop.load() &&
             NowNs() < ready_by)
        SleepNs(1000000);
      if (c->writers_ready.load() < writers) fail("the writers did not start");
    }
    if (r.setup_ok) {
      // The order matters: go_time first, then go with release. A writer that sees go set also
      // sees the time, from which it works out when to stop. The wake covers writers already
      // asleep, and those not yet asleep see the changed word.
      c->go_time.store(NowNs());
      c->go.store(1, std::memory_order_release);
      Futex(&c->go, FUTEX_WAKE, INT_MAX, nullptr);
    } else {
      // Children that did start are waiting or reading; stop tells them to leave, and they are
      // reaped below like those of a good run.
      c->stop.store(1);
    }
    // Three stages, each with its own limit: the run's deadline, then 2 s for the children to obey
    // stop, then SIGKILL and up to 5 s to collect them. Children that have already been reaped are
    // skipped by the later calls.
    if (!Reap(kids, deadline, &r)) {
      r.timed_out = true;
      c->stop.store(1);
      Futex(&c->go, FUTEX_WAKE, INT_MAX, nullptr);
      if (!Reap(kids, NowNs() + 2000000000LL, &r)) {
        for (Child& k : kids)
          if (!k.done) kill(k.pid, SIGKILL);
        Reap(kids, NowNs() + 5000000000LL, &r);
      }
    }
  }
  t->Cleanup();

  // The slots are read after the reaping, when the children no longer change them.
  const ReaderSlot& rs = c->reader;
  Histogram cost;
  cost.Clear();
  std::int64_t last_writer_end = 0;
  for (int i = 0; i < writers; ++i) {
    const WriterSlot& w = c->writer[i];
    r.sent += w.sent.load();
    r.wrapped_reports += w.wrapped_reports.load();
    r.send_errors += w.send_errors.load();
    last_writer_end = std::max(last_writer_end, w.t_end.load());
    // The longest send is a maximum over the writers, while the counts around it are sums.
    r.worst_send_ns = std::max(r.worst_send_ns, static_cast<double>(w.worst_ns.load()));
    r.sends_over_10ms += w.over_10ms.load();
    cost.Merge(w.cost);
  }
  r.received = rs.received.load();
  r.gaps = rs.gaps.load();
  r.torn = rs.torn.load();
  r.misordered = rs.misordered.load();
  r.bad = rs.bad.load();
  r.end_markers = rs.end_markers.load();
  r.blocks = rs.blocks.load();
  // The counts are unsigned, so the difference is taken only when it is positive. A writer killed
  // before it stored its count leaves more received than sent, which would otherwise wrap to a
  // huge loss.
  r.lost = r.sent > r.received ? r.sent - r.received : 0;
  std::int64_t end = rs.t_last.load();
  // With every end marker in, the reader's last time closes the run. With one missing, say 3 of 4,
  // that time may lie too early, so the later of it and the last writer's end is used and the rate
  // is not overstated.
  if (r.end_markers < static_cast<std::uint64_t>(writers)) end = std::max(end, last_writer_end);
  // Guards the division: a failed set-up or a run with no end time after the start keeps elapsed
  // time and rates at 0.
  if (r.setup_ok && end > c->go_time.load()) {
    r.elapsed_s = static_cast<double>(end - c->go_time.load()) / 1e9;
    r.rps = static_cast<double>(r.received) / r.elapsed_s;
    // Decimal megabytes of record bytes: 1,000,000 records/s of 100 bytes are 100 MB/s.
    r.mbps = r.rps * static_cast<double>(size) / 1e6;
  }
  // Both summaries are copies and must be taken before munmap, as the latency histogram is in the
  // mapping.
  r.cost = Quantiles::Of(cost);
  r.lat = Quantiles::Of(rs.latency);
  munmap(c, sizeof(Control));
  return r;
}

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

// Takes its argument by value, so the caller's batches keep their order. An even count gives the
// upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The CPU an idle listener costs: a listener process on a channel nobody
// writes, its CPU time (both threads) over one second of idling after its
// start; without `listener` the same process without one, for the floor of
// the measurement itself (one sleep and its wake-up).  Negative when it
// could not be measured.
double MeasureIdleCpuUs(double seconds, bool listener) {
  auto* shared = static_cast<double*>(
      mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return -1;
  *shared = -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child's process id is in the name, so each measurement has a channel of its own and does
    // not meet one left in use by another run.
    std::string name = "rvbench-" + std::to_string(getpid()) + "-idle";
    CTraceObject l(name.c_str(), listener ? 1 : 0, 0u, +[](char*, long) -> long { return 0; });
    long size = 0;
    if (l.Size(&size) != 0) ChildExit(1);
    SleepNs(100000000);  // the start is over
    // RUSAGE_SELF covers all threads of the process, so work done by a listener's own thread is
    // counted along with this one. The result is in microseconds.
    auto cpu_us = [] {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    };
    // The difference of two readings leaves out what opening the channel cost. Dividing it by the
    // duration makes short and long measurements comparable: 30 us over 0.3 s is 100 us per
    // second.
    const double before = cpu_us();
    SleepNs(static_cast<std::int64_t>(seconds * 1e9));
    *shared = (cpu_us() - before) / seconds;
    ChildExit(0);
  }
  double v = -1;
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The shared value counts only after a normal exit with status 0; a child that failed or died
    // gives -1.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) v = *shared;
  }
  munmap(shared, sizeof(double));
  return v;
}

NoListener MeasureNoListener(const Options& o) {
  NoListener res;
  // The shared array has 64 places: batch b stores its wrapping figure at b and its fitting figure
  // at 32 + b. More than 32 batches would run into the other half.
  const int batches = std::min(o.nolistener_batches, 32);
  auto* shared = static_cast<double*>(
      mmap(nullptr, 64 * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return res;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    std::string name = "rvbench-" + std::to_string(getpid()) + "-nolistener";
    CTraceObject w(name.c_str());
    long size = 0;
    if (w.Size(&size) != 0) ChildExit(1);
    // One record, built once: the figure is the Write alone.
    RecordBuilder rb(0, 100);
    char* rec = const_cast<char*>(rb.Data(0));
    long written = 0;
    int wrapped = 0;
    // At least 1000, because the second part works in rounds of 1000 writes and needs one full
    // round to divide by.
    const int n = std::max(1000, o.nolistener_writes);
    // Writes twice the ring's capacity before any timing, so the ring is full and has wrapped when
    // the first batch starts. For each 1,000,000 bytes of capacity this is 20,000 writes of 100
    // bytes.
    for (int i = 0; i < 2 * RAVELIN_CHANNEL_CAPACITY / 100; ++i) w.Write(rec, 100, &written, &wrapped);
    for (int b = 0; b < batches; ++b) {
      const std::int64_t t0 = NowNs();
      for (int i = 0; i < n; ++i) w.Write(rec, 100, &written, &wrapped);
      shared[b] = static_cast<double>(NowNs() - t0) / n;
    }
    // 1000 records of 100 bytes fit in the ring.
    for (int b = 0; b < batches; ++b) {
      std::int64_t total = 0;
      for (int k = 0; k < n / 1000; ++k) {
        // Clear empties the ring before each round and stays outside the timed part, so the 1000
        // writes that follow find room.
        w.Clear();
        const std::int64_t t0 = NowNs();
        for (int i = 0; i < 1000; ++i) w.Write(rec, 100, &written, &wrapped);
        total += NowNs() - t0;
      }
      // Divides by the writes actually made, not by n: with n = 2500 there are two rounds, and
      // 2500 / 1000 * 1000 in integers is 2000.
      shared[32 + b] = static_cast<double>(total) / (n / 1000 * 1000);
    }
    ChildExit(0);
  }
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // Set after a clean exit of the child. Otherwise ok stays false, and Main reports a fault
      // when this measurement was asked for.
      res.ok = true;
      for (int b = 0; b < batches; ++b) {
        res.wrapping_ns.push_back(shared[b]);
        res.fitting_ns.push_back(shared[32 + b]);
      }
      res.wrapping_median = Median(res.wrapping_ns);
      res.fitting_median = Median(res.fitting_ns);
    }
  }
  munmap(shared, 64 * sizeof(double));
  return res;
}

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

// Shared by the parent and one child at a time. The word is used first for the ping-pong and then,
// reset to 0, as the futex of the wake test.
struct MachineShared {
  std::atomic<std::uint32_t> word;
  std::atomic<std::uint32_t> pad[15];  // the ping-pong word has a line of its own
  // Begins 64 bytes into the mapping, after the 4 bytes of word and 15 times 4 bytes of pad, so
  // storing the time does not disturb the line the word is on.
  std::atomic<std::int64_t> sent_at;
  Histogram wake;
};

Machine MeasureMachine(const Options& o) {
  Machine m;
  {
    // On a virtual machine whose cores are shared with other guests, this
    // moves with their load; compare it between runs before the rest.
    const int n = 20000000;
    std::uint64_t x = 1;
    const std::int64_t t0 = NowNs();
    for (int i = 0; i < n; ++i) {
      // Each step needs the result of the one before, so the processor cannot overlap them and the
      // time per step follows the clock rate. The empty asm statement makes x opaque at every
      // step, which keeps the compiler from folding the loop.
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      asm volatile("" : "+r"(x));
    }
    m.step_ns = static_cast<double>(NowNs() - t0) / n;
    // Uses the result so that the chain counts as needed; the sum of clock values below is kept
    // alive in the same way.
    if (x == 42) std::printf(" ");
  }
  {
    const int n = 1000000;
    std::int64_t sink = 0;
    const std::int64_t t0 = NowNs();
    for (int i = 0; i < n; ++i) sink += NowNs();
    m.clock_ns = static_cast<double>(NowNs() - t0) / n;
    if (sink == 42) std::printf(" ");
  }
  void* p = mmap(nullptr, sizeof(MachineShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return m;
  auto* sh = new (p) MachineShared{};
  const std::uint32_t rounds = 200000;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The two processes take turns on one word: the parent stores odd values and the child answers
    // with even ones. In round 0 the parent stores 1, the child sees it and stores 2, and the
    // parent waits for that 2 before round 1 stores 3.
    for (std::uint32_t i = 0; i < rounds; ++i) {
      while (sh->word.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      sh->word.store(2 * i + 2, std::memory_order_release);
    }
    // _Exit skips the exit handlers and does not flush stdio, as this child has nothing to release
    // or print.
    std::_Exit(0);
  }
  if (pid < 0) return m;
  const std::int64_t t0 = NowNs();
  for (std::uint32_t i = 0; i < rounds; ++i) {
    sh->word.store(2 * i + 1, std::memory_order_release);
    while (sh->word.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  // Each round moves the line there and back, so 200,000 rounds make 400,000 one-way transfers.
  m.line_transfer_ns = static_cast<double>(NowNs() - t0) / (2.0 * rounds);
  // The child must be gone before the word is set back to 0 for the second test, because both
  // tests use the same word.
  waitpid(pid, nullptr, 0);

  // The sleeper waits in FUTEX_WAIT; the waker stores the word, notes the
  // time and wakes it, after leaving it idle as long as a latency run does.
  sh->word.store(0);
  const auto samples = static_cast<std::uint32_t>(std::max(1, o.latency_samples));
  std::fflush(nullptr);
  pid = fork();
  if (pid == 0) {
    for (std::uint32_t i = 0; i < samples; ++i) {
      // The word still equal to i means that wake i has not come. If the parent stores i + 1
      // before this process is asleep, FUTEX_WAIT returns at once instead of losing the wake. The
      // one second limit just leads to another look.
      while (sh->word.load(std::memory_order_acquire) == i) {
        timespec ts{1, 0};
        Futex(&sh->word, FUTEX_WAIT, i, &ts);
      }
      sh->wake.Add(NowNs() - sh->sent_at.load());
    }
    std::_Exit(0);
  }
  if (pid < 0) return m;
  for (std::uint32_t i = 0; i < samples; ++i) {
    SleepNs(static_cast<std::int64_t>(o.latency_gap_us) * 1000);
    // The time is stored before the word, and the word with release, so a sleeper that sees the
    // new value also reads the time that belongs to it.
    sh->sent_at.store(NowNs());
    sh->word.store(i + 1, std::memory_order_release);
    Futex(&sh->word, FUTEX_WAKE, 1, nullptr);
  }
  waitpid(pid, nullptr, 0);
  // Read after the sleeper has exited and before the mapping goes, so the histogram is complete
  // and still there.
  m.wake = Quantiles::Of(sh->wake);
  m.ok = true;
  munmap(p, sizeof(MachineShared));
  return m;
}

// ---------------------------------------------------------------------------
// Reporting

struct Cell {
  // In the order in which they were run; the JSON output lists them so. A cell is created by
  // adding its first run, so this is not empty.
  std::vector<RunResult> runs;  // one per repetition
  RunResult median;             // the run shown: median records/s (best with --best)
  double min_rps = 0, max_rps = 0;
};

using Key = std::tuple<int, std::size_t, std::string>;  // writers, size, transport

// Sorts a copy by records/s and picks the middle one, with the upper middle for an even count:
// index 1 for both two and three runs. A failed run has rate 0 and sorts first, so with one
// failure in three the slower of the two good runs is shown.
void PickMedians(std::map<Key, Cell>& cells, bool best) {
  for (auto& [k, cell] : cells) {
    std::vector<RunResult> v = cell.runs;
    std::sort(v.begin(), v.end(), [](const RunResult& a, const RunResult& b) { return a.rps < b.rps; });
    cell.median = best ? v.back() : v[v.size() / 2];
    cell.min_rps = v.front().rps;
    cell.max_rps = v.back().rps;
  }
}

// Looks at all the repetitions and not just the run shown, so that a stall in one of them is not
// hidden by the choice of the median. The two sums that follow do the same.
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

// Refers to the options and cells of Main instead of copying them, so it must not outlive them,
// and the medians must have been picked before it prints.
struct Printer {
  const Options& o;
  std::map<Key, Cell>& cells;
  std::vector<std::string> peers;

  // Null when the combination was not run. The pointer leads into the map and stays valid while
  // the cell is there.
  const RunResult* Get(int w, std::size_t s, const std::string& t) const {
    auto it = cells.find({w, s, t});
    return it == cells.end() ? nullptr : &it->second.median;
  }

  // `value` of the best peer (highest when `higher` is better) and its name.
  std::pair<double, std::string> Best(int w, std::size_t s, double (*value)(const RunResult&),
                                      bool higher) const {
    // The start value loses to any real figure: a rate of 0 is still above -1. When no peer has a
    // usable run, the name stays empty, and the callers must test the name rather than the number.
    double best = higher ? -1 : 1e300;
    std::string who;
    for (const std::string& p : peers) {
      const RunResult* r = Get(w, s, p);
      // A peer that could not be set up or that hung does not compete, as its zeros would
      // otherwise win every table where lower is better.
      if (!r || !r->setup_ok || r->timed_out) continue;
      double v = value(*r);
      // The comparison is strict, so of two equal peers the one listed first keeps its place.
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
    for (const std::string& t : o.transports) std::printf(" %11s", t.c_str());
    std::printf("  %-11s %7s\n", "best peer", "ratio");
    for (int w : o.writers)
      for (std::size_t s : o.sizes) {
        std::printf("%3d %5zu", w, s);
        for (const std::string& t : o.transports) {
          const RunResult* r = Get(w, s, t);
          // Keeps four cases apart: - for a combination not run, n/a for a failed set-up, hung for
          // a timeout, and otherwise the formatted figure.
          std::string cell = !r ? "-" : (!r->setup_ok ? "n/a" : (r->timed_out ? "hung" : fmt(value(*r))));
          std::printf(" %11s", cell.c_str());
        }
        const RunResult* rv = Get(w, s, "ravelin");
        auto [best, who] = Best(w, s, value, higher);
        // The ratio is Ravelin's value over the best peer's, whichever direction is better: 8M
        // against 2M records/s prints 4.00x, and a cost of 50 ns against 200 ns prints 0.25x.
        if (rv && rv->setup_ok && !who.empty() && best > 0)
          std::printf("  %-11s %6.2fx\n", who.c_str(), value(*rv) / best);
        else
          std::printf("  %-11s %7s\n", who.empty() ? "-" : who.c_str(), "-");
      }
  }
};

double Rps(const RunResult& r) { return r.rps; }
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
  // Writes JSON as it goes, with one flag to place the commas. The caller must pair Open and Close
  // and put a value after each Key; nothing here checks it. The file stays the caller's to close.
  explicit Json(FILE* f) : f_(f) {}
  // The container is itself an item of what surrounds it, so its comma comes first; then the flag
  // is set so that its own first item gets none.
  void Open(char c) {
    Sep();
    std::fputc(c, f_);
    first_ = true;
  }
  void Close(char c) {
    std::fputc(c, f_);
    // Whatever follows a closed container on the same level needs a comma, even if the container
    // was empty. Key a, value 1, key b, value 2 between Open and Close gives {"a":1,"b":2}.
    first_ = false;
  }
  void Key(const char* k) {
    Sep();
    Str(k);
    std::fputc(':', f_);
    first_ = true;  // the value follows without a comma
  }
  void Val(double v) {
    Sep();
    // JSON has no notation for infinity or NaN, so these are written as null and the file stays
    // readable to a parser.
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
  // A string literal passed as a value would land here, since a pointer converts to bool ahead of
  // std::string. That is why Main wraps the version and kernel texts in std::string.
  void Val(bool v) {
    Sep();
    std::fputs(v ? "true" : "false", f_);
  }
  void Val(const std::string& s) {
    Sep();
    Str(s.c_str());
  }
  template <typename T>
  void KV(const char* k, const T& v) {
    Key(k);
    Val(v);
  }

 private:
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

void JsonRun(Json& j, const RunResult& r) {
  j.Open('{');
  j.KV("transport", r.transport);
  j.KV("writers", r.writers);
  j.KV("record_size", static_cast<std::uint64_t>(r.size));
  j.KV("setup_ok", r.setup_ok);
  // Left out when empty, so the presence of the key tells that a reason was given. The latency
  // block further down appears in latency runs alone.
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

// ---------------------------------------------------------------------------
// Plot: one panel per writer count, one line per transport: records/s
// against the record size.

bool WritePlot(const Options& o, std::map<Key, Cell>& cells) {
  const std::string dat = o.plot + ".dat", gp = o.plot + ".gp";
  FILE* d = std::fopen(dat.c_str(), "w");
  if (!d) return false;
  // The nesting of these loops fixes the block numbers that the script uses below: all transports
  // for the first writer count, then all for the next.
  for (int w : o.writers)
    for (const std::string& t : o.transports) {
      std::fprintf(d, "# %s W=%d: record-size records/s MB/s lowest highest\n", t.c_str(), w);
      for (std::size_t s : o.sizes) {
        auto it = cells.find({w, s, t});
        if (it != cells.end() && it->second.median.setup_ok && it->second.median.rps > 0)
          std::fprintf(d, "%zu %.0f %.3f %.0f %.0f\n", s, it->second.median.rps, it->second.median.mbps,
                       it->second.min_rps, it->second.max_rps);
      }
      // Two blank lines end a data block for gnuplot, which is what its index counts.
      std::fprintf(d, "\n\n");
    }
  std::fclose(d);
  FILE* g = std::fopen(gp.c_str(), "w");
  if (!g) return false;
  // Paths in the script are relative to its own folder, where bench.sh runs it.
  auto base = [](const std::string& path) {
    // A path without a slash is used whole; out/fig gives fig. The title and data names in the
    // script need this because the files lie next to it.
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  // Each panel gets 420 pixels of width, plus 40 for the whole: three writer counts give 1300.
  std::fprintf(g, "set terminal pngcairo size %zu,460 noenhanced font ',9'\n", 420 * o.writers.size() + 40);
  std::fprintf(g, "set output '%s.png'\n", base(o.plot).c_str());
  std::fprintf(g, "set multiplot layout 1,%zu title 'Records per second into one reader, by record size "
                  "(%s of %d runs; bars: lowest to highest)'\n",
               o.writers.size(), o.best ? "best" : "median", o.repeat);
  std::fprintf(g, "set logscale xy\nset grid\nset key below horizontal maxrows 2\nset xlabel 'record bytes'\n");
  // The doubled percent signs reach the script as single ones, where they are gnuplot's own
  // format. The range leaves a margin around the first and last sizes: 16 gives 12 and 65536 gives
  // 87381.
  std::fprintf(g, "set format y '%%.0s%%c'\nset format x '%%.0s%%cB'\nset xrange [%zu:%zu]\n",
               o.sizes.front() * 3 / 4, o.sizes.back() * 4 / 3);
  for (std::size_t wi = 0; wi < o.writers.size(); ++wi) {
    std::fprintf(g, "set title '%d writer process%s'\n", o.writers[wi], o.writers[wi] == 1 ? "" : "es");
    std::fprintf(g, "set ylabel '%s'\n", wi == 0 ? "records/s" : "");
    std::fprintf(g, "plot ");
    for (std::size_t ti = 0; ti < o.transports.size(); ++ti) {
      // Must follow the order in which the data file was written. With two transports, the second
      // writer count starts at 1 * 2 + 0 = 2.
      const std::size_t index = wi * o.transports.size() + ti;
      // Columns 1, 2, 4 and 5 are the size, the rate, the lowest and the highest rate; column 3,
      // the MB/s, is passed over. The colour depends on the transport's place in the list, so it
      // is the same in every panel.
      std::fprintf(g, "%s'%s.dat' index %zu using 1:2:4:5 with yerrorlines lw %d lc %zu title '%s'",
                   ti ? ", " : "", base(o.plot).c_str(), index, o.transports[ti] == "ravelin" ? 3 : 1,
                   ti + 1, o.transports[ti].c_str());
    }
    std::fprintf(g, "\n");
  }
  std::fprintf(g, "unset multiplot\n");
  std::fclose(g);
  return true;
}

// ---------------------------------------------------------------------------

int Main(int argc, char** argv) {
  Options o;
  CLI::App app{"Ravelin side by side with pipes, UNIX datagram sockets, POSIX and Boost message queues"};
  bool quick = false, smoke = false;
  app.add_flag("--quick", quick, "short run: N=100000, 0.2 s per run, 1 repetition, 300 latency samples");
  app.add_flag("--smoke", smoke, "a few seconds in all: tiny N, W 1 and 4, S 64 (CI)");
  app.add_option("--transports", o.transports, "transports to compare")->delimiter(',');
  app.add_option("--writers", o.writers, "writer process counts")->delimiter(',');
  app.add_option("--sizes", o.sizes, "record sizes in bytes, NUL included")->delimiter(',');
  app.add_option("-n,--records", o.records, "records per writer and run (at most)");
  app.add_option("--seconds", o.seconds, "writers stop after this long (0: never)");
  app.add_option("--repeat", o.repeat, "runs per cell, interleaved; the median by records/s is shown, and the spread");
  app.add_option("--latency-samples", o.latency_samples, "single records per latency run");
  app.add_option("--latency-gap-us", o.latency_gap_us, "idle time before each latency record");
  app.add_option("--latency-size", o.latency_size, "record size of the latency runs");
  app.add_option("--cost-every", o.cost_every, "time every k-th send (rounded up to a power of 2)");
  app.add_option("--listener-pause-us", o.listener_pause_us,
                 "experiment: the ravelin reader's callback busy-waits this long after each drain");
  app.add_option("--run-timeout", o.run_timeout, "seconds before a run counts as hung");
  // The exclamation mark makes it a negated flag: giving it stores false in an option that starts
  // as true.
  app.add_flag("!--no-throughput", o.throughput, "skip the throughput runs");
  app.add_flag("!--no-latency", o.latency, "skip the latency runs");
  app.add_flag("!--no-nolistener", o.nolistener, "skip the no-listener write measurement");
  app.add_flag("!--no-machine", o.machine, "skip measuring the machine's floors");
  app.add_flag("--pin", o.pin, "every process on a core of its own: the reader on the first, writer i on 1 + i");
  app.add_flag("--best", o.best, "show each cell's best run instead of its median (a shared machine)");
  app.add_option("--json", o.json, "write every figure to this file");
  app.add_option("--plot", o.plot,
                 "write PREFIX.dat and PREFIX.gp; `gnuplot PREFIX.gp` draws PREFIX.png (records/s "
                 "against record size, one panel per writer count)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The library prints the help text or the error and supplies the exit status, so asking for
    // help does not count as a bad command line.
    return app.exit(e);
  }
  // The presets below use this to leave alone what the user set by name. With both presets given,
  // the smoke values come second and win.
  auto given = [&](const char* opt) { return app.count(opt) > 0; };
  o.quick = quick || smoke;
  if (quick) {
    if (!given("--records")) o.records = 100000;
    if (!given("--seconds")) o.seconds = 0.2;
    if (!given("--repeat")) o.repeat = 1;
    if (!given("--latency-samples")) o.latency_samples = 300;
    if (!given("--latency-gap-us")) o.latency_gap_us = 500;
    // The two no-listener values have no option of their own, so the presets set them without
    // asking.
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
  // A transport is made just to learn whether its name is known, with serial 0, which no real run
  // uses since they count from 1. After this check RunOne can rely on getting one.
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
      std::fprintf(stderr, "ravelin_bench: record sizes must be %zu to %zu\n", kMinRecord, kMaxRecord);
      return 1;
    }
  // Unlike the sizes above, a latency size out of range does not end the program; it is replaced
  // by 100.
  if (o.latency_size < kFullRecord || o.latency_size > kMaxRecord) o.latency_size = 100;
  o.repeat = std::max(1, o.repeat);

  utsname un{};
  uname(&un);
  std::printf("ravelin_bench %s: %ld online CPUs, kernel %s\n", RAVELIN_VERSION_STRING,
              sysconf(_SC_NPROCESSORS_ONLN), un.release);
  std::printf("throughput: W writers x at most %llu records or %.2f s each, %s of %d interleaved run(s)%s\n",
              static_cast<unsigned long long>(o.records), o.seconds, o.best ? "best" : "median", o.repeat,
              o.pin ? ", one core per process" : "");
  Machine mach;
  if (o.machine) {
    // Measured before the runs, while none of the benchmark's own children are about.
    mach = MeasureMachine(o);
    if (mach.ok)
      std::printf("machine: integer step %.2f ns; clock read %.1f ns; cache line between two cores %.0f ns "
                  "one way;\n         waking a blocked process (futex) p50 %s, p99 %s\n",
                  mach.step_ns, mach.clock_ns, mach.line_transfer_ns, Ns(mach.wake.p50).c_str(), Ns(mach.wake.p99).c_str());
  }
  std::fflush(stdout);

  int serial = 0;
  std::vector<std::string> faults;
  std::map<Key, Cell> cells;
  // For the progress line. The defaults give 3 * 3 * 6 = 54 throughput runs plus 1 latency run for
  // each transport.
  const std::size_t runs =
      ((o.throughput ? static_cast<std::size_t>(o.repeat) * o.writers.size() * o.sizes.size() : 0) +
       (o.latency ? 1 : 0)) *
      o.transports.size();
  std::size_t done = 0;
  // Progress on stderr, one line rewritten in place.
  auto progress = [&](const RunResult& r) {
    std::string figure = r.latency ? "p50 " + Ns(r.lat.p50) : Human(r.rps) + "/s";
    std::fprintf(stderr, "\r[%zu/%zu] %-10s W=%-2d S=%-4zu %-14s", ++done, runs, r.transport.c_str(),
                 r.writers, r.size, figure.c_str());
    if (done == runs) std::fputc('\n', stderr);
  };
  if (o.throughput) {
    // Repetition is the outermost loop and transport the innermost. Transports that are compared
    // thus run right after each other, and the repetitions of a cell are spread over the whole
    // time, so a slow spell of the machine does not fall on one cell alone.
    for (int rep = 0; rep < o.repeat; ++rep)
      for (int w : o.writers)
        for (std::size_t s : o.sizes)
          for (const std::string& t : o.transports) {
            RunResult r = RunOne(t, w, s, false, o, ++serial);
            progress(r);
            for (const std::string& f : r.Faults())
              faults.push_back(t + " W=" + std::to_string(w) + " S=" + std::to_string(s) + ": " + f);
            // The run is moved into its cell last, after the progress line and the faults have
            // read it.
            cells[{w, s, t}].runs.push_back(std::move(r));
          }
    PickMedians(cells, o.best);
  }

  std::vector<RunResult> lat;
  if (o.latency) {
    for (const std::string& t : o.transports) {
      // One writer in every case, whatever the list of writer counts says, and no repetition.
      RunResult r = RunOne(t, 1, o.latency_size, true, o, ++serial);
      progress(r);
      for (const std::string& f : r.Faults()) faults.push_back(t + " latency: " + f);
      lat.push_back(std::move(r));
    }
  }

  NoListener nl;
  if (o.nolistener) nl = MeasureNoListener(o);
  const double idle_seconds = o.quick ? 0.3 : 1.0;
  // A value of -1 stands for not measured, whether skipped or failed, and the report, the targets
  // and the JSON all leave it out.
  const double idle_cpu_us = o.nolistener ? MeasureIdleCpuUs(idle_seconds, true) : -1;
  const double idle_floor_us = o.nolistener ? MeasureIdleCpuUs(idle_seconds, false) : -1;

  std::vector<std::string> peers;
  for (const std::string& t : o.transports)
    if (t != "ravelin") peers.push_back(t);
  Printer pr{o, cells, peers};
  const bool have_ravelin =
      std::find(o.transports.begin(), o.transports.end(), "ravelin") != o.transports.end();

  if (o.throughput) {
    pr.Table("Records per second (higher is better); ratio = ravelin / best peer", Rps, FmtRate, true);
    pr.Table("MB per second (higher is better)", Mbps, FmtMb, true);
    pr.Table("Writer cost per record, p50 (lower is better; ratio < 1 favours ravelin)", CostP50, FmtNs,
             false);
    pr.Table("Writer cost per record, p99 (lower is better)", CostP99, FmtNs, false);

    std::printf("\nRecords lost, all runs (ravelin: lost / writes that reported wrapped)\n");
    std::printf("%3s %5s", "W", "S");
    for (const std::string& t : o.transports) std::printf(" %15s", t.c_str());
    std::printf("\n");
    for (int w : o.writers)
      for (std::size_t s : o.sizes) {
        std::printf("%3d %5zu", w, s);
        for (const std::string& t : o.transports) {
          auto it = cells.find({w, s, t});
          std::string cell = "-";
          if (it != cells.end()) {
            // Losses and wrapped reports are both summed over all runs, so the two numbers in a
            // cell cover the same sends.
            std::uint64_t wr = 0;
            for (const RunResult& r : it->second.runs) wr += r.wrapped_reports;
            cell = std::to_string(TotalLost(it->second));
            if (t == "ravelin") cell += " / " + std::to_string(wr);
          }
          std::printf(" %15s", cell.c_str());
        }
        std::printf("\n");
      }

    std::printf("\nWorst single send of any writer, all runs / sends over 10 ms, all runs\n");
    std::printf("%3s %5s", "W", "S");
    for (const std::string& t : o.transports) std::printf(" %15s", t.c_str());
    std::printf("\n");
    for (int w : o.writers)
      for (std::size_t s : o.sizes) {
        std::printf("%3d %5zu", w, s);
        for (const std::string& t : o.transports) {
          auto it = cells.find({w, s, t});
          std::string cell = "-";
          if (it != cells.end() && it->second.median.setup_ok)
            cell = Ns(WorstSend(it->second)) + " / " + std::to_string(SendsOver10ms(it->second));
          std::printf(" %15s", cell.c_str());
        }
        std::printf("\n");
      }

    if (o.repeat > 1) {
      std::printf("\nSpread of records/s over the %d runs of each cell: lowest - highest\n", o.repeat);
      std::printf("%3s %5s", "W", "S");
      for (const std::string& t : o.transports) std::printf(" %17s", t.c_str());
      std::printf("\n");
      for (int w : o.writers)
        for (std::size_t s : o.sizes) {
          std::printf("%3d %5zu", w, s);
          for (const std::string& t : o.transports) {
            auto it = cells.find({w, s, t});
            std::string cell = "-";
            if (it != cells.end() && it->second.median.setup_ok)
              cell = Human(it->second.min_rps) + " - " + Human(it->second.max_rps);
            std::printf(" %17s", cell.c_str());
          }
          std::printf("\n");
        }
    }

    std::printf("\nWhere the time goes (median runs): CPU time per record of the reader and of all\n"
                "writers together, voluntary context switches (sleeps) per 1000 records, records per\n"
                "receive call (ravelin: per drain)\n");
    std::printf("%3s %5s %-11s %10s %10s %9s %9s %9s\n", "W", "S", "transport", "reader ns", "writers ns",
                "rd sleeps", "wr sleeps", "rec/recv");
    for (int w : o.writers)
      for (std::size_t s : o.sizes)
        for (const std::string& t : o.transports) {
          const RunResult* r = pr.Get(w, s, t);
          // Skips combinations without a run and those that received nothing, as all the figures
          // below are divided by the records received.
          if (!r || r->received == 0) continue;
          double n = static_cast<double>(r->received);
          // Seconds of CPU become nanoseconds per record: 0.5 s for 5,000,000 records is 100 ns.
          // The last column stays 0 when no receive calls were counted.
          std::printf("%3d %5zu %-11s %10.0f %10.0f %9.1f %9.1f %9.1f\n", w, s, t.c_str(),
                      r->reader_cpu_s * 1e9 / n, r->writers_cpu_s * 1e9 / n,
                      static_cast<double>(r->reader_vcsw) * 1000 / n,
                      static_cast<double>(r->writers_vcsw) * 1000 / n,
                      r->blocks ? n / static_cast<double>(r->blocks) : 0.0);
        }
  }

  double rv_lat_p50 = -1;
  if (o.latency) {
    std::printf("\nWrite-to-delivery latency, single %zu-byte records into an idle reader, %d samples "
                "(lower is better)\n",
                o.latency_size, o.latency_samples);
    std::printf("%6s", "");
    for (const RunResult& r : lat) std::printf(" %11s", r.transport.c_str());
    std::printf("  %-11s %7s\n", "best peer", "ratio");
    const char* names[] = {"p50", "p99", "p99.9"};
    // One row per quantile. The best peer is looked up again for each, so different rows can name
    // different peers.
    for (int q = 0; q < 3; ++q) {
      auto val = [q](const RunResult& r) { return q == 0 ? r.lat.p50 : q == 1 ? r.lat.p99 : r.lat.p999; };
      std::printf("%6s", names[q]);
      double best = 1e300, mine = -1;
      std::string who;
      for (const RunResult& r : lat) {
        std::printf(" %11s", r.setup_ok && r.lat.count ? Ns(val(r)).c_str() : "n/a");
        // A run without samples prints n/a and takes no part in the comparison, where its 0 would
        // win.
        if (!r.setup_ok || !r.lat.count) continue;
        if (r.transport == "ravelin") {
          mine = val(r);
        } else if (val(r) < best) {
          best = val(r);
          who = r.transport;
        }
      }
      if (mine >= 0 && !who.empty())
        std::printf("  %-11s %6.2fx\n", who.c_str(), mine / best);
      else
        std::printf("  %-11s %7s\n", who.empty() ? "-" : who.c_str(), "-");
    }
    if (mach.ok)
      std::printf("floor: a process blocked in FUTEX_WAIT, woken the same way: p50 %s, p99 %s, p99.9 %s\n",
                  Ns(mach.wake.p50).c_str(), Ns(mach.wake.p99).c_str(), Ns(mach.wake.p999).c_str());
    for (const RunResult& r : lat)
      if (r.transport == "ravelin" && r.lat.count) rv_lat_p50 = r.lat.p50;
  }

  if (nl.ok) {
    std::printf("\nWrite of 100 bytes with no listener attached (ns per write, median of %zu batches)\n",
                nl.wrapping_ns.size());
    std::printf("  ring full, every write overwrites: %.1f ns\n", nl.wrapping_median);
    std::printf("  ring with room (drained between batches, untimed): %.1f ns\n", nl.fitting_median);
  } else if (o.nolistener) {
    faults.push_back("no-listener measurement failed");
  }
  if (idle_cpu_us >= 0)
    std::printf("\nIdle listener (a channel nobody writes): %.1f us of CPU per second; the same process "
                "without a listener: %.1f us\n",
                idle_cpu_us, idle_floor_us);

  // Targets: records/s at least 4x the best peer for 1 and 4 writers with
  // nothing lost; with more writers than cores to spare (8), nothing lost
  // and no send beyond 250 ms; a write with no listener 50 ns or less; the
  // median write-to-callback latency no worse than a pipe's.
  std::vector<std::pair<std::string, bool>> targets;
  // The targets are printed and written to the JSON but do not touch the exit status; that depends
  // on the faults alone.
  if (have_ravelin && o.throughput && !peers.empty()) {
    for (int w : o.writers) {
      if (w != 1 && w != 4) continue;
      for (std::size_t s : o.sizes) {
        if (s != 100 && s != 1000 && s != 4096) continue;
        const RunResult* rv = pr.Get(w, s, "ravelin");
        auto [best, who] = pr.Best(w, s, Rps, true);
        // After this test the cell is known to exist, so the lookup with [] on the next line finds
        // it and does not add an empty one to the map.
        if (!rv || who.empty()) continue;
        const bool lossless = TotalLost(cells[{w, s, "ravelin"}]) == 0;
        double ratio = best > 0 ? rv->rps / best : 0;
        targets.push_back({"records/s W=" + std::to_string(w) + " S=" + std::to_string(s) + ": " +
                               Fixed(ratio, 2) + "x " + who + (lossless ? ", nothing lost" : ", LOST RECORDS") +
                               " (target >= 4x, lossless)",
                           ratio >= 4 && lossless});
      }
    }
    for (std::size_t s : o.sizes) {
      auto it = cells.find({8, s, "ravelin"});
      if (it == cells.end() || !it->second.median.setup_ok) continue;
      const std::uint64_t lost = TotalLost(it->second);
      const double worst = WorstSend(it->second);
      // Both figures cover all runs of the cell. The limit of 250e6 is in nanoseconds, as is the
      // worst send, so it equals 250 ms.
      targets.push_back({"W=8 S=" + std::to_string(s) + ": " + std::to_string(lost) + " lost, worst Write " +
                             Ns(worst) + " (target: nothing lost, <= 250 ms)",
                         lost == 0 && worst <= 250e6});
    }
  }
  if (idle_cpu_us >= 0)
    targets.push_back({"idle listener: " + Fixed(idle_cpu_us, 1) + " us CPU per second, without one " +
                           Fixed(idle_floor_us, 1) + " us (target: no more than the process without one, +100 us)",
                       idle_cpu_us <= idle_floor_us + 100});
  if (nl.ok)
    targets.push_back({"write with no listener: " + Fixed(nl.wrapping_median, 1) + " ns (target <= 50 ns)",
                       nl.wrapping_median <= 50});
  // Needs both a Ravelin and a pipe figure; when pipe was not among the transports or could not be
  // set up, no such target is listed.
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
    for (auto& [text, met] : targets) std::printf("  [%s] %s\n", met ? " met " : "MISSED", text.c_str());
  }

  std::vector<std::string> notes;
  auto note_setup = [&](const RunResult& r) {
    if (r.setup_ok || r.transport == "ravelin") return;
    std::string n = r.transport + ": could not be set up here (" + r.error + "); left out";
    // The same reason comes back for every size, writer count and repetition, so a text already
    // noted is not added again. Ravelin's own failures do not come here, as Faults reports them.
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

  // Written after the tables, so a file that cannot be opened costs status 1 but not the printed
  // results.
  if (!o.json.empty()) {
    FILE* f = std::fopen(o.json.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "ravelin_bench: cannot write %s\n", o.json.c_str());
      return 1;
    }
    Json j(f);
    j.Open('{');
    j.Key("meta");
    j.Open('{');
    j.KV("version", std::string(RAVELIN_VERSION_STRING));
    j.KV("kernel", std::string(un.release));
    j.KV("online_cpus", static_cast<long>(sysconf(_SC_NPROCESSORS_ONLN)));
    j.KV("unix_time", static_cast<long>(std::time(nullptr)));
    j.KV("records_per_writer", o.records);
    j.KV("seconds_per_run", o.seconds);
    j.KV("repeat", o.repeat);
    j.KV("latency_samples", o.latency_samples);
    j.KV("latency_gap_us", o.latency_gap_us);
    j.KV("cost_every", o.cost_every);
    j.KV("listener_pause_us", o.listener_pause_us);
    j.Close('}');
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
    // The map keeps its keys sorted, so the cells come out by writer count, then size, then
    // transport name, not in the order of the command line.
    for (auto& [k, cell] : cells) {
      j.Open('{');
      j.KV("transport", std::get<2>(k));
      j.KV("writers", std::get<0>(k));
      j.KV("record_size", static_cast<std::uint64_t>(std::get<1>(k)));
      j.KV("lost_all_runs", TotalLost(cell));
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
    // The key is missing when the value was not measured, so a reader of the file does not take -1
    // for a figure.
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
  }
  // Without throughput runs there is nothing to draw, and the option is then passed over without a
  // message.
  if (!o.plot.empty() && o.throughput && !WritePlot(o, cells)) {
    std::fprintf(stderr, "ravelin_bench: cannot write %s.dat / .gp\n", o.plot.c_str());
    return 1;
  }
  // Everything counted as a fault above gives 2. A missed target or a peer that could not be set
  // up does not.
  return faults.empty() ? 0 : 2;
}

}  // namespace
}  // namespace ravelin::bench

int main(int argc, char** argv) { return ravelin::bench::Main(argc, argv); }
