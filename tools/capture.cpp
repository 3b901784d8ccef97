// ravelin capture: the collector.  It holds channels as their listener and
// keeps what they carry in the capture store (store_writer.h).
//
// Threads: the library's notification thread of each listener (the C++17
// face's Listener) runs the callable, which only queues the drained block
// (capture_queue.h); one writer thread (capture_writer.h) stores what is
// queued; the main thread takes channels and waits in poll() on a signalfd
// for SIGINT, SIGTERM and SIGHUP (blocked in every thread) and, with --all,
// on the watch of the channel folder (channel_watch.h).  Every few seconds it also looks again
// at the channels it could not take (another listener held them) and, with
// --all, at the channel list.  A stop signal stops the listeners first
// (each delivers what its channel still holds), then lets the writer store
// everything queued and close the store cleanly.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ravelin/ravelin.hpp"
#include "tools/capture_queue.h"
#include "tools/capture_writer.h"
#include "tools/channel_watch.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/escape.h"
#include "tools/journal.h"
#include "tools/level.h"
#include "tools/store_path.h"
#include "tools/store_writer.h"
#include "tools/unique_fd.h"

namespace ravelin::tools {
namespace {

using namespace std::chrono_literals;

// A process runs at most this many listeners through the public API.
constexpr std::size_t kMaxChannels = RAVELIN_MAX_LISTENERS;
// Drained blocks wait here for the writer thread.  Enough for seconds of the
// fastest writers while the disk stalls; what does not fit becomes a loss
// row.
constexpr std::size_t kQueueBytes = std::size_t{256} << 20;
// What waits for journald at most, with --journal.
constexpr std::size_t kJournalQueueBytes = std::size_t{64} << 20;
// How often the channels are looked at again.
constexpr int kLookAgainMs = 2000;

// The channels of one collector and their listeners.
class Channels {
 public:
  explicit Channels(std::shared_ptr<CaptureQueue> queue) : queue_(std::move(queue)) {}

  // Takes `name` as its listener unless it is held already; says on
  // standard error why a channel cannot be taken, once per reason.
  void Take(const std::string& name) {
    auto it = index_.find(name);
    std::size_t slot;
    if (it != index_.end()) {
      slot = it->second;
      if (listeners_[slot]) return;
    } else {
      if (listeners_.size() >= kMaxChannels) {
        if (!full_told_)
          PrintError("cannot capture channel '" + EscapeText(name) +
                     "': a collector holds at most " + std::to_string(kMaxChannels) +
                     " channels (and the same for any others)");
        full_told_ = true;
        return;
      }
      slot = listeners_.size();
      index_.emplace(name, slot);
      listeners_.emplace_back();
      told_.emplace_back();
      QueueEntry named;
      named.type = QueueEntry::Type::kName;
      named.channel = static_cast<std::uint32_t>(slot);
      named.bytes = name;
      queue_->PushControl(std::move(named));
    }
    // The callable holds the queue: a notification thread that outlasts the
    // close finds it whole.
    auto post = [queue = queue_,
                 channel = static_cast<std::uint32_t>(slot)](std::string_view block) {
      queue->Push(channel, block.data(), block.size(), ravelin::delivery_follows_loss(),
                  RealtimeMicros());
    };
    std::error_code ec;
    ravelin::Listener listener(name, std::move(post), ravelin::Delivery::raw, ec);
    if (ec) {
      const std::string why = ec == ravelin::errc::fail ? WhyUnopenable(name) : ec.message();
      if (told_[slot] != why)
        PrintError("cannot capture channel '" + EscapeText(name) + "': " + why +
                   "; capture takes it once it can");
      told_[slot] = why;
      return;
    }
    QueueEntry held;
    held.type = QueueEntry::Type::kHeld;
    held.channel = static_cast<std::uint32_t>(slot);
    queue_->PushControl(std::move(held));
    // Only the process's first listener drains at once what its channel
    // already holds; an empty record wakes each one.
    ravelin::Channel wake(name, ec);
    if (!ec) (void)wake.write(nullptr, 0);
    listeners_[slot] = std::move(listener);
    told_[slot].clear();
    PrintError("capturing channel '" + EscapeText(name) + "'");
  }

  // Tries again the channels named but not held.
  void Retry() {
    for (const auto& [name, slot] : index_)
      if (!listeners_[slot]) Take(name);
  }

  // Takes every live channel of the user that has no listener, and says so
  // for those that have one.
  void TakeAll() {
    std::vector<ChannelInfo> all;
    if (!ListAll(&all)) {
      const std::string why = FolderProblem();
      if (why != folder_told_) PrintError("cannot list the channels: " + why);
      folder_told_ = why;
      return;
    }
    folder_told_.clear();
    for (const ChannelInfo& c : all) {
      if (c.stale || c.damaged) continue;
      auto it = index_.find(c.name);
      if (it != index_.end() && listeners_[it->second]) continue;
      Take(c.name);
    }
  }

