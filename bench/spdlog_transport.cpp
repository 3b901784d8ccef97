/*
 * Measures how fast spdlog's async logger gets records into files, with the reader acting as an
 * auditor after the fact. Prepare makes one folder whose path both sides use, so it has to run
 * before the processes part. Each writer then builds its own thread pool, logger and file, named
 * by its index. The reader sleeps until the writers are done, notes the time, and only then maps
 * each file and hands its lines to the Counter. Without spdlog a second class of the same name
 * refuses each run through Supports, so MakeSpdlog works in either build.
 */
#include "spdlog_transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#ifdef RAVELIN_BENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "tool_support.h"

namespace ravelin::bench {
namespace {

constexpr const char* kLabel =
    "spdlog async logger, one file per writer process, default pattern: records/s into the files, "
    "counted once every writer has shut its logger down";

#ifdef RAVELIN_BENCH_HAVE_SPDLOG

// spdlog's default queue, unless its messages would hold more than this.
constexpr std::size_t kQueueMessages = 8192;
// The cap takes over for records above 8192 bytes: 64 MiB / 65536 gives 1024 messages, while
// 100-byte records would allow 671088 and so get the default 8192.
constexpr std::size_t kQueueBytes = 64u << 20;

// Writer and reader both derive the path here, so the index passed to WriterOpen must run from 0
// to writers - 1, the range ReaderRun walks.
std::string FileOf(const std::string& dir, int writer) {
  return dir + "/writer-" + std::to_string(writer) + ".log";
}

// Each line is "[date time] [logger] [level] " and the record's text; the
// text has no ']', so it starts after the last "] ".  A line that is not
// one goes to the counter whole, which counts it torn.
void CountFile(const std::string& path, Counter* counter) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened adds nothing to the counter; the run goes on with the other
  // writers' files.
  if (fd < 0) return;
  struct stat st {};
  // An empty file has to leave here, because mmap refuses a length of zero.
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  madvise(map, size, MADV_SEQUENTIAL);
  const char* p = static_cast<const char*>(map);
  const char* end = p + size;
  while (p < end) {
    const auto* nl =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = nl ? nl : end;
    const char* text = p;
    // Searches backwards, so the brackets of the prefix need no parsing. In "[d t] [rvbench]
    // [info] abc" q stops just behind the bracket of "[info]", finds the space, and text becomes
    // "abc".
    for (const char* q = line_end; q > p; --q)
      if (q[-1] == ']') {
        // The bound comes first: when ']' ends the line, q equals line_end, which may lie just
        // past the mapping for a file without a final newline.
        if (q < line_end && *q == ' ') text = q + 1;
        break;
      }
    counter->OnString(text, static_cast<std::size_t>(line_end - text));
    // A last line without a newline has been counted up to the end of the file, and there is
    // nothing behind it.
    if (nl == nullptr) break;
    p = nl + 1;
  }
  munmap(map, size);
}

class SpdlogTransport : public Transport {
 public:
  const char* name() const override { return "spdlog_async"; }
  Role role() const override { return Role::kTool; }
  const char* label() const override { return kLabel; }
  bool Supports(const Control& c, std::string* why) const override {
    if (c.latency) {
      *why = "the files are read once the writers are done: no delivery to time";
      return false;
    }
    return true;
  }
  bool Prepare(std::string* error) override {
    dir_ = MakeTempDir("rvbench-spdlog-");
    if (dir_.empty()) *error = "cannot make a folder for the log files";
    return !dir_.empty();
  }
  void Cleanup() override {
    RemoveTree(dir_);
    dir_.clear();
  }

  bool ReaderOpen(Control*, Counter*, std::string*) override { return true; }
  void ReaderRun(Control* c, Counter* counter) override {
    WaitForWriters(c);
    // Taken before the files are read back, so the cost of mapping and checking them stays out of
    // the measured time.
    const std::int64_t end = NowNs();
    for (int i = 0; i < c->writers; ++i) CountFile(FileOf(dir_, i), counter);
    // Stored after the counting, so that the moment the writers finished is what remains in
    // t_last, whatever the counting did to it.
    c->reader.t_last.store(end, std::memory_order_relaxed);
  }

  bool WriterOpen(Control* c, int index, std::string* error) override {
    try {
      const std::size_t queue = std::max<std::size_t>(
          64, std::min(kQueueMessages, kQueueBytes / std::max<std::size_t>(1, c->record_size)));
      // Must come before the logger is created: async_factory takes the registry's pool and would
      // otherwise make one with the default queue size.
      spdlog::init_thread_pool(queue, 1);
      logger_ =
          spdlog::basic_logger_mt<spdlog::async_factory>("rvbench", FileOf(dir_, index), true);
    } catch (const std::exception& e) {
      *error = std::string("spdlog: ") + e.what();
      return false;
    }
    return true;
  }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    *wrapped = false;
    // The record's last byte is its NUL, which must not land in the text file, hence length - 1;
    // length must therefore be at least 1.
    logger_->info(spdlog::string_view_t(data, length - 1));
    return true;
  }
  void WriterClose() override {
    // Every queued message reaches the file before the pool's thread ends.
    logger_.reset();
    // spdlog's registry holds a reference to the logger as well; shutdown drops that one together
    // with the pool and joins the pool's thread.
    spdlog::shutdown();
  }

 private:
  std::string dir_;
  std::shared_ptr<spdlog::logger> logger_;
};

#else

class SpdlogTransport : public Transport {
 public:
  const char* name() const override { return "spdlog_async"; }
  Role role() const override { return Role::kTool; }
  const char* label() const override { return kLabel; }
  bool Supports(const Control&, std::string* why) const override {
    *why = "built without spdlog (Debian: libspdlog-dev)";
    return false;
  }
  bool ReaderOpen(Control*, Counter*, std::string*) override { return false; }
  void ReaderRun(Control*, Counter*) override {}
  bool WriterOpen(Control*, int, std::string*) override { return false; }
  bool Send(const char*, std::size_t, bool*) override { return false; }
};

#endif

}  // namespace

std::unique_ptr<Transport> MakeSpdlog() { return std::make_unique<SpdlogTransport>(); }

}  // namespace ravelin::bench
