#include "ceilings.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include <ravelin/ravelin.h>

namespace ravelin::bench {
namespace {

constexpr std::size_t kCap = static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY);

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val, const timespec* ts) {
  // Not FUTEX_PRIVATE: the words live in memory shared between processes.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, ts, nullptr, 0);
}

// How the waits of these rings spin before they sleep.  The reader looks at
// the writers' lines at most once per kLookGapNs while it waits, and as well
// after a drain that found little: every look at a line a writer is writing
// takes the line away from that writer, and a reader that looks all the time
// makes every record pay for a transfer.  A writer that waits for room looks
// at the reader's line, which changes once per drain, as often as it likes,
// and yields its core after kYieldAfterNs in case cores are short.
constexpr std::int64_t kReaderSpinNs = 50 * 1000;
constexpr std::int64_t kLookGapNs = 1000;
constexpr std::size_t kSmallDrain = kCap / 16;
constexpr std::int64_t kWriterSpinNs = 1000 * 1000;
constexpr std::int64_t kYieldAfterNs = 20 * 1000;

void SpinFor(std::int64_t ns) {
  const std::int64_t until = NowNs() + ns;
  while (NowNs() < until) Pause();
}

// A place to sleep until some state changes.  The side that changes the
// state rings; the futex call is paid only while somebody sleeps.
struct alignas(64) Doorbell {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::uint32_t> sleepers{0};

  // After the change: the fence orders the change before the look at
  // `sleepers`, as Wait's fence orders its count before its look at the state.
  void Ring() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_relaxed) != 0) {
      seq.fetch_add(1, std::memory_order_relaxed);
      Futex(&seq, FUTEX_WAKE, INT_MAX, nullptr);
    }
  }

  // Spins for spin_ns while !ready() (a look every gap_ns, or as fast as it
  // can and yielding, without a gap), then sleeps until a ring or for at
  // most sleep_ns.  Returns ready().
  template <class Ready>
  bool Wait(Ready ready, std::int64_t spin_ns, std::int64_t gap_ns, std::int64_t sleep_ns) {
    const std::int64_t start = NowNs();
    for (;;) {
      if (ready()) return true;
      const std::int64_t now = NowNs();
      if (now - start > spin_ns) break;
      if (gap_ns > 0) {
        SpinFor(gap_ns);
      } else {
        Pause();
        if (now - start > kYieldAfterNs) sched_yield();
      }
    }
    sleepers.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint32_t s = seq.load(std::memory_order_relaxed);
    bool ok = ready();
    if (!ok) {
      timespec ts{static_cast<time_t>(sleep_ns / 1000000000),
                  static_cast<long>(sleep_ns % 1000000000)};
      Futex(&seq, FUTEX_WAIT, s, &ts);
      ok = ready();
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return ok;
  }
  // The reader's wait for records, and a writer's for room.
  template <class Ready>
  bool ReaderWait(Ready ready) {
    return Wait(ready, kReaderSpinNs, kLookGapNs, kReaderPollNs);
  }
  template <class Ready>
  bool WriterWait(Ready ready) {
    return Wait(ready, kWriterSpinNs, 0, kReaderPollNs);
  }
};

// A mutex as cheap as one can be between processes: a compare-and-swap to
// take it, an exchange to release it, spinning a while when it is held (a
// hold is one record's copy), then a futex sleep.  No dead-owner handling.
struct alignas(64) SpinFutexMutex {
  std::atomic<std::uint32_t> word{0};  // 0 free, 1 held, 2 held and somebody may sleep

  static constexpr int kSpins = 2000;

  void Lock() {
    std::uint32_t c = 0;
    if (word.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      c = word.load(std::memory_order_relaxed);
      if (c == 0 &&
          word.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    if (c != 2) c = word.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      Futex(&word, FUTEX_WAIT, 2, nullptr);
      c = word.exchange(2, std::memory_order_acquire);
    }
  }
  void Unlock() {
    if (word.exchange(0, std::memory_order_release) == 2) Futex(&word, FUTEX_WAKE, 1, nullptr);
  }
};

// Copies into and out of a ring of kCap bytes at a position that only grows.
void CopyIn(char* ring, std::uint64_t pos, const char* src, std::size_t n) {
  const std::size_t off = static_cast<std::size_t>(pos % kCap);
  const std::size_t first = std::min(n, kCap - off);
  std::memcpy(ring + off, src, first);
  std::memcpy(ring, src + first, n - first);
}
void CopyOut(char* dst, const char* ring, std::uint64_t pos, std::size_t n) {
  const std::size_t off = static_cast<std::size_t>(pos % kCap);
  const std::size_t first = std::min(n, kCap - off);
  std::memcpy(dst, ring + off, first);
  std::memcpy(dst + first, ring, n - first);
}
void Zero(char* ring, std::uint64_t pos, std::size_t n) {
  const std::size_t off = static_cast<std::size_t>(pos % kCap);
  const std::size_t first = std::min(n, kCap - off);
  std::memset(ring + off, 0, first);
  std::memset(ring, 0, n - first);
}

// The state of one run in an anonymous shared mapping, made before the fork.
template <class Shared>
class SharedMapping {
 public:
  bool Map(std::string* error) {
    void* p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      *error = "mmap of the ring failed";
      return false;
    }
    s_ = new (p) Shared{};
    return true;
  }
  void Unmap() {
    if (s_ != nullptr) munmap(s_, sizeof(Shared));
    s_ = nullptr;
  }
  Shared* operator->() const { return s_; }
  Shared* get() const { return s_; }

