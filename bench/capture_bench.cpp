// ravelin_capture_bench: what the collector (ravelin capture) sustains.
//
//   store    the collector's writer thread alone, in this process: blocks of
//            100-byte records pushed into its queue as a listener would,
//            unpaced or at --rate, stored by CaptureWriter into a store in
//            TMPDIR.  Records stored per second, the writer thread's CPU per
//            record, loss rows.
//   writers  the real collector (the ravelin command) on a channel, with W
//            writer processes paced at R records per second in all for T
//            seconds: _DebugPrintEx into DebugOutput (--debug, the prefix
//            included) or 100-byte records through Write.  Every writer's
//            sequence is checked in the store afterwards: a record missing,
//            doubled or out of order is counted.  Records per second into
//            the store, loss rows, the collector's CPU per record (all its
//            threads, from wait4).
//
// The default run: store unpaced; writers 4 x 125000/s of 100 bytes; writers
// 8 x 25000/s of DebugOutput.  DebugOutput is everybody's channel: run this
// on a /dev/shm of its own (ravelin_on_private_shm), as CTest's smoke run
// does.  Exit status 0; 2 when a run failed or lost records without a loss
// row saying so; 1 for a bad command line.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ravelin/ravelin.h>

#include "tools/capture_queue.h"
#include "tools/capture_writer.h"
#include "tools/store_reader.h"
#include "tools/store_writer.h"

