// The viewer's live source of blocks: one listener per channel, through the
// public C API's listener with a context (ravelin.hpp's Listener), each
// posting every block it drains to the inbox (view_inbox.h) with whether
// bytes were lost before it.
//
// Each listener is the channel's one listener: for a channel that has
// another (in any process) or cannot be opened, Open says why, and the
// others go on.  A channel that a listener of this process opened after
// the first shows what it already holds at once too: an empty record wakes
// each listener as it starts.
//
// What a channel holds when its listener starts is its history: the bytes
// it held just before the start (their count read from the channel's
// header) come first in the listener's first drain, posted as held
// (Arrival::Part::kHeld), and the end of the history after them, once per
// channel (Inbox::PostHeldEnd).  A channel whose held bytes someone else
// removed meanwhile (ravelin clear) may deliver no first drain at all:
// EndVanishedHistory ends the history of a channel found empty twice.
//
// Close stops the listeners one by one.  Each stops its notification thread
// and then posts, on the closing thread, what its channel still held, so a
// record written just before the stop reaches the inbox; after Close no
// block is posted, but by a listener whose thread was still inside a Post a
// second after its stop, which the inbox's shared ownership covers.
#ifndef RAVELIN_TOOLS_VIEW_LISTENERS_H
#define RAVELIN_TOOLS_VIEW_LISTENERS_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ravelin/ravelin.hpp"
#include "tools/view_inbox.h"

namespace ravelin::tools {

class LiveListeners {
 public:
  // The most channels one viewer listens to: a process runs at most this
  // many listeners through the C API.
  static constexpr std::size_t kMaxChannels = RAVELIN_MAX_LISTENERS;

  LiveListeners() = default;
  LiveListeners(const LiveListeners&) = delete;
  LiveListeners& operator=(const LiveListeners&) = delete;
  ~LiveListeners() { Close(); }

  // Starts a listener on each of `channels`, whose blocks `inbox` receives
  // as channel i.  By index: empty for each that started, else why it
  // could not ("channel ... already has a listener: pid N (capture)").
  std::vector<std::string> Open(const std::vector<std::string>& channels,
                                const std::shared_ptr<Inbox>& inbox);

  bool empty() const { return listeners_.empty(); }

  // Whether some channel's history is not posted whole yet.
  bool HistoryPending() const;

  // Ends the history of each channel still waiting for its first drain
  // that held nothing at this call and the one before (about half a second
  // apart, so that a drain that emptied it has long delivered).
  void EndVanishedHistory();

  void Close();

 private:
  // A channel's history: the bytes still to come of what it held, or 0
  // once its end is posted.  The listener's thread and EndVanishedHistory
  // end it, whichever takes the count first.
  struct History {
    std::string name;
    std::size_t index = 0;
    std::atomic<long> remaining{0};
    bool seen_empty = false;
  };

  std::vector<ravelin::Listener> listeners_;
  std::vector<std::shared_ptr<History>> histories_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace ravelin::tools

#endif
