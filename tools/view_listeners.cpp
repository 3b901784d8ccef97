#include "tools/view_listeners.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "tools/common.h"

namespace ravelin::tools {

std::vector<std::string> LiveListeners::Open(const std::vector<std::string>& channels,
                                             const std::shared_ptr<Inbox>& inbox) {
  std::vector<std::string> failed(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string& name = channels[i];
    // The callable holds the inbox: a thread that outlasts the close finds
    // it whole.
    auto post = [inbox, i](std::string_view block) {
      inbox->Post(i, block, ravelin::delivery_follows_loss());
    };
    std::error_code ec;
    ravelin::Listener listener(name, std::move(post), ravelin::Delivery::raw, ec);
    if (ec) {
      failed[i] = ec == ravelin::errc::fail ? WhyUnopenable(name) : ec.message();
      continue;
    }
    // Only the process's first listener drains at once what its channel
    // already holds; an empty record wakes each one, so that every channel
    // shows its held messages now, through its own thread and in order.
    ravelin::Channel wake(name, ec);
    if (!ec) (void)wake.write(nullptr, 0);
    listeners_.push_back(std::move(listener));
  }
  return failed;
}

void LiveListeners::Close() {
  // Each close delivers what its channel still holds, on this thread.
  for (ravelin::Listener& listener : listeners_) listener.close();
  listeners_.clear();
}

}  // namespace ravelin::tools
