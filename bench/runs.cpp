/*
 * Forks the processes of a benchmark run and turns what they leave in shared memory into a
 * RunResult. RunOne maps one Control block, forks the reader and waits until it is ready, then
 * forks the writers, which open their ends and block in WaitGo until the go word is set. The
 * writers send their records and an end marker and store their totals in their own slots; the
 * parent reaps the children, adds up their CPU time and reads the slots before unmapping the
 * block. The other measurements use the same scheme on a smaller scale: a shared mapping, one
 * forked child, and figures read back by the parent.
 */
#include "runs.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include <ravelin/ravelin.h>

#include "records.h"

namespace ravelin::bench {
namespace {

// ---------------------------------------------------------------------------
// Small helpers

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val, const timespec* ts) {
  // The callers pass plain FUTEX_WAIT and FUTEX_WAKE, without the private flag, because the words
  // lie in memory shared between processes. They ignore the result and recheck the word, so a
  // timeout, a signal or a spurious wake does no harm.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, ts, nullptr, 0);
}

// nanosleep writes the time still left back into ts, so a sleep cut short by a signal resumes
// instead of starting over. 1500000000 ns becomes 1 s and 500000000 ns.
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
  // The static is set on the first call, which takes about 20 ms. RunOne makes that call before it
  // forks and hands the rate on in Control, so that the writers do not measure it again. 60000000
  // ticks over 20000000 ns give 3.0.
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
  if (!c->pin) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The mask is that of the calling thread, and threads started later inherit it; this is why the
  // children pin themselves before they open their transport.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  if (cpus.empty()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  // With cores 2, 3, 6 and 7 allowed, slot 5 takes index 5 % 4 = 1, which is core 3. More
  // processes than cores therefore share cores.
  CPU_SET(cpus[static_cast<std::size_t>(slot) % cpus.size()], &one);
  sched_setaffinity(0, sizeof one, &one);
}

// The mapping is shared and anonymous, so it must exist before the forks: the children inherit it
// at the same address and see each other's stores. RunOne unmaps it; no destructor runs.
Control* MapControl() {
  void* p =
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) Control{};
}

[[noreturn]] void ChildExit(int rc) {
  std::fflush(nullptr);
  // exit, not _exit: the library releases this process's channel objects at
  // exit, and the parent has none that the child could have inherited.
  std::exit(rc);
}

[[noreturn]] void ReaderMain(Transport* t, Control* c) {
  PinSelf(c, 0);
  // Held by a static pointer and not deleted, so the counter is still valid while the exit
  // handlers run.
  static Counter* counter = new Counter(c);
  std::string error;
  if (!t->ReaderOpen(c, counter, &error)) {
    std::fprintf(stderr, "ravelin_bench: %s reader: %s\n", t->name(), error.c_str());
    // Ends the parent's wait for the reader at once, instead of after its ten seconds.
    c->reader.setup_failed.store(1);
    ChildExit(1);
  }
  c->reader_ready.store(1, std::memory_order_release);
  t->ReaderRun(c, counter);
  t->ReaderClose();
  ChildExit(0);
}

// Returns true once go is set, false when the run is called off. FUTEX_WAIT sleeps only while go
// is still 0, so a start between the load and the call is not slept through. The timeout of 100 ms
// lets the loop notice a stop that is stored without a wake, as RunOne does when the setup fails.
bool WaitGo(Control* c) {
  while (c->go.load(std::memory_order_acquire) == 0) {
    if (c->stop.load()) return false;
    timespec ts{0, 100000000};
    Futex(&c->go, FUTEX_WAIT, 0, &ts);
  }
  return true;
}

