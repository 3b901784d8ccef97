/*
 * Passes drained blocks from the notification threads to one consumer through a deque guarded by a
 * single mutex. Push appends a block or adds it to its channel's running drop entry, PushControl
 * appends regardless of the byte limit, and Take empties both the deque and the drop entries in
 * one locked step. Take also publishes the byte level at which Push should wake it while it
 * gathers.
 */
#include "tools/capture_queue.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace ravelin::tools {
namespace {

// The strings a split-mode listener would deliver: the runs of bytes
// between NULs.
std::uint64_t CountRecords(const char* p, std::size_t n) {
  // Empty runs don't count, and a last run without a NUL does: "a\0\0bc" gives 2.
  std::uint64_t count = 0;
  const char* end = p + n;
  while (p < end) {
    const char* nul =
        static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    const char* stop = nul != nullptr ? nul : end;
    if (stop > p) ++count;
    p = stop + 1;
  }
  return count;
}

}  // namespace

CaptureQueue::CaptureQueue(std::size_t max_bytes, std::size_t channels)
    : max_bytes_(max_bytes), drops_(channels) {}

void CaptureQueue::Push(std::uint32_t channel, const char* data, std::size_t length, bool lost,
                        std::int64_t time_us) {
  if (length == 0 || channel >= drops_.size()) return;
  QueueEntry e;
  e.type = QueueEntry::Type::kBlock;
  e.channel = channel;
  e.time_us = time_us;
  e.lost = lost;
  bool stored = false;
  try {
    e.bytes.assign(data, length);  // outside the lock: the copy is the cost
    stored = true;
  } catch (...) {
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Only block payloads count in bytes_; control entries add nothing. With a limit of 100 and 90
    // queued, 10 more bytes fit and 11 are dropped.
    if (stored && bytes_ + length <= max_bytes_) {
      try {
        const bool was_empty = items_.empty();
        const std::size_t before = bytes_;
        QueueEntry& d = drops_[channel];
        if (d.blocks > 0) {
          items_.push_back(std::move(d));
          d = QueueEntry();
        }
        items_.push_back(std::move(e));
        bytes_ += length;
        // Wakes Take only for the first entry or on crossing its gather level: at level 100, going
        // from 90 to 110 notifies, from 110 to 130 does not.
        wake = was_empty || (before < wake_at_bytes_ && bytes_ >= wake_at_bytes_);
      } catch (...) {
        stored = false;
      }
    } else {
      stored = false;
    }
    if (!stored) {
      QueueEntry& d = drops_[channel];
      if (d.blocks == 0) {
        d.type = QueueEntry::Type::kDropped;
        d.channel = channel;
        d.time_us = time_us;
      }
      ++d.blocks;
      d.records += CountRecords(data, length);
      d.byte_count += length;
      ++dropped_total_;
    }
  }
  if (wake) cv_.notify_one();
}

void CaptureQueue::PushControl(QueueEntry entry) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    items_.push_back(std::move(entry));
  }
  cv_.notify_one();
}

void CaptureQueue::FlushDrops(std::vector<QueueEntry>* out) {
  for (QueueEntry& d : drops_)
    if (d.blocks > 0) {
      out->push_back(std::move(d));
      d = QueueEntry();
    }
}

bool CaptureQueue::Take(std::vector<QueueEntry>* out, std::chrono::milliseconds first_wait,
                        std::chrono::steady_clock::time_point gather_until,
                        std::size_t enough_bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  auto pending = [&] {
    if (!items_.empty()) return true;
    for (const QueueEntry& d : drops_)
      if (d.blocks > 0) return true;
    return false;
  };
  // A timeout returns true with *out untouched, so an empty batch doesn't mean closed.
  if (!cv_.wait_for(lock, first_wait, [&] { return closed_ || pending(); })) return true;
  if (closed_ && !pending()) return false;
  // Larger transactions for the store: what arrives until `gather_until`
  // goes with this batch.
  wake_at_bytes_ = enough_bytes;
  // Waiting releases the lock, so pushes go on; other wake-ups just loop until the deadline.
  while (!closed_ && bytes_ < enough_bytes) {
    if (cv_.wait_until(lock, gather_until) == std::cv_status::timeout) break;
  }
  wake_at_bytes_ = SIZE_MAX;
  for (QueueEntry& e : items_) out->push_back(std::move(e));
  items_.clear();
  bytes_ = 0;
  // Losses with no later block of their channel go last, in channel order.
  FlushDrops(out);
  return true;
}

void CaptureQueue::Close() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::uint64_t CaptureQueue::dropped_blocks() {
  std::lock_guard<std::mutex> guard(mu_);
  return dropped_total_;
}

}  // namespace ravelin::tools
