// The ui's records as they arrive: one listener per channel (the C API's,
// with a context), whose callbacks run on the listeners' notification
// threads and only copy each drained block into a queue and wake the main
// thread through an eventfd.  The main thread takes the queue whole and
// does all the splitting and parsing.
//
// The queue is bounded in bytes: a flood the main thread cannot keep up
// with is dropped block by block, counted per channel, and reported with
// the next block of that channel (or by Take's trailing counts), so that the
// list shows where records went missing.  The queue lives as long as any
// listener may still call into it: the listeners' release functions hold it.
#ifndef RAVELIN_TOOLS_UI_LIVE_SOURCE_H
#define RAVELIN_TOOLS_UI_LIVE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/format.h"

struct ravelin_listener;

namespace ravelin::tools::ui {

struct Delivery {
  std::uint32_t channel = 0;  // index into the channels given to Open
  std::string bytes;          // one drained block, NUL bytes included
  bool lost = false;          // the drain found bytes lost before it (DeliveryFollowsLoss)
  std::uint64_t dropped = 0;  // blocks of this channel the queue dropped just before
  WallClock::time_point received;
};

class LiveSource {
 public:
  explicit LiveSource(std::size_t max_queued_bytes = 16u << 20);
  ~LiveSource();
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;

  // Starts a listener on each channel; `wake_fd` (an eventfd) is written
  // whenever the queue turns non-empty.  For each channel that cannot be
  // listened on, (*failures)[i] says why, in the library's words (another
  // listener holds it: which process); empty for the others.  Returns how
  // many listen.
  std::size_t Open(const std::vector<std::string>& channels, int wake_fd,
                   std::vector<std::string>* failures);
  // Stops every listener; nothing is queued after it.
  void Close();

  // Moves every queued delivery to the end of *out; (*trailing)[c] gets the
  // blocks of channel c dropped after its last delivery (and forgets them).
  void Take(std::deque<Delivery>* out, std::vector<std::uint64_t>* trailing);

  // The queue and what each listener's callback is given (live_source.cpp).
  struct Queue;
  struct Context;

 private:
  std::shared_ptr<Queue> queue_;
  std::vector<ravelin_listener*> listeners_;
};

}  // namespace ravelin::tools::ui

#endif
