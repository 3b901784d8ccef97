#include "tools/view_store.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "tools/common.h"
#include "tools/escape.h"

namespace ravelin::tools {
namespace {

void Signal(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

std::unique_ptr<StoreFeed> StoreFeed::Open(const std::string& path) {
  std::string why;
  std::unique_ptr<StoreReader> reader = StoreReader::Open(path, &why);
  if (!reader) return nullptr;
  std::unique_ptr<StoreFeed> feed(new StoreFeed());
  feed->reader_ = std::move(reader);
  return feed;
}

std::optional<CollectorMark> StoreFeed::LiveCollector() {
  std::optional<CollectorMark> mark = reader_->Collector();
  // A mark left by a collector that was killed names a pid that is gone
  // (or, much later, another process: the caller checks that the pid is
  // the channel's listener).
  if (!mark || (::kill(mark->pid, 0) != 0 && errno != EPERM)) return std::nullopt;
  return mark;
}

bool StoreFeed::Start(const std::vector<std::string>& channels,
                      const std::vector<std::size_t>& indexes, StoreQuery query,
                      std::shared_ptr<Inbox> inbox) {
  channels_ = channels;
  indexes_ = indexes;
  query_ = std::move(query);
  query_.filter.channels = channels;
  inbox_ = std::move(inbox);
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  finished_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_ || !finished_) {
    PrintError(std::string("cannot set up the viewer: ") + std::strerror(errno));
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void StoreFeed::Close() {
  if (!thread_.joinable()) return;
  Signal(stop_.get());
  thread_.join();
}

bool StoreFeed::Post(const StoredRow& row) {
  last_id_ = std::max(last_id_, row.id);
  const auto wall = WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(row.time_us)));
  // The steady clock of the receipt, for --time elapsed and delta: as long
  // before now as the wall clock says.
  const Received now = Received::Now();
  const Received received{
      wall, now.steady - std::chrono::duration_cast<SteadyClock::duration>(now.wall - wall)};
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    // A loss row of the whole store has no channel: it is told once, on
    // the first channel.
    if (row.channel && *row.channel != channels_[i]) continue;
    // A loss is told where it happened, in its own words (an overflow, the
    // collector's queue, an unclean stop, a full disk), also when no
    // record follows it.
    if (row.is_loss())
      inbox_->Post(indexes_[i], {}, true, received, EscapeText(row.text));
    else
      inbox_->Post(indexes_[i], row.text, false, received);
    if (!row.channel) break;
  }
  return true;
}

void StoreFeed::Run() {
  std::string why;
  const auto post = [this](const StoredRow& row) { return Post(row); };
  (void)reader_->Changed();  // its first call only says that it is the first
  const std::int64_t newest = reader_->LastId();
  // History: the last N with -n; else everything stored that the filter
  // keeps when a time range is asked for or nothing is followed (then it is
  // all there is to show); else none, the viewer starts from now.
  const bool everything =
      !query_.no_history && (query_.filter.since_us || query_.filter.until_us || !query_.follow);
  if (query_.last > 0 ? !reader_->ReadLast(query_.filter, query_.last, post, &why)
                      : everything && !reader_->Read(query_.filter, 0, 0, post, &why))
    PrintError("cannot read the capture store: " + why);
  last_id_ = std::max(last_id_, newest);
  if (!query_.follow) {
    Signal(finished_.get());
    return;
  }
  for (;;) {
    struct pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {reader_->wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      PrintError(std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (!reader_->Changed()) continue;
    if (!reader_->Read(query_.filter, last_id_, 0, post, &why)) {
      PrintError("cannot read the capture store: " + why);
      return;
    }
  }
}

}  // namespace ravelin::tools