  // Stops every listener; each delivers what its channel still holds
  // before it returns, so a record written just before the stop is queued.
  void StopAll() {
    for (ravelin::Listener& l : listeners_) l.close();
  }

 private:
  std::shared_ptr<CaptureQueue> queue_;
  std::map<std::string, std::size_t> index_;
  std::vector<ravelin::Listener> listeners_;  // closed: not held
  std::vector<std::string> told_;             // the last refusal said, per slot
  std::string folder_told_;
  bool full_told_ = false;
};

}  // namespace

int RunCapture(const CaptureOptions& o) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Blocked before any thread starts, so that every thread leaves them to
  // the signalfd, and before the store is opened, so that a stop that comes
  // meanwhile is a clean one.
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    PrintError("cannot block signals");
    return kExitSoftware;
  }
  UniqueFd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signal_fd.get() < 0) {
    PrintError(std::string("cannot set up the collector: ") + std::strerror(errno));
    return kExitSoftware;
  }

  std::string path = o.store;
  std::string why;
  if (path.empty()) {
    path = DefaultStorePath(&why);
    if (path.empty()) return UsageError(why, HelpHint("capture"));
    if (!MakeDefaultStoreFolder(path, &why)) {
      PrintError("cannot make the store's folder: " + why);
      return kExitCantCreate;
    }
  }
  // The journal never holds the store up: what it cannot take is lost
  // there and counted.  Its queue holds a burst of some 250,000 records
  // of 100 bytes (an entry takes about 250), two seconds of what journald
  // writes.
  JournalSink journal("collector", LogQueue::WhenFull::kDrop, kJournalQueueBytes);
  if (o.journal) {
    const std::optional<Severity> most = ParseSeverityName(o.journal_max_priority);
    if (!most)
      return UsageError(
          "--journal-max-priority takes a level, not '" + EscapeText(o.journal_max_priority) + "'",
          "use one of emerg, alert, crit, err, warning, notice, info, debug or 0 to 7");
    if (std::string refused = journal.Connect(*most); !refused.empty()) {
      PrintError(refused);
      return kExitUnavailable;
    }
  }
  StoreLimits limits;
  limits.max_bytes = o.max_size;
  limits.max_age = o.max_age;
  bool in_use = false;
  std::unique_ptr<StoreWriter> store = StoreWriter::Open(path, limits, &why, &in_use);
  if (!store) {
    PrintError(why);
    return in_use ? kExitUnavailable : kExitCantCreate;
  }
  if (std::optional<pid_t> before = store->unclean_predecessor())
    PrintError(
        "the previous collector on this store (pid " + std::to_string(*before) +
        ") did not stop cleanly: what it had not stored yet is lost, and a loss row says so");

  auto queue = std::make_shared<CaptureQueue>(kQueueBytes, kMaxChannels);
  CaptureWriter writer(queue.get(), store.get(), o.journal ? &journal : nullptr);
  bool closed_cleanly = false;
  std::thread writer_thread([&] { closed_cleanly = writer.Run(); });

  PrintError("storing into '" + EscapeText(path) + "'");
  Channels channels(queue);
  std::unique_ptr<ChannelWatch> watch;
  if (o.all) watch = std::make_unique<ChannelWatch>();
  for (const std::string& name : o.channels) channels.Take(name);
  if (o.all) channels.TakeAll();

  int status = kExitOk;
  for (;;) {
    struct pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, kLookAgainMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      PrintError(std::string("poll failed: ") + std::strerror(errno));
      status = kExitSoftware;
      break;
    }
    if (fds[0].revents != 0) break;  // SIGINT, SIGTERM or SIGHUP: a clean stop
    if (n == 0 || (fds[1].revents != 0 && watch->Drain())) {
      channels.Retry();
      if (o.all) channels.TakeAll();
    }
  }

  // Nothing is queued after the listeners' stop, and the writer stores what
  // is.
  channels.StopAll();
  queue->Close();
  writer_thread.join();
  const CaptureTotals& t = writer.totals();
  std::string summary = "stopped: " + std::to_string(t.records) + " records stored";
  if (t.lost_records > 0) summary += ", " + std::to_string(t.lost_records) + " lost";
  if (t.removed_early > 0)
    summary +=
        ", " + std::to_string(t.removed_early) + " old ones removed early for room on the disk";
  if (t.overflows > 0) summary += ", " + std::to_string(t.overflows) + " channel overflows";
  PrintError(summary);
  // A journal that does not take the rest within two seconds loses it.
  journal.Close(std::chrono::seconds(2));
  if (std::string lost = journal.LossSummary(); !lost.empty()) PrintError(lost);
  if (!closed_cleanly && status == kExitOk) status = kExitCantCreate;
  return status;
}

}  // namespace ravelin::tools