 private:
  Shared* s_ = nullptr;
};

// ---------------------------------------------------------------------------

struct MutexRingShared {
  SpinFutexMutex mutex;
  alignas(64) std::atomic<std::uint64_t> tail{0};  // written under the mutex
  alignas(64) std::atomic<std::uint64_t> head{0};  // written by the reader
  Doorbell data;                                   // the reader sleeps here while the ring is empty
  Doorbell space;                                  // writers sleep here while it is full
  alignas(64) char ring[kCap];
};

class MutexRing : public Transport {
 public:
  const char* name() const override { return "mutex_ring"; }
  Role role() const override { return Role::kCeiling; }
  const char* label() const override {
    return "ceiling of one mutex: a ring under one process-shared mutex, one record per hold; "
           "the reader copies out without it, futex-woken";
  }
  bool Prepare(std::string* error) override { return s_.Map(error); }
  void Cleanup() override { s_.Unmap(); }

  bool ReaderOpen(Control*, Counter*, std::string*) override {
    buf_.reset(new char[kCap]);
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    StopCheck check(c, counter);
    std::uint64_t h = 0;
    for (;;) {
      const std::uint64_t t = s_->tail.load(std::memory_order_acquire);
      if (t == h) {
        if (check.Done()) return;
        s_->data.ReaderWait([&] { return s_->tail.load(std::memory_order_acquire) != h; });
        continue;
      }
      const auto n = static_cast<std::size_t>(t - h);
      CopyOut(buf_.get(), s_->ring, h, n);
      s_->head.store(t, std::memory_order_release);
      s_->space.Ring();
      h = t;
      counter->OnBlock(buf_.get(), n, false);
      if (counter->AllEnded()) return;
      if (n < kSmallDrain) SpinFor(kLookGapNs);
    }
  }

  bool WriterOpen(Control*, int, std::string*) override { return true; }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    *wrapped = false;
    if (length > kCap) return false;
    for (;;) {
      s_->mutex.Lock();
      const std::uint64_t t = s_->tail.load(std::memory_order_relaxed);
      const std::uint64_t h = s_->head.load(std::memory_order_acquire);
      if (t + length - h <= kCap) {
        CopyIn(s_->ring, t, data, length);
        s_->tail.store(t + length, std::memory_order_release);
        s_->mutex.Unlock();
        s_->data.Ring();
        return true;
      }
      s_->mutex.Unlock();
      s_->space.WriterWait([&] { return s_->head.load(std::memory_order_acquire) != h; });
    }
  }

 private:
  SharedMapping<MutexRingShared> s_;
  std::unique_ptr<char[]> buf_;
};

// ---------------------------------------------------------------------------
// Each record takes a header word and its bytes, rounded up to a whole word:
// headers sit at word offsets and never wrap.  A header is 0 until its
// writer commits the record by storing the length there.  The reader clears
// every byte it has consumed before it hands the room back, so that a word
// that a later header will take reads 0 until that header is written,
// whatever bytes stood there before.

constexpr std::size_t kWord = sizeof(std::uint64_t);

constexpr std::uint64_t Claimed(std::size_t length) {
  return (kWord + length + kWord - 1) & ~std::uint64_t{kWord - 1};
}

struct ClaimRingShared {
  alignas(64) std::atomic<std::uint64_t> tail{0};  // bytes claimed by writers
  alignas(64) std::atomic<std::uint64_t> head{0};  // bytes the reader has handed back
  Doorbell data;
  Doorbell space;
  alignas(64) std::uint64_t words[kCap / kWord];

  char* bytes() { return reinterpret_cast<char*>(words); }
  std::uint64_t* header(std::uint64_t pos) { return &words[(pos % kCap) / kWord]; }
};

class ClaimRing : public Transport {
 public:
  const char* name() const override { return "claim_ring"; }
  Role role() const override { return Role::kCeiling; }
  const char* label() const override {
    return "ceiling without a writers' mutex: fetch-and-add on the tail, copies outside any lock, "
           "a header per record in the data area; the reader follows commits, futex-woken";
  }
  bool Prepare(std::string* error) override { return s_.Map(error); }
  void Cleanup() override { s_.Unmap(); }