void WriterThroughput(Transport* t, Control* c, int idx) {
  WriterSlot& slot = c->writer[idx];
  RecordBuilder rb(idx, c->record_size);
  const std::uint64_t n = c->records_per_writer;
  // A power of two less one, so the test below is a single AND: a mask of 127 samples records 0,
  // 128, 256 and so on, and a mask of 0 samples each one.
  const std::uint64_t mask = static_cast<std::uint64_t>(c->cost_sample_mask);
  // go_time can be read here because the parent stores it before go, and WaitGo has already seen
  // go. A max_ns of 0 means no time limit.
  const std::int64_t stop_at = c->max_ns > 0 ? c->go_time.load() + c->max_ns : INT64_MAX;
  const std::size_t len = rb.size();
  std::uint64_t sent = 0, wrapped = 0, errors = 0;
  // Every send is timed with the time-stamp counter, so that one stall
  // shows however rare it is: one read per send, from the end of the one
  // before (what lies between, building the record, is far below the
  // stalls looked for), so that the timing takes as little as it can from
  // the sends it times.  Every mask-th call is also timed on its own, from
  // just before it to just after it, for the distribution of a writer's
  // call.
  const double tpn = c->ticks_per_ns > 0 ? c->ticks_per_ns : 1.0;
  // 10 ms in ticks: 30000000 at 3 ticks per nanosecond. Comparing raw ticks keeps a division out
  // of the loop.
  const auto slow_ticks = static_cast<std::uint64_t>(10e6 * tpn);
  std::uint64_t worst_ticks = 0, over = 0;
  std::uint64_t last = Ticks();
  for (std::uint64_t i = 0; i < n; ++i) {
    // The clock and the shared stop flag are looked at once per 1024 records, to keep their cost
    // out of most sends. A writer can thus run past its time by up to 1023 records.
    if ((i & 1023) == 0 && (NowNs() > stop_at || c->stop.load(std::memory_order_relaxed))) break;
    const char* p = rb.Data(i);
    bool wr = false, ok;
    if ((i & mask) == 0) {
      const std::uint64_t t0 = Ticks();
      ok = t->Send(p, len, &wr);
      slot.cost.Add(static_cast<std::int64_t>(static_cast<double>(Ticks() - t0) / tpn));
    } else {
      ok = t->Send(p, len, &wr);
    }
    const std::uint64_t now = Ticks();
    const std::uint64_t took = now - last;
    last = now;
    if (took > worst_ticks) worst_ticks = took;
    over += took > slow_ticks;
    sent += ok;
    errors += !ok;
    wrapped += wr;
  }
  // The totals are kept in locals and stored once, so that the sends do not touch shared memory
  // for them. A writer killed inside the loop leaves these fields as MapControl set them.
  slot.worst_ns.store(static_cast<std::int64_t>(static_cast<double>(worst_ticks) / tpn));
  slot.over_10ms.store(over);
  slot.sent.store(sent);
  slot.send_errors.store(errors);
  slot.wrapped_reports.store(wrapped);
}

// Sends one record at a time and waits for the reader to acknowledge it, so that each record meets
// an idle reader. The worst send and the sends over 10 ms are not gathered here.
void WriterLatency(Transport* t, Control* c, int idx) {
  WriterSlot& slot = c->writer[idx];
  RecordBuilder rb(idx, c->record_size);
  std::uint64_t sent = 0, wrapped = 0, errors = 0;
  for (std::uint64_t i = 0; i < c->records_per_writer && !c->stop.load(); ++i) {
    const char* p = rb.Data(i);
    bool wr = false;
    const std::int64_t t0 = NowNs();
    // The same clock value goes into the record and starts the cost sample, so both count from one
    // instant just before the send.
    rb.SetTime(t0);
    bool ok = t->Send(p, rb.size(), &wr);
    slot.cost.Add(NowNs() - t0);
    sent += ok;
    errors += !ok;
    wrapped += wr;
    // Wait until the reader has seen it (at most a second), then leave the
    // reader idle for the gap.
    const std::int64_t give_up = NowNs() + 1000000000;
    for (;;) {
      std::uint32_t seen = c->reader.acked.load(std::memory_order_acquire);
      // Record i is done when the count reaches i + 1: the first one, i = 0, waits for 1. After a
      // second the writer goes on regardless, so a lost record delays the run but does not hang
      // it.
      if (seen >= i + 1 || NowNs() > give_up || c->stop.load()) break;
      timespec ts{0, 10000000};
      // Passing the value just read makes the kernel return at once if the reader has moved the
      // count since, so that wake cannot be missed.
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
  if (!t->WriterOpen(c, idx, &error)) {
    std::fprintf(stderr, "ravelin_bench: %s writer %d: %s\n", t->name(), idx, error.c_str());
    // Calls off the whole run: it ends the parent's wait for the writers and makes those already
    // in WaitGo return false.
    c->stop.store(1);
    ChildExit(1);
  }
  // Counted only after a successful open, as the parent starts the run when this reaches the
  // number of writers.
  c->writers_ready.fetch_add(1);
  if (!WaitGo(c)) ChildExit(1);
  if (c->latency)
    WriterLatency(t, c, idx);
  else
    WriterThroughput(t, c, idx);
  char marker[16];
  bool wr = false;
  // The marker is built from the stored count of successful sends, so the writer function must
  // have stored it by now. The marker itself is not added to sent, though its failure or wrap is
  // counted below.
  std::size_t len = RecordBuilder::EndMarker(idx, c->writer[idx].sent.load(), marker);
  if (!t->Send(marker, len, &wr)) c->writer[idx].send_errors.fetch_add(1);
  if (wr) c->writer[idx].wrapped_reports.fetch_add(1);
  // Taken before WriterClose, so that the time to close the transport does not count as sending
  // time.
  c->writer[idx].t_end.store(NowNs());
  t->WriterClose();
  c->writers_done.fetch_add(1, std::memory_order_release);
  ChildExit(0);
}

// `done` keeps a reaped child from being waited for again and its CPU time from being added twice,
// since RunOne may call Reap up to three times on the same list.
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
      pid_t p = wait4(k.pid, &status, WNOHANG, &ru);
      // ECHILD means there is no such child left to wait for. It counts as done, and the zeroed
      // rusage adds nothing to the totals.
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
    // Checked after a full pass over the children, so even a deadline already past gets one
    // attempt to collect them.
    if (NowNs() > deadline) return false;
    SleepNs(5000000);
  }
}

