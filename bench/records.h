// The records the harness sends, the state its processes share, and the
// reader-side counting that every transport runs on the strings it receives.
//
// A data record is S bytes of text, NUL included:
//   "D" <writer: 2 digits> " " <sequence: 10 digits> " " <send time: 19 digits> " " <padding> NUL
// The send time (CLOCK_MONOTONIC nanoseconds) is filled in only when the run
// measures latency.  Records shorter than that header (16 to 35 bytes) are
// compact, without send time:
//   "d" <writer: 2 digits> <sequence: 10 digits> <padding> NUL
// After its last record a writer sends an end marker
//   "E" <writer: 2 digits> " " <records sent: 10 digits> NUL
#ifndef RAVELIN_BENCH_RECORDS_H
#define RAVELIN_BENCH_RECORDS_H

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "histogram.h"

namespace ravelin::bench {

inline constexpr int kMaxWriters = 16;
inline constexpr std::size_t kMinRecord = 16;   // a compact record
inline constexpr std::size_t kFullRecord = 36;  // header of a full data record + NUL
inline constexpr std::size_t kMaxRecord = 65536;
inline constexpr std::size_t kPipeAtomic = 4096;  // PIPE_BUF: larger pipe writes may interleave

inline std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Writes `v` as exactly `width` decimal digits.
inline void PutDigits(char* p, int width, std::uint64_t v) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}
// Reads `width` decimal digits; false when one is not a digit.
inline bool GetDigits(const char* p, int width, std::uint64_t* v) {
  std::uint64_t r = 0;
  for (int i = 0; i < width; ++i) {
    unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return false;
    r = r * 10 + d;
  }
  *v = r;
  return true;
}

// One writer's record buffer: the fixed parts are laid out once, each record
// changes only its sequence number (and send time).
class RecordBuilder {
 public:
  RecordBuilder(int writer, std::size_t size)
      : size_(size), compact_(size < kFullRecord), buf_(new char[size]) {
    std::memset(buf_.get(), 0, size);
    char* b = buf_.get();
    std::size_t pad = 13;
    if (compact_) {
      b[0] = 'd';
      PutDigits(b + 1, 2, static_cast<std::uint64_t>(writer));
    } else {
      b[0] = 'D';
      PutDigits(b + 1, 2, static_cast<std::uint64_t>(writer));
      b[3] = ' ';
      b[14] = ' ';
      PutDigits(b + 15, 19, 0);
      b[34] = ' ';
      pad = 35;
    }
    for (std::size_t i = pad; i + 1 < size; ++i) b[i] = static_cast<char>('a' + i % 26);
    b[size - 1] = '\0';
  }
  // The record with sequence number `seq`; its length is the record size.
  const char* Data(std::uint64_t seq) {
    PutDigits(buf_.get() + (compact_ ? 3 : 4), 10, seq);
    return buf_.get();
  }
  // Full records only.
  void SetTime(std::int64_t ns) {
    if (!compact_) PutDigits(buf_.get() + 15, 19, static_cast<std::uint64_t>(ns));
  }
  std::size_t size() const { return size_; }

  // The end marker of `writer` after `sent` records, and its length (NUL included).
  static std::size_t EndMarker(int writer, std::uint64_t sent, char* out) {
    out[0] = 'E';
    PutDigits(out + 1, 2, static_cast<std::uint64_t>(writer));
    out[3] = ' ';
    PutDigits(out + 4, 10, sent);
    out[14] = '\0';
    return 15;
  }

 private:
  std::size_t size_;
  bool compact_;
  std::unique_ptr<char[]> buf_;
};

struct WriterSlot {
  std::atomic<std::uint64_t> sent;             // records the transport accepted
  std::atomic<std::uint64_t> wrapped_reports;  // Ravelin: writes that reported wrapped
  std::atomic<std::uint64_t> send_errors;      // records the transport refused
  std::atomic<std::int64_t> t_end;
  std::atomic<std::int64_t> worst_ns;    // the longest single send
  std::atomic<std::uint64_t> over_10ms;  // sends that took longer than 10 ms
  Histogram cost;                        // ns per send, sampled
};

struct ReaderSlot {
  std::atomic<std::uint64_t> received;     // data records with the right length, in order
  std::atomic<std::uint64_t> gaps;         // records skipped in some writer's sequence
  std::atomic<std::uint64_t> torn;         // strings that are not a whole record
  std::atomic<std::uint64_t> misordered;   // a sequence number at or below one already seen
  std::atomic<std::uint64_t> bad;          // a writer number out of range
  std::atomic<std::uint64_t> end_markers;  // writers whose end marker arrived
  std::atomic<std::uint64_t> strings;      // every string handed to the counter
  std::atomic<std::uint64_t> blocks;       // receive calls / drains that produced bytes
  std::atomic<std::uint64_t>
      reported_lost;                    // records the transport itself says it dropped (a tool's)
  std::atomic<std::int64_t> t_first;    // first data record, ns
  std::atomic<std::int64_t> t_last;     // last data record, ns
  std::atomic<std::uint32_t> acked;     // latency runs: records seen (futex word)
  std::atomic<std::uint32_t> finished;  // futex word: 1 once every end marker arrived
  std::atomic<int> setup_failed;
  Histogram latency;
};

// Shared by the parent and every child of one run: an anonymous shared
// mapping made before the children are forked.
struct Control {
  // Set by the parent before forking.
  int writers;
  std::size_t record_size;
  std::uint64_t records_per_writer;
  std::int64_t max_ns;             // writers stop after this long (0: no limit)
  int latency;                     // 1: single records into an idle reader
  std::int64_t gap_ns;             // latency runs: pause between records
  int cost_sample_mask;            // the writer times send number k when (k & mask) == 0
  std::int64_t listener_pause_ns;  // experiment: Ravelin listener waits after each drain
  int pin;                         // 1: every process on a core of its own (reader on the first)
  double ticks_per_ns;             // the time-stamp counter's rate, for timing every send

  std::atomic<int> reader_ready;
  std::atomic<int> writers_ready;
  std::atomic<std::uint32_t> go;  // futex word: 1 starts the writers
  std::atomic<std::int64_t> go_time;
  std::atomic<int> writers_done;
  std::atomic<int> stop;  // the parent gives up: children leave
  ReaderSlot reader;
  WriterSlot writer[kMaxWriters];
};

// Reader-side counting, the same for every transport: each received string
// (without its NUL) goes through OnString.
class Counter {
 public:
  explicit Counter(Control* c) : c_(c), expect_len_(c->record_size - 1) {
    for (auto& n : next_) n = 0;
  }

  void OnString(const char* p, std::size_t n);

  // Splits a block at NUL bytes and counts each non-empty string.  For
  // stream transports a string cut at the end of the block is kept and
  // joined with the next block; message transports pass `stream` false and
  // a cut string counts as torn.
  void OnBlock(const char* p, std::size_t n, bool stream);

  bool AllEnded() const {
    return c_->reader.end_markers.load(std::memory_order_relaxed) >=
           static_cast<std::uint64_t>(c_->writers);
  }

 private:
  Control* c_;
  std::size_t expect_len_;
  std::uint64_t next_[kMaxWriters];
  std::unique_ptr<char[]> carry_{new char[kMaxRecord]};
  std::size_t carry_len_ = 0;
};

}  // namespace ravelin::bench

#endif
