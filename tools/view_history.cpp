/*
 * Splits held blocks into NUL-separated messages and keeps the newest few per channel in a bounded
 * queue. Add filters and trims as blocks come in, while loss marks build up beside the queue. Take
 * then moves the queue out and puts those marks on its first message.
 */
#include "tools/view_history.h"

#include <cstring>
#include <string>
#include <utility>

namespace ravelin::tools {

HeldHistory::HeldHistory(std::size_t channels, std::size_t keep, bool whole)
    : keep_(keep), whole_(whole), kept_(channels) {}

void HeldHistory::Add(const Arrival& held, const std::function<bool(std::string_view)>& wanted) {
  if (held.channel >= kept_.size()) return;
  Kept& k = kept_[held.channel];
  // Kept per channel, not per message, so a loss outlives the eviction of the messages that
  // followed it.
  k.lost = k.lost || held.follows_loss;
  k.dropped += held.dropped_before;
  auto keep = [&](std::string_view message) {
    Arrival a;
    a.channel = held.channel;
    a.bytes.assign(message);
    a.received = held.received;
    a.part = Arrival::Part::kHeld;
    k.messages.push_back(std::move(a));
    // Trimming after the push also covers a keep_ of 0: the message goes straight out again.
    if (k.messages.size() > keep_) k.messages.pop_front();
  };
  if (whole_) {
    keep(held.bytes);
    return;
  }
  const char* p = held.bytes.data();
  const char* const end = p + held.bytes.size();
  while (p < end) {
    const char* nul =
        static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    const char* stop = nul != nullptr ? nul : end;
    const std::string_view message(p, static_cast<std::size_t>(stop - p));
    if (!message.empty() && wanted(message)) keep(message);
    // "ab\0\0c" gives "ab", an empty piece that is skipped, then "c", which ends without a NUL.
    p = stop + (nul != nullptr ? 1 : 0);
  }
}

std::vector<Arrival> HeldHistory::Take(std::size_t channel) {
  if (channel >= kept_.size()) return {};
  Kept k = std::exchange(kept_[channel], Kept{});
  std::vector<Arrival> out(std::make_move_iterator(k.messages.begin()),
                           std::make_move_iterator(k.messages.end()));
  if (!out.empty()) {
    out.front().follows_loss = k.lost;
    out.front().dropped_before = k.dropped;
  }
  return out;
}

}  // namespace ravelin::tools
