// The history of the channels the viewer listens to itself, for -n N: what
// each channel held when the viewer attached (view_listeners.h posts it as
// held arrivals), of which only the last N messages that the filters keep
// are shown, oldest first.
//
// A channel's history is kept until its end arrives, then taken whole.
// The histories of several channels are kept apart: the records a ring
// holds carry no common clock to merge them by, so each channel shows its
// own last N.  No input or output; for the printing thread.
#ifndef RAVELIN_TOOLS_VIEW_HISTORY_H
#define RAVELIN_TOOLS_VIEW_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "tools/view_inbox.h"

namespace ravelin::tools {

class HeldHistory {
 public:
  // Keeps at most `keep` messages per channel of `channels`; with `whole`
  // (--raw) a block is one message and no filter applies.
  HeldHistory(std::size_t channels, std::size_t keep, bool whole);

  // Adds the messages of `held` that `wanted` keeps, forgetting the oldest
  // beyond `keep`.
  void Add(const Arrival& held, const std::function<bool(std::string_view)>& wanted);

  // The kept messages of `channel`, one arrival each, oldest first, and
  // forgets them.  The first carries the losses the history had before it:
  // a channel that overflowed, blocks the inbox dropped.
  std::vector<Arrival> Take(std::size_t channel);

 private:
  struct Kept {
    std::deque<Arrival> messages;
    bool lost = false;          // the history follows a loss of the channel
    std::uint64_t dropped = 0;  // blocks of it the inbox dropped
  };
  std::size_t keep_;
  bool whole_;
  std::vector<Kept> kept_;
};

}  // namespace ravelin::tools

#endif