// Takes a copy, so the caller's order survives the sort. An even count gives the upper of the two
// middle values: 3 for {1, 2, 3, 4}.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Shared by MeasureMachine and its children. The first phase bounces `word` between two processes;
// the second uses it as the futex, with `sent_at` and `wake` for the times.
struct MachineShared {
  std::atomic<std::uint32_t> word;
  std::atomic<std::uint32_t> pad[15];  // the ping-pong word has a line of its own
  std::atomic<std::int64_t> sent_at;
  Histogram wake;
};

}  // namespace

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
  // A latency run is bounded by its number of samples alone, hence the max_ns of 0 below; a
  // throughput run ends at its record count or its time, whichever comes first.
  c->records_per_writer = latency ? static_cast<std::uint64_t>(o.latency_samples) : o.records;
  c->max_ns = latency ? 0 : static_cast<std::int64_t>(o.seconds * 1e9);
  c->latency = latency ? 1 : 0;
  c->gap_ns = static_cast<std::int64_t>(o.latency_gap_us) * 1000;
  int every = std::max(1, o.cost_every);
  c->listener_pause_ns = static_cast<std::int64_t>(o.listener_pause_us * 1000);
  // Rounds the interval up to a power of two and takes one off: 100 becomes 128 and the mask 127,
  // while 0 is first raised to 1 and gives a mask of 0.
  c->cost_sample_mask = static_cast<int>(std::bit_ceil(static_cast<unsigned>(every))) - 1;
  c->pin = o.pin ? 1 : 0;
  c->ticks_per_ns = TicksPerNs();

  std::unique_ptr<Transport> t = MakeTransport(name, serial);
  r.role = t->role();
  std::vector<Child> kids;
  const std::int64_t start = NowNs();
  // Counted from before the setup, so the time spent starting the processes comes out of the run's
  // timeout.
  const std::int64_t deadline = start + static_cast<std::int64_t>(o.run_timeout * 1e9);
  auto fail = [&](const std::string& why) {
    r.setup_ok = false;
    r.error = why;
  };

  // Prepare runs only if the transport supports these settings. Cleanup below is called either
  // way, so it must cope with a transport that was not prepared.
  if (!t->Supports(*c, &r.error) || !t->Prepare(&r.error)) {
    r.setup_ok = false;
  } else {
    // Output still buffered would be copied into each child by fork and printed again when the
    // child flushes.
    std::fflush(nullptr);
    pid_t rp = fork();
    // ReaderMain does not return, and neither does WriterMain below, so a child never runs on into
    // the parent's code.
    if (rp == 0) ReaderMain(t.get(), c);
    if (rp < 0) {
      fail("fork failed");
    } else {
      kids.push_back({rp, true});
      // The reader opens its end before any writer exists.
      const std::int64_t ready_by = NowNs() + 10000000000LL;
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
      // Runs in the parent once the last writer has been forked, also when a fork failed part way.
      t->AfterFork();
      const std::int64_t ready_by = NowNs() + 10000000000LL;
      while (r.setup_ok && c->writers_ready.load() < writers && !c->stop.load() &&
             NowNs() < ready_by)
        SleepNs(1000000);
      if (c->writers_ready.load() < writers) fail("the writers did not start");
    }
    if (r.setup_ok) {
      // Must come before the release store of go: a writer that sees go set is then sure to see
      // this time too, from which it works out when to stop.
      c->go_time.store(NowNs());
      c->go.store(1, std::memory_order_release);
      Futex(&c->go, FUTEX_WAKE, INT_MAX, nullptr);
    } else {
      // The children already started still have to leave; the Reap below collects them.
      c->stop.store(1);
    }
    // Stops the children in steps: they get until the deadline to end by themselves, then two
    // seconds after stop is raised, and then SIGKILL. The last Reap collects the killed ones, so
    // that their CPU time is counted as well.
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
  r.reported_lost = rs.reported_lost.load();
  // The counts are unsigned, so more received than sent must give 0 rather than wrap round to a
  // huge loss.
  r.lost = r.sent > r.received ? r.sent - r.received : 0;
  std::int64_t end = rs.t_last.load();
  // Without an end marker from each writer, the reader's last time may lie before the end of the
  // sending. With 3 markers from 4 writers the later of the two ends is used, so that the rate is
  // not set too high.
  if (r.end_markers < static_cast<std::uint64_t>(writers)) end = std::max(end, last_writer_end);
  // Guards the division: no rate is worked out when the setup failed or nothing was timed after
  // the start.
  if (r.setup_ok && end > c->go_time.load()) {
    r.elapsed_s = static_cast<double>(end - c->go_time.load()) / 1e9;
    r.rps = static_cast<double>(r.received) / r.elapsed_s;
    // Megabytes of 1000000 bytes, from the records received: 2000000 records/s of 100 bytes are
    // 200 MB/s.
    r.mbps = r.rps * static_cast<double>(size) / 1e6;
  }
  r.cost = Quantiles::Of(cost);
  r.lat = Quantiles::Of(rs.latency);
  munmap(c, sizeof(Control));
  return r;
}

