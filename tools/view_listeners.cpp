#include "tools/view_listeners.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "tools/common.h"

namespace ravelin::tools {

std::vector<std::string> LiveListeners::Open(const std::vector<std::string>& channels,
                                             const std::shared_ptr<Inbox>& inbox) {
  std::vector<std::string> failed(channels.size());
  inbox_ = inbox;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string& name = channels[i];
    // What the channel holds now comes first in the first drain: the ring
    // keeps whole records in order, and what is written from now on goes
    // behind them.
    ChannelInfo info;
    auto h = std::make_shared<History>();
    h->name = name;
    h->index = i;
    const long held = FindChannel(name, &info) && !info.stale ? info.bytes_held : 0;
    h->remaining = held;
    // The callable holds the inbox and the history: a thread that outlasts
    // the close finds them whole.
    auto post = [inbox, i, h](std::string_view block) {
      const bool lost = ravelin::delivery_follows_loss();
      // The first drain ends the history, however much of it is left: a
      // drain takes everything the channel holds.
      const long left = h->remaining.exchange(0);
      if (left <= 0) {
        inbox->Post(i, block, lost);
        return;
      }
      const std::size_t cut = std::min(block.size(), static_cast<std::size_t>(left));
      inbox->Post(i, block.substr(0, cut), lost, Received::Now(), {}, Arrival::Part::kHeld);
      inbox->PostHeldEnd(i);
      inbox->Post(i, block.substr(cut), false);
    };
    std::error_code ec;
    ravelin::Listener listener(name, std::move(post), ravelin::Delivery::raw, ec);
    if (ec) {
      failed[i] = ec == ravelin::errc::fail ? WhyUnopenable(name) : ec.message();
      continue;
    }
    if (held <= 0) inbox->PostHeldEnd(i);  // nothing held: an empty history
    histories_.push_back(std::move(h));
    // Only the process's first listener drains at once what its channel
    // already holds; an empty record wakes each one, so that every channel
    // shows its held messages now, through its own thread and in order.
    ravelin::Channel wake(name, ec);
    if (!ec) (void)wake.write(nullptr, 0);
    listeners_.push_back(std::move(listener));
  }
  return failed;
}

bool LiveListeners::HistoryPending() const {
  for (const auto& h : histories_)
    if (h->remaining.load() > 0) return true;
  return false;
}

void LiveListeners::EndVanishedHistory() {
  for (const auto& h : histories_) {
    if (h->remaining.load() <= 0) continue;
    ChannelInfo info;
    const bool empty = !FindChannel(h->name, &info) || info.bytes_held == 0;
    if (empty && h->seen_empty && h->remaining.exchange(0) > 0) inbox_->PostHeldEnd(h->index);
    h->seen_empty = empty;
  }
}

void LiveListeners::Close() {
  // Each close delivers what its channel still holds, on this thread.
  for (ravelin::Listener& listener : listeners_) listener.close();
  listeners_.clear();
}

}  // namespace ravelin::tools
