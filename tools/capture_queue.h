// The hand-over from the collector's listeners to its store writer.
//
// A listener's callback runs on the library's notification thread, and a
// writer whose record would overflow the channel waits for that thread to
// drain.  So the callback only copies the drained block into this queue and
// returns: it never waits for the store, the disk or the writer thread
// beyond the moment the queue's lock is held to append.  The queue is
// bounded in bytes; a block that does not fit is dropped and counted for
// its channel, and the count comes out of Take as a kDropped entry just
// before that channel's next block (or at the end of the batch), where the
// loss happened.  Entries the collector itself puts in (a channel's name,
// a channel taken) are never dropped.
#ifndef RAVELIN_TOOLS_CAPTURE_QUEUE_H
#define RAVELIN_TOOLS_CAPTURE_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ravelin::tools {

struct QueueEntry {
  enum class Type {
    kBlock,    // a drained block of `channel`
    kDropped,  // blocks of `channel` that did not fit
    kName,     // `channel` is the channel named `bytes`: before any other entry of it
    kHeld,     // the collector has become the listener of `channel`
  };
  Type type = Type::kBlock;
  std::uint32_t channel = 0;
  std::int64_t time_us = 0;  // received (kBlock); the first drop (kDropped)
  bool lost = false;         // kBlock: the drain followed a loss in the channel
  std::string bytes;         // kBlock; the name (kName)
  std::uint64_t blocks = 0, records = 0, byte_count = 0;  // kDropped
};

class CaptureQueue {
 public:
  CaptureQueue(std::size_t max_bytes, std::size_t channels);

  // From a notification thread: queues a copy of the block, or counts it
  // dropped.
  void Push(std::uint32_t channel, const char* data, std::size_t length, bool lost,
            std::int64_t time_us);
  // From the collector: an entry that is never dropped.
  void PushControl(QueueEntry entry);

  // Waits until there is something, until `first_wait` passes, or until
  // Close; then goes on collecting until `gather_until` (at once when that
  // has passed) or until `enough_bytes` are queued, and moves everything
  // queued into *out (appended).  False once the queue is closed and empty.
  bool Take(std::vector<QueueEntry>* out, std::chrono::milliseconds first_wait,
            std::chrono::steady_clock::time_point gather_until, std::size_t enough_bytes);

  // No more pushes are expected: Take returns what is left, then false.
  void Close();

  // Dropped blocks in all, since the start.
  std::uint64_t dropped_blocks();

 private:
  void FlushDrops(std::vector<QueueEntry>* out);

  const std::size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueueEntry> items_;
  std::size_t bytes_ = 0;
  std::vector<QueueEntry> drops_;  // per channel, not yet placed; blocks == 0: none
  std::uint64_t dropped_total_ = 0;
  std::size_t wake_at_bytes_ = SIZE_MAX;  // Take gathers until this many bytes
  bool closed_ = false;
};

}  // namespace ravelin::tools

#endif