namespace {

using namespace ravelin::tools;
using Clock = std::chrono::steady_clock;

const char* const kCli = RAVELIN_CLI_PATH;

std::string TempPath(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                    "/ravelin-capture-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  return dir + "/" + name;
}

void RemoveStore(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

double CpuSeconds(const struct rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string Rate(double per_second) {
  char buf[32];
  if (per_second >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2f M/s", per_second / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.0f k/s", per_second / 1e3);
  return buf;
}

// "w<writer: 2 digits> s<sequence: 10 digits> " and padding up to `size`
// bytes, NUL included.
void Compose(char* out, std::size_t size, int writer, std::uint64_t seq) {
  std::snprintf(out, size, "w%02d s%010" PRIu64 " ", writer, seq);
  std::size_t n = std::strlen(out);
  for (; n + 1 < size; ++n) out[n] = static_cast<char>('a' + n % 26);
  out[size - 1] = '\0';
}

// Counts, from the store, what arrived of each writer's sequence.
struct Check {
  std::uint64_t records = 0, loss_rows = 0, missing = 0, out_of_order = 0, foreign = 0;
  std::uint64_t told_lost = 0;      // the records loss rows count
  std::uint64_t overflow_rows = 0;  // loss rows of a channel that overflowed: no count
  // Every record missing is counted by a loss row, or an overflow may hide it.
  bool Silent() const { return missing != told_lost && overflow_rows == 0; }
};

Check CheckStore(const std::string& path, int writers, std::uint64_t per_writer) {
  Check c;
  std::string why;
  auto reader = StoreReader::Open(path, &why);
  if (!reader) {
    std::fprintf(stderr, "cannot read the store: %s\n", why.c_str());
    std::exit(2);
  }
  std::vector<std::uint64_t> next(static_cast<std::size_t>(writers), 0);
  StoreFilter all;
  bool ok = reader->Read(
      all, 0, 0,
      [&](const StoredRow& row) {
        if (row.is_loss()) {
          ++c.loss_rows;
          c.told_lost += static_cast<std::uint64_t>(row.lost_records.value_or(0));
          c.overflow_rows += row.kind == RowKind::kRingOverflow ? 1 : 0;
          return true;
        }
        ++c.records;
        std::string_view m = row.message();
        std::size_t at = m.find('w');
        int w = -1;
        unsigned long long seq = 0;
        if (at == std::string_view::npos ||
            std::sscanf(std::string(m.substr(at, 16)).c_str(), "w%2d s%10llu", &w, &seq) != 2 ||
            w < 0 || w >= writers) {
          ++c.foreign;
          return true;
        }
        std::uint64_t& n = next[static_cast<std::size_t>(w)];
        if (seq < n)
          ++c.out_of_order;
        else if (seq > n)
          c.missing += seq - n;
        n = seq + 1;
        return true;
      },
      &why);
  if (!ok) {
    std::fprintf(stderr, "cannot read the store: %s\n", why.c_str());
    std::exit(2);
  }
  for (std::uint64_t n : next) c.missing += per_writer > n ? per_writer - n : 0;
  return c;
}

// ---------------------------------------------------------------------------
// The writer thread alone

int StoreRun(double seconds, double rate, std::size_t size) {
  const std::string path = TempPath("store.sqlite");
  std::string why;
  bool in_use = false;
  StoreLimits limits;
  limits.max_bytes = std::uint64_t{16} << 30;
  auto store = StoreWriter::Open(path, limits, &why, &in_use);
  if (!store) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  CaptureQueue queue(std::size_t{256} << 20, 1);
  QueueEntry named;
  named.type = QueueEntry::Type::kName;
  named.bytes = "bench";
  queue.PushControl(named);
  CaptureWriter writer(&queue, store.get());
  std::atomic<bool> writer_done{false};
  double writer_cpu = 0;
  std::thread thread([&] {
    (void)writer.Run();
    struct timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    writer_cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    writer_done = true;
  });
  // Blocks as a listener drains them: 1000 records at a time unpaced, the
  // records of 1 ms when paced.
  const std::size_t per_block =
      rate > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(rate / 1000)) : 1000;
  std::string block(per_block * size, '\0');
  std::uint64_t seq = 0;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto tick = start;
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < per_block; ++i) Compose(&block[i * size], size, 0, seq++);
    queue.Push(0, block.data(), block.size(), false, RealtimeMicros());
    if (rate > 0) {
      tick += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(tick);
    }
  }
  const double offered_for = std::chrono::duration<double>(Clock::now() - start).count();
  queue.Close();
  thread.join();
  const double stored_for = std::chrono::duration<double>(Clock::now() - start).count();
  store.reset();
  Check c = CheckStore(path, 1, seq);
  const std::uint64_t dropped = queue.dropped_blocks();
  std::printf("store      %-28s offered %9" PRIu64 " in %.1f s, stored %9" PRIu64
              " in %.1f s: %10s"
              "  writer CPU %5.0f ns/record  loss rows %" PRIu64 "  dropped blocks %" PRIu64 "\n",
              rate > 0 ? ("paced " + Rate(rate) + ", " + std::to_string(size) + " B").c_str()
                       : ("unpaced, " + std::to_string(size) + " B").c_str(),
              seq, offered_for, c.records, stored_for,
              Rate(static_cast<double>(c.records) / stored_for).c_str(),
              writer_cpu * 1e9 / static_cast<double>(std::max<std::uint64_t>(1, c.records)),
              c.loss_rows, dropped);
  RemoveStore(path);
  // Unpaced, the queue drops what the store cannot take; every dropped
  // record must then be told by a loss row.
  if (c.out_of_order > 0 || c.foreign > 0 || c.Silent()) {
    std::printf("  FAILED: %" PRIu64 " missing (%" PRIu64 " told), %" PRIu64
                " out of order, %" PRIu64 " not ours\n",
                c.missing, c.told_lost, c.out_of_order, c.foreign);
    return 2;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The real collector and writer processes

bool ListenerAlive(const std::string& channel) {
  struct Ctx {
    const std::string* name;
    bool alive;
  } ctx{&channel, false};
  ravelin::ListChannels(
      [](const ravelin::ChannelInfo& info, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (info.name == *c->name && info.listener_alive) c->alive = true;
      },
      &ctx);
  return ctx.alive;
}

int WritersRun(int writers, double rate, double seconds, std::size_t size, bool debug) {
  const std::string channel = debug ? "DebugOutput" : "capture-bench-" + std::to_string(::getpid());
  const std::string path = TempPath("writers.sqlite");
  const std::string cli = kCli;
  pid_t collector = ::fork();
  if (collector == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(cli.c_str(), cli.c_str(), "capture", "--store", path.c_str(), "--max-size", "16G", "-c",
            channel.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto attach_deadline = Clock::now() + std::chrono::seconds(30);
  while (!ListenerAlive(channel)) {
    if (Clock::now() > attach_deadline) {
      std::fprintf(stderr, "the collector did not attach\n");
      ::kill(collector, SIGKILL);
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double per_writer_rate = rate / writers;
  const std::uint64_t per_writer = static_cast<std::uint64_t>(per_writer_rate * seconds);
  const std::size_t per_ms =
      std::max<std::size_t>(1, static_cast<std::size_t>(per_writer_rate / 1000));
  std::vector<pid_t> children;
  const auto start = Clock::now();
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::unique_ptr<CTraceObject> object;
      if (!debug) object = std::make_unique<CTraceObject>(channel.c_str());
      std::string record(size, '\0');
      std::uint64_t seq = 0;
      auto tick = Clock::now();
      int failures = 0;
      while (seq < per_writer) {
        for (std::size_t i = 0; i < per_ms && seq < per_writer; ++i, ++seq) {
          if (debug) {
            if (::_DebugPrintEx(
                    __FILE__, __LINE__, "w%02d s%010" PRIu64 " %.*s", w, seq,
                    static_cast<int>(size > 20 ? size - 20 : 1),
                    "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"
                    "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz") != 0)
              ++failures;
          } else {
            Compose(record.data(), size, w, seq);
            long written = 0;
            int wrapped = 0;
            if (object->Write(record.data(), static_cast<long>(size), &written, &wrapped) != 0)
              ++failures;
          }
        }
        tick += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(tick);
      }
      ::_exit(failures == 0 ? 0 : 3);
    }
    children.push_back(pid);
  }
  int failed_writers = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_writers;
  }
  const double wrote_for = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t sent = per_writer * static_cast<std::uint64_t>(writers);
  // Until the store has them all, or nothing more has come for a while.
  double stored_for = wrote_for;
  {
    std::string why;
    auto reader = StoreReader::Open(path, &why);
    std::int64_t last = -1;
    auto moved = Clock::now();
    while (reader && Clock::now() - moved < std::chrono::seconds(3)) {
      const std::int64_t id = reader->LastId();
      if (id != last) {
        last = id;
        moved = Clock::now();
        stored_for = std::chrono::duration<double>(moved - start).count();
      }
      if (static_cast<std::uint64_t>(id) >= sent) break;
      reader->WaitForChange(100);
    }
  }
  ::kill(collector, SIGTERM);
  int status = 0;
  struct rusage usage {};
  ::wait4(collector, &status, 0, &usage);
  Check c = CheckStore(path, writers, per_writer);
  std::printf("writers    %d x %-10s %s %4zu B  sent %9" PRIu64 " in %.1f s, stored %9" PRIu64
              " in %.1f s: %10s"
              "  collector CPU %5.0f ns/record  loss rows %" PRIu64 "\n",
              writers, Rate(per_writer_rate).c_str(), debug ? "DebugOutput" : "Write      ", size,
              sent, wrote_for, c.records, stored_for,
              Rate(static_cast<double>(c.records) / stored_for).c_str(),
              CpuSeconds(usage) * 1e9 / static_cast<double>(std::max<std::uint64_t>(1, c.records)),
              c.loss_rows);
  RemoveStore(path);
  if (failed_writers > 0 || c.out_of_order > 0 || c.foreign > 0 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || c.Silent()) {
    std::printf("  FAILED: %d writers failed, collector status %d, %" PRIu64 " missing (%" PRIu64
                " told), %" PRIu64 " out of order, %" PRIu64 " not ours\n",
                failed_writers, status, c.missing, c.told_lost, c.out_of_order, c.foreign);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "What ravelin capture sustains: its writer thread alone, and the real collector with "
      "writers"};
  std::vector<std::string> runs = {"store", "writers"};
  double seconds = 10, store_rate = 0;
  int writers = 0;
  double rate = 0;
  std::size_t size = 100;
  bool debug = false, smoke = false;
  app.add_option("--runs", runs, "store, writers or both")->delimiter(',');
  app.add_option("--seconds", seconds, "length of each run")->capture_default_str();
  app.add_option("--store-rate", store_rate, "records/s offered to the writer thread (0: unpaced)");
  app.add_option("--writers", writers, "writer processes (0: the default pair of runs)");
  app.add_option("--rate", rate, "records/s of all writers together");
  app.add_option("--size", size, "record size, NUL included")->capture_default_str();
  app.add_flag("--debug", debug, "the writers print with _DebugPrintEx into DebugOutput");
  app.add_flag("--smoke", smoke, "a second per run, low rates, the store paced (CI)");
  CLI11_PARSE(app, argc, argv);
  if (size < 32 || size > 1000) {
    std::fprintf(stderr, "--size takes 32 to 1000\n");
    return 1;
  }
  if (smoke) {
    seconds = 1;
    if (app.count("--store-rate") == 0) store_rate = 100000;
  }
  int rc = 0;
  for (const std::string& run : runs) {
    if (run == "store") {
      rc = std::max(rc, StoreRun(seconds, store_rate, size));
    } else if (run == "writers") {
      if (writers > 0) {
        rc = std::max(rc, WritersRun(writers, rate > 0 ? rate : 100000, seconds, size, debug));
      } else {
        rc = std::max(rc, WritersRun(4, smoke ? 20000 : 500000, seconds, size, false));
        rc = std::max(rc, WritersRun(8, smoke ? 20000 : 200000, seconds, size, true));
      }
    } else {
      std::fprintf(stderr, "unknown run '%s'\n", run.c_str());
      return 1;
    }
  }
  return rc;
}
