// The viewer's second source of blocks: the capture store, for the channels
// that the collector (ravelin capture) holds as their listener.
//
// A channel has one listener, so while the collector holds it a viewer
// cannot listen; it reads what the collector stores instead, as any number
// of viewers may at once.  StoreFeed runs a thread of its own that reads
// the store (store_reader.h) and posts each record to the inbox
// (view_inbox.h) as a block of its channel, with the time the collector
// received it; a loss row marks the channel's next record as following a
// loss.  It first posts the last `last` records (history), then, when
// following, each record the collector commits after them.
//
// Thread safety: Start and Close from the thread that made the feed; the
// reader is the feed thread's once started.  finished_fd() turns readable
// once a feed that does not follow has posted its history.
#ifndef RAVELIN_TOOLS_VIEW_STORE_H
#define RAVELIN_TOOLS_VIEW_STORE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/store_reader.h"
#include "tools/unique_fd.h"
#include "tools/view_inbox.h"

namespace ravelin::tools {

// What the viewer asks of the store.
struct StoreQuery {
  std::size_t last = 0;     // records of history before the live ones
  bool no_history = false;  // -n 0: none at all
  bool follow = true;
  StoreFilter filter;  // channels are set by Start
};

class StoreFeed {
 public:
  // The feed of the store at `path`; null when there is no store there or
  // it cannot be read (a viewer then has no collector to read from).
  static std::unique_ptr<StoreFeed> Open(const std::string& path);
  StoreFeed(const StoreFeed&) = delete;
  StoreFeed& operator=(const StoreFeed&) = delete;
  ~StoreFeed() { Close(); }

  // The collector that writes the store, when one is alive.
  std::optional<CollectorMark> LiveCollector();

  // Starts the thread for `channels`, posted as inbox channel indexes[i].
  // False, with the reason printed, when it cannot start.
  bool Start(const std::vector<std::string>& channels, const std::vector<std::size_t>& indexes,
             StoreQuery query, std::shared_ptr<Inbox> inbox);

  // Readable once the history is posted and the feed does not follow; -1
  // before Start.
  int finished_fd() const { return finished_.get(); }

  // Stops the thread; nothing is posted after it returns.
  void Close();

 private:
  StoreFeed() = default;
  void Run();
  bool Post(const StoredRow& row);

  std::unique_ptr<StoreReader> reader_;
  std::vector<std::string> channels_;
  std::vector<std::size_t> indexes_;
  StoreQuery query_;
  std::shared_ptr<Inbox> inbox_;
  UniqueFd stop_, finished_;
  std::thread thread_;
  std::int64_t last_id_ = 0;
};

}  // namespace ravelin::tools

#endif