// Returns the CPU microseconds used per second of idling, or -1 when the mapping, the fork or the
// child fails. The object lives in a child of its own because RUSAGE_SELF covers the whole
// process, with its threads but without the work of the parent.
double MeasureIdleCpuUs(double seconds, bool listener) {
  auto* shared = static_cast<double*>(
      mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return -1;
  *shared = -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    std::string name = "rvbench-" + std::to_string(getpid()) + "-idle";
    CTraceObject l(
        name.c_str(), listener ? 1 : 0, 0u, +[](char*, long) -> long { return 0; });
    long size = 0;
    if (l.Size(&size) != 0) ChildExit(1);
    SleepNs(100000000);  // the start is over
    auto cpu_us = [] {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    };
    // The difference leaves out the CPU time spent on the start: 300 us more after 2 seconds give
    // 150.
    const double before = cpu_us();
    SleepNs(static_cast<std::int64_t>(seconds * 1e9));
    *shared = (cpu_us() - before) / seconds;
    ChildExit(0);
  }
  double v = -1;
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) v = *shared;
  }
  munmap(shared, sizeof(double));
  return v;
}

NoListener MeasureNoListener(const Options& o) {
  NoListener res;
  // The shared array has 64 doubles, 32 for each of the two series, so more batches would run from
  // the first half into the second.
  const int batches = std::min(o.nolistener_batches, 32);
  auto* shared = static_cast<double*>(mmap(nullptr, 64 * sizeof(double), PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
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
    // At least 1000, so that n / 1000 below is not 0 and the division by the writes made is valid.
    const int n = std::max(1000, o.nolistener_writes);
    // Untimed writes of about twice the channel's capacity, so that the first series starts on a
    // ring that has already wrapped.
    for (int i = 0; i < 2 * RAVELIN_CHANNEL_CAPACITY / 100; ++i)
      w.Write(rec, 100, &written, &wrapped);
    for (int b = 0; b < batches; ++b) {
      const std::int64_t t0 = NowNs();
      for (int i = 0; i < n; ++i) w.Write(rec, 100, &written, &wrapped);
      shared[b] = static_cast<double>(NowNs() - t0) / n;
    }
    // 1000 records of 100 bytes fit in the ring.
    for (int b = 0; b < batches; ++b) {
      std::int64_t total = 0;
      // Whole rounds of 1000 only: an n of 2500 makes 2 rounds, and the total is divided by 2000.
      // Clear empties the ring before each round and stays outside the timed span.
      for (int k = 0; k < n / 1000; ++k) {
        w.Clear();
        const std::int64_t t0 = NowNs();
        for (int i = 0; i < 1000; ++i) w.Write(rec, 100, &written, &wrapped);
        total += NowNs() - t0;
      }
      shared[32 + b] = static_cast<double>(total) / (n / 1000 * 1000);
    }
    ChildExit(0);
  }
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The figures count only if the child got to its normal end; otherwise `ok` is not set and the
    // lists stay empty.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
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

Machine MeasureMachine(const Options& o) {
  Machine m;
  {
    // On a virtual machine whose cores are shared with other guests, this
    // moves with their load; compare it between runs before the rest.
    const int n = 20000000;
    std::uint64_t x = 1;
    const std::int64_t t0 = NowNs();
    for (int i = 0; i < n; ++i) {
      // Each step needs the result of the one before, so the steps cannot overlap in the
      // processor. The empty asm makes the compiler take x as changed, which keeps it from folding
      // or dropping the loop.
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      asm volatile("" : "+r"(x));
    }
    m.step_ns = static_cast<double>(NowNs() - t0) / n;
    if (x == 42) std::printf(" ");
  }
  {
    const int n = 1000000;
    std::int64_t sink = 0;
    const std::int64_t t0 = NowNs();
    for (int i = 0; i < n; ++i) sink += NowNs();
    m.clock_ns = static_cast<double>(NowNs() - t0) / n;
    // Uses the sum, so that the clock reads above cannot be discarded as having no effect.
    if (sink == 42) std::printf(" ");
  }
  void* p = mmap(nullptr, sizeof(MachineShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return m;
  auto* sh = new (p) MachineShared{};
  const std::uint32_t rounds = 200000;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    for (std::uint32_t i = 0; i < rounds; ++i) {
      // The two sides take turns on one word: the parent stores 1, the child answers 2, then 3 and
      // 4, and so on. Both spin without sleeping, so the time is that of the cache line's travel
      // rather than of the scheduler.
      while (sh->word.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      sh->word.store(2 * i + 2, std::memory_order_release);
    }
    std::_Exit(0);
  }
  if (pid < 0) return m;
  const std::int64_t t0 = NowNs();
  for (std::uint32_t i = 0; i < rounds; ++i) {
    sh->word.store(2 * i + 1, std::memory_order_release);
    while (sh->word.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  // A round moves the word there and back, so 200000 rounds are 400000 transfers.
  m.line_transfer_ns = static_cast<double>(NowNs() - t0) / (2.0 * rounds);
  waitpid(pid, nullptr, 0);

  // The sleeper waits in FUTEX_WAIT; the waker stores the word, notes the
  // time and wakes it, after leaving it idle as long as a latency run does.
  sh->word.store(0);
  const auto samples = static_cast<std::uint32_t>(std::max(1, o.latency_samples));
  std::fflush(nullptr);
  pid = fork();
  if (pid == 0) {
    for (std::uint32_t i = 0; i < samples; ++i) {
      // i is the value last seen, so the child sleeps while the word still holds it. If the waker
      // has already stored i + 1, FUTEX_WAIT returns at once and the loop ends.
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
    // Stored before the word, so that a sleeper that sees the new value also finds the time
    // belonging to it. The sample therefore includes the store and the wake call.
    sh->sent_at.store(NowNs());
    sh->word.store(i + 1, std::memory_order_release);
    Futex(&sh->word, FUTEX_WAKE, 1, nullptr);
  }
  waitpid(pid, nullptr, 0);
  m.wake = Quantiles::Of(sh->wake);
  // Set only when each step has been done; an early return above hands back the figures measured
  // so far without it.
  m.ok = true;
  munmap(p, sizeof(MachineShared));
  return m;
}

}  // namespace ravelin::bench
