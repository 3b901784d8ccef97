// ravelin_microbench: Google Benchmark figures for the pieces of the hot
// path: the ring operations, the channel mutex and read-activation signal, a
// whole Write with no listener attached, and Notify's splitting.
//
// The ring and the channel are the real ones (a region in the user's
// namespace folder, named after this process); nothing else runs on them.
// The results of the ring operations, the locks and the wake-ups are the
// tests' to check: here each is dropped on purpose, (void), so that the
// timed loops measure the operation alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/sys.h"
#include "ravelin/ravelin.h"
#include "region/shared_memory.h"

namespace {

constexpr long kCapacity = RAVELIN_CHANNEL_CAPACITY;

std::string Name(const char* what) { return "rvmicro-" + std::to_string(::getpid()) + "-" + what; }

// NUL-terminated text records of `size` bytes, as the debug functions write.
std::vector<char> Record(std::size_t size) {
  std::vector<char> r(size, 'x');
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<char>('a' + i % 26);
  r[size - 1] = '\0';
  return r;
}

CSharedMemory* Ring() {
  static CSharedMemory* ring = [] {
    auto* m = new CSharedMemory;
    if (m->Create(Name("ring").c_str(), static_cast<std::int32_t>(kCapacity)) != 0) {
      delete m;
      return static_cast<CSharedMemory*>(nullptr);
    }
    return m;
  }();
  return ring;
}

std::vector<unsigned char>& DrainBuffer() {
  static std::vector<unsigned char> b(kCapacity);
  return b;
}

// ---------------------------------------------------------------------------
// Ring operations (the caller of these holds the channel mutex; here nobody
// else touches the ring).

// The ring full: every write takes the overflow path.
void BM_RingWriteOverflow(benchmark::State& state) {
  CSharedMemory* ring = Ring();
  if (!ring) return state.SkipWithError("cannot create the region");
  auto rec = Record(static_cast<std::size_t>(state.range(0)));
  std::int32_t written = 0;
  for (int i = 0; i < 2 * kCapacity / static_cast<long>(rec.size()); ++i)
    (void)ring->Write(rec.data(), static_cast<std::int64_t>(rec.size()), &written);
  for (auto _ : state) {
    (void)ring->Write(rec.data(), static_cast<std::int64_t>(rec.size()), &written);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::int32_t read = 0;
  (void)ring->Read(DrainBuffer().data(), kCapacity, &read);
}
BENCHMARK(BM_RingWriteOverflow)->Arg(64)->Arg(100)->Arg(256)->Arg(1000);

// Writes that fit; the ring is drained (untimed) before it fills.
void BM_RingWriteFit(benchmark::State& state) {
  CSharedMemory* ring = Ring();
  if (!ring) return state.SkipWithError("cannot create the region");
  auto rec = Record(static_cast<std::size_t>(state.range(0)));
  const long per_fill = kCapacity / static_cast<long>(rec.size());
  std::int32_t written = 0, read = 0;
  (void)ring->Read(DrainBuffer().data(), kCapacity, &read);
  long n = 0;
  for (auto _ : state) {
    if (++n == per_fill) {
      state.PauseTiming();
      (void)ring->Read(DrainBuffer().data(), kCapacity, &read);
      n = 0;
      state.ResumeTiming();
    }
    (void)ring->Write(rec.data(), static_cast<std::int64_t>(rec.size()), &written);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  (void)ring->Read(DrainBuffer().data(), kCapacity, &read);
}
BENCHMARK(BM_RingWriteFit)->Arg(64)->Arg(100)->Arg(256)->Arg(1000);

// Draining a full ring of 100-byte records (1310 of them), as the listener
// does after a burst.
void BM_RingReadFull(benchmark::State& state) {
  CSharedMemory* ring = Ring();
  if (!ring) return state.SkipWithError("cannot create the region");
  auto rec = Record(100);
  const long per_fill = kCapacity / 100;
  std::int32_t written = 0, read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (long i = 0; i < per_fill; ++i) (void)ring->Write(rec.data(), 100, &written);
    state.ResumeTiming();
    (void)ring->Read(DrainBuffer().data(), kCapacity, &read);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * per_fill * 100);
  state.SetItemsProcessed(state.iterations() * per_fill);
}
BENCHMARK(BM_RingReadFull);

// Draining a ring that has wrapped (two copies, the loss reported).
void BM_RingReadWrapped(benchmark::State& state) {
  CSharedMemory* ring = Ring();
  if (!ring) return state.SkipWithError("cannot create the region");
  auto rec = Record(100);
  std::int32_t written = 0, read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (long i = 0; i < kCapacity / 100 + 7; ++i) (void)ring->Write(rec.data(), 100, &written);
    state.ResumeTiming();
    (void)ring->Read(DrainBuffer().data(), kCapacity, &read);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * kCapacity);
}
BENCHMARK(BM_RingReadWrapped);

// ---------------------------------------------------------------------------
// The other parts of a Write: the channel mutex and the read-activation
// signal, and the system call a signal costs when the listener sleeps.

void BM_MutexLockUnlock(benchmark::State& state) {
  ravelin::platform::NamedMutex* m = nullptr;
  if (ravelin::platform::NamedMutex::Open(Name("mutex"), &m) != ravelin::platform::Error::kNone)
    return state.SkipWithError("cannot open the mutex");
  for (auto _ : state) {
    (void)m->Lock(ravelin::platform::NamedMutex::kInfinite);
    m->Unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

// Signal on an event that nobody holds: what a writer pays while no
// listener runs.
void BM_EventSignalNoHolder(benchmark::State& state) {
  ravelin::platform::NamedEvent* e = nullptr;
  if (ravelin::platform::NamedEvent::Open(Name("event0"), &e) != ravelin::platform::Error::kNone)
    return state.SkipWithError("cannot open the event");
  for (auto _ : state) e->Signal();
}
BENCHMARK(BM_EventSignalNoHolder);

// Signal on an event that a listener holds while it is awake (draining):
// the signal is set, no system call; the listener consumes it (untimed
// here: consumed every iteration by a Reset).
void BM_EventSignalHeldAwake(benchmark::State& state) {
  ravelin::platform::NamedEvent* e = nullptr;
  if (ravelin::platform::NamedEvent::Open(Name("event1"), &e) != ravelin::platform::Error::kNone)
    return state.SkipWithError("cannot open the event");
  e->Hold();
  for (auto _ : state) {
    e->Signal();
    e->Reset();
  }
  e->Release();
}
BENCHMARK(BM_EventSignalHeldAwake);

// A FUTEX_WAKE with nobody to wake: the floor of the system call that a
// signal to a sleeping listener costs.
void BM_FutexWakeSyscall(benchmark::State& state) {
  static std::uint32_t word = 0;
  for (auto _ : state) (void)ravelin::platform::sys::FutexWake(&word, 1);
}
BENCHMARK(BM_FutexWakeSyscall);

// The timer the harness reads around every sampled send.
void BM_ClockMonotonic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ravelin::platform::sys::MonotonicNanos());
}
BENCHMARK(BM_ClockMonotonic);

// ---------------------------------------------------------------------------
// A whole CTraceObject::Write with no listener attached.

CTraceObject& Writer() {
  static CTraceObject* w = new CTraceObject(Name("channel").c_str());
  return *w;
}

// The ring full, every write overwrites the oldest bytes: the steady state
// of a process that traces while no viewer runs.
void BM_WriteNoListener(benchmark::State& state) {
  CTraceObject& w = Writer();
  long size = 0;
  if (w.Size(&size) != 0) return state.SkipWithError("no channel");
  auto rec = Record(static_cast<std::size_t>(state.range(0)));
  long written = 0;
  int wrapped = 0;
  for (int i = 0; i < 2 * kCapacity / static_cast<long>(rec.size()); ++i)
    w.Write(rec.data(), static_cast<long>(rec.size()), &written, &wrapped);
  for (auto _ : state) {
    w.Write(rec.data(), static_cast<long>(rec.size()), &written, &wrapped);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  w.Clear();
}
BENCHMARK(BM_WriteNoListener)->Arg(64)->Arg(100)->Arg(256)->Arg(1000);

// Writes that fit, the channel cleared (untimed) before it fills.
void BM_WriteNoListenerFit(benchmark::State& state) {
  CTraceObject& w = Writer();
  long size = 0;
  if (w.Size(&size) != 0) return state.SkipWithError("no channel");
  auto rec = Record(static_cast<std::size_t>(state.range(0)));
  const long per_fill = kCapacity / static_cast<long>(rec.size());
  long written = 0, n = 0;
  int wrapped = 0;
  w.Clear();
  for (auto _ : state) {
    if (++n == per_fill) {
      state.PauseTiming();
      w.Clear();
      n = 0;
      state.ResumeTiming();
    }
    w.Write(rec.data(), static_cast<long>(rec.size()), &written, &wrapped);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  w.Clear();
}
BENCHMARK(BM_WriteNoListenerFit)->Arg(100);

// ---------------------------------------------------------------------------
// Notify: splitting a drained block at the NULs.

long CountCallback(char* p, long n) {
  benchmark::DoNotOptimize(p);
  benchmark::DoNotOptimize(n);
  return 0;
}

// A full drain of `range(0)`-byte records.
std::vector<char> Block(std::size_t record) {
  std::vector<char> b;
  auto rec = Record(record);
  while (b.size() + record <= static_cast<std::size_t>(kCapacity))
    b.insert(b.end(), rec.begin(), rec.end());
  return b;
}

void BM_NotifySplit(benchmark::State& state) {
  // A writer object carries no callback: set the split-mode fields by hand
  // (the object is no listener, so nothing else uses them).
  CTraceObject o(Name("notify").c_str());
  o.m_bRawNotify = 0;
  o.m_pfnNotify = &CountCallback;
  auto block = Block(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(o.Notify(block.data(), static_cast<long>(block.size())));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(block.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<long>(block.size() / state.range(0)));
  o.m_pfnNotify = nullptr;
}
BENCHMARK(BM_NotifySplit)->Arg(64)->Arg(100)->Arg(1000);

void BM_NotifyRaw(benchmark::State& state) {
  CTraceObject o(Name("notify").c_str());
  o.m_bRawNotify = 1;
  o.m_pfnNotify = &CountCallback;
  auto block = Block(100);
  for (auto _ : state)
    benchmark::DoNotOptimize(o.Notify(block.data(), static_cast<long>(block.size())));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(block.size()));
  o.m_pfnNotify = nullptr;
}
BENCHMARK(BM_NotifyRaw);

// ---------------------------------------------------------------------------
// The debug functions: format, prefix and one Write into "DebugOutput".
// Nothing listens unless a viewer runs on the machine; the ring wraps.

void BM_DebugPrintExFullPrefix(benchmark::State& state) {
  _DebugPrintOn();
  _SetDebugOptions(DBGOPT_ALL);
  long i = 0;
  for (auto _ : state) {
    long rc = _DebugPrintEx(__FILE__, __LINE__, "request %ld done in %d us: %s", ++i, 42, "ok");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_DebugPrintExFullPrefix);

void BM_DebugPrintExNoPrefix(benchmark::State& state) {
  _DebugPrintOn();
  _SetDebugOptions(0);
  long i = 0;
  for (auto _ : state) {
    long rc = _DebugPrintEx(__FILE__, __LINE__, "request %ld done in %d us: %s", ++i, 42, "ok");
    benchmark::DoNotOptimize(rc);
  }
  _SetDebugOptions(DBGOPT_ALL);
}
BENCHMARK(BM_DebugPrintExNoPrefix);

void BM_DebugPrintOff(benchmark::State& state) {
  _DebugPrintOff();
  long i = 0;
  for (auto _ : state) {
    long rc = _DebugPrintEx(__FILE__, __LINE__, "request %ld done in %d us: %s", ++i, 42, "ok");
    benchmark::DoNotOptimize(rc);
  }
  _DebugPrintOn();
}
BENCHMARK(BM_DebugPrintOff);

}  // namespace

BENCHMARK_MAIN();
