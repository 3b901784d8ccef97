// ravelin_apibench: Google Benchmark figures of the public API through the
// shared library, as a program that traces links it: a whole Write with no
// listener attached, and the creation of a channel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ravelin/ravelin.h"

namespace {

std::string Name(const std::string& what) {
  return "rvapi-" + std::to_string(::getpid()) + "-" + what;
}

// The ring full, every write overwrites the oldest bytes: the steady state
// of a process that traces while no viewer runs.
void BM_SharedLibraryWriteNoListener(benchmark::State& state) {
  static CTraceObject* writer = new CTraceObject(Name("write").c_str());
  long size = 0;
  if (writer->Size(&size) != 0) return state.SkipWithError("no channel");
  std::vector<char> record(static_cast<std::size_t>(state.range(0)), 'x');
  record.back() = '\0';
  long written = 0;
  int wrapped = 0;
  for (long i = 0; i < 2 * RAVELIN_CHANNEL_CAPACITY / static_cast<long>(record.size()); ++i)
    writer->Write(record.data(), static_cast<long>(record.size()), &written, &wrapped);
  for (auto _ : state) {
    writer->Write(record.data(), static_cast<long>(record.size()), &written, &wrapped);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SharedLibraryWriteNoListener)->Arg(100);

// A new channel: its region made and its first record written (which opens
// the mutex and the read-activation event).  The channels stay until the
// process ends, as regions do.
void BM_SharedLibraryCreateChannel(benchmark::State& state) {
  static int serial = 0;
  std::vector<std::unique_ptr<CTraceObject>> keep;
  char record[100] = "first";
  for (auto _ : state) {
    keep.push_back(
        std::make_unique<CTraceObject>(Name("create-" + std::to_string(serial++)).c_str()));
    long written = 0;
    int wrapped = 0;
    if (keep.back()->Write(record, sizeof record, &written, &wrapped) != 0)
      return state.SkipWithError("no channel");
  }
}
BENCHMARK(BM_SharedLibraryCreateChannel)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