  bool ReaderOpen(Control*, Counter*, std::string*) override {
    buf_.reset(new char[kCap]);
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    StopCheck check(c, counter);
    ClaimRingShared* s = s_.get();
    std::uint64_t h = 0;
    auto committed = [&] { return __atomic_load_n(s->header(h), __ATOMIC_ACQUIRE) != 0; };
    for (;;) {
      const std::uint64_t start = h;
      std::size_t n = 0;
      // Every committed record in order, up to a ring's worth: past that
      // the headers are the ones at the start of this pass, not cleared yet.
      while (h - start < kCap) {
        const std::uint64_t length = __atomic_load_n(s->header(h), __ATOMIC_ACQUIRE);
        if (length == 0) break;
        CopyOut(buf_.get() + n, s->bytes(), h + kWord, static_cast<std::size_t>(length));
        n += static_cast<std::size_t>(length);
        h += Claimed(static_cast<std::size_t>(length));
      }
      if (h == start) {
        if (check.Done()) return;
        s->data.ReaderWait(committed);
        continue;
      }
      Zero(s->bytes(), start, static_cast<std::size_t>(h - start));
      s->head.store(h, std::memory_order_release);
      s->space.Ring();
      counter->OnBlock(buf_.get(), n, false);
      if (counter->AllEnded()) return;
      if (h - start < kSmallDrain) SpinFor(kLookGapNs);
    }
  }

  bool WriterOpen(Control*, int, std::string*) override { return true; }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    *wrapped = false;
    const std::uint64_t need = Claimed(length);
    if (need > kCap) return false;
    ClaimRingShared* s = s_.get();
    const std::uint64_t p = s->tail.fetch_add(need, std::memory_order_relaxed);
    // The reader never passes an uncommitted header, so head <= p.
    auto room = [&] { return p + need - s->head.load(std::memory_order_acquire) <= kCap; };
    while (!room()) s->space.WriterWait(room);
    CopyIn(s->bytes(), p + kWord, data, length);
    __atomic_store_n(s->header(p), std::uint64_t{length}, __ATOMIC_RELEASE);
    s->data.Ring();
    return true;
  }

 private:
  SharedMapping<ClaimRingShared> s_;
  std::unique_ptr<char[]> buf_;
};

// ---------------------------------------------------------------------------

struct WriterRing {
  alignas(64) std::atomic<std::uint64_t> tail{0};  // written by its writer
  alignas(64) std::atomic<std::uint64_t> head{0};  // written by the reader
  alignas(64) char ring[kCap];
};

struct WriterRingsShared {
  WriterRing rings[kMaxWriters];
};

class WriterRings : public Transport {
 public:
  const char* name() const override { return "writer_rings"; }
  Role role() const override { return Role::kCeiling; }
  const char* label() const override {
    return "the machine's ceiling: a ring of its own per writer, no line shared between writers; "
           "the reader polls them";
  }
  bool Prepare(std::string* error) override { return s_.Map(error); }
  void Cleanup() override { s_.Unmap(); }

  bool ReaderOpen(Control*, Counter*, std::string*) override {
    buf_.reset(new char[kCap]);
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    StopCheck check(c, counter);
    std::uint64_t heads[kMaxWriters] = {};
    for (std::uint64_t idle = 0;;) {
      std::size_t moved = 0;
      for (int i = 0; i < c->writers; ++i) {
        WriterRing& r = s_->rings[i];
        const std::uint64_t t = r.tail.load(std::memory_order_acquire);
        if (t == heads[i]) continue;
        const auto n = static_cast<std::size_t>(t - heads[i]);
        CopyOut(buf_.get(), r.ring, heads[i], n);
        r.head.store(t, std::memory_order_release);
        heads[i] = t;
        counter->OnBlock(buf_.get(), n, false);
        moved += n;
      }
      if (counter->AllEnded()) return;
      idle = moved == 0 ? idle + 1 : 0;
      if (idle > 0 && idle % 1024 == 0 && check.Done()) return;
      if (moved < kSmallDrain) SpinFor(kLookGapNs);
    }
  }

  bool WriterOpen(Control*, int index, std::string*) override {
    ring_ = &s_->rings[index];
    return true;
  }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    *wrapped = false;
    if (length > kCap) return false;
    if (tail_ + length - head_ > kCap) {
      // Full: spin for the reader, and yield the core while it lags, in
      // case there are fewer cores than processes.
      head_ = ring_->head.load(std::memory_order_acquire);
      const std::int64_t start = NowNs();
      while (tail_ + length - head_ > kCap) {
        Pause();
        if (NowNs() - start > kYieldAfterNs) sched_yield();
        head_ = ring_->head.load(std::memory_order_acquire);
      }
    }
    CopyIn(ring_->ring, tail_, data, length);
    tail_ += length;
    ring_->tail.store(tail_, std::memory_order_release);
    return true;
  }

 private:
  SharedMapping<WriterRingsShared> s_;
  std::unique_ptr<char[]> buf_;
  WriterRing* ring_ = nullptr;
  std::uint64_t tail_ = 0, head_ = 0;  // the writer's own, and the last head it saw
};

}  // namespace

std::unique_ptr<Transport> MakeMutexRing() { return std::make_unique<MutexRing>(); }
std::unique_ptr<Transport> MakeClaimRing() { return std::make_unique<ClaimRing>(); }
std::unique_ptr<Transport> MakeWriterRings() { return std::make_unique<WriterRings>(); }

}  // namespace ravelin::bench
