/*
 * Counts and checks what a reader receives. OnBlock cuts a block at its NULs and passes whole
 * strings to OnString, which sorts them into end markers, rejects and good records and updates the
 * shared ReaderSlot. A stream string cut by the end of a block waits in carry_ for the next call,
 * so the blocks of one stream must reach the same Counter in order of arrival.
 */
#include "records.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ravelin::bench {
namespace {

void Bump(std::atomic<std::uint64_t>& a, std::uint64_t by = 1) {
  // Only one thread of the reader process counts; the atomics are for the
  // thread that watches the counts.
  a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

void Counter::OnString(const char* p, std::size_t n) {
  ReaderSlot& r = c_->reader;
  Bump(r.strings);
  // A marker is 14 bytes without its NUL; a data record has at least 15, so the length alone tells
  // them apart.
  if (n == 14 && p[0] == 'E') {
    // The writer's last record came before it: the run's clock stops here.
    r.t_last.store(NowNs(), std::memory_order_relaxed);
    Bump(r.end_markers);
    if (AllEnded()) {
      r.finished.store(1, std::memory_order_release);
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&r.finished), FUTEX_WAKE, 1, nullptr,
              nullptr, 0);
    }
    return;
  }
  std::uint64_t w = 0, seq = 0;
  // With 100-byte records the sequence starts at offset 4, after "D", two digits and a space;
  // compact records have no space, hence offset 3.
  const bool compact = expect_len_ + 1 < kFullRecord;
  if (n != expect_len_ || p[0] != (compact ? 'd' : 'D') || !GetDigits(p + 1, 2, &w) ||
      !GetDigits(p + (compact ? 3 : 4), 10, &seq)) {
    Bump(r.torn);
    return;
  }
  if (w >= static_cast<std::uint64_t>(c_->writers)) {
    Bump(r.bad);
    return;
  }
  if (seq < next_[w]) {
    Bump(r.misordered);
    return;
  }
  // With next_ at 5, sequence 8 adds 3 gaps and moves next_ to 9; a late 6 then counts as
  // misordered, not received.
  if (seq > next_[w]) Bump(r.gaps, seq - next_[w]);
  next_[w] = seq + 1;
  const bool first = r.received.load(std::memory_order_relaxed) == 0;
  Bump(r.received);
  if (c_->latency) {
    std::uint64_t sent_at = 0;
    const std::int64_t now = NowNs();
    if (GetDigits(p + 15, 19, &sent_at)) r.latency.Add(now - static_cast<std::int64_t>(sent_at));
    r.t_last.store(now, std::memory_order_relaxed);
    if (first) r.t_first.store(now, std::memory_order_relaxed);
    // Stored as a count, so sequence 0 gives 1; it must change before the wake, or the woken
    // thread would find the old value.
    r.acked.store(static_cast<std::uint32_t>(seq + 1), std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&r.acked), FUTEX_WAKE, 1, nullptr, nullptr,
            0);
  } else if (first) {
    r.t_first.store(NowNs(), std::memory_order_relaxed);
  }
}

void Counter::OnBlock(const char* p, std::size_t n, bool stream) {
  Bump(c_->reader.blocks);
  const char* end = p + n;
  if (carry_len_ > 0) {
    // Complete the string that the previous block cut.
    const auto* nul = static_cast<const char*>(std::memchr(p, '\0', n));
    std::size_t take = nul ? static_cast<std::size_t>(nul - p) : n;
    if (carry_len_ + take <= kMaxRecord) {
      std::memcpy(carry_.get() + carry_len_, p, take);
      carry_len_ += take;
    } else {
      // This value makes the length test above fail for every further piece, so the string stays
      // torn until its NUL arrives.
      carry_len_ = kMaxRecord + 1;  // too long to be a record: torn
    }
    if (!nul) return;
    if (carry_len_ <= kMaxRecord)
      OnString(carry_.get(), carry_len_);
    else
      Bump(c_->reader.torn);
    carry_len_ = 0;
    p = nul + 1;
  }
  while (p < end) {
    if (*p == '\0') {
      ++p;
      continue;
    }
    const auto* nul =
        static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (!nul) {
      auto left = static_cast<std::size_t>(end - p);
      if (stream && left <= kMaxRecord) {
        std::memcpy(carry_.get(), p, left);
        carry_len_ = left;
      } else {
        Bump(c_->reader.torn);
      }
      return;
    }
    OnString(p, static_cast<std::size_t>(nul - p));
    p = nul + 1;
  }
}

}  // namespace ravelin::bench
