#include "tools/ui/store_source.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "ravelin/ravelin.h"
#include "tools/common.h"
#include "tools/store_path.h"

namespace ravelin::tools::ui {
namespace {

bool Running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::unique_ptr<StoreSource> StoreSource::Open(const std::vector<std::string>& channels,
                                               std::string* why) {
  const std::string path = DefaultStorePath(why);
  if (path.empty()) return nullptr;
  std::unique_ptr<StoreReader> reader = StoreReader::Open(path, why);
  if (!reader) return nullptr;
  const std::optional<CollectorMark> mark = reader->Collector();
  if (!mark || !Running(mark->pid)) {
    *why = "no collector";
    return nullptr;
  }
  // A mark a killed collector left may name a pid in use by another
  // process by now: each channel must have a live listener as well.
  for (const std::string& c : channels) {
    ChannelInfo info;
    if (std::find(mark->held.begin(), mark->held.end(), c) == mark->held.end() ||
        !FindChannel(c, &info) || !info.listener_alive) {
      *why = "the collector does not hold every channel";
      return nullptr;
    }
  }
  std::unique_ptr<StoreSource> s(new StoreSource());
  s->reader_ = std::move(reader);
  s->channels_ = channels;
  s->filter_.channels = channels;
  s->pid_ = mark->pid;
  return s;
}

std::uint32_t StoreSource::ChannelOf(const StoredRow& row) const {
  if (!row.channel) return 0;  // a loss of the whole store: shown on the first
  const auto at = std::find(channels_.begin(), channels_.end(), *row.channel);
  return at == channels_.end() ? 0 : static_cast<std::uint32_t>(at - channels_.begin());
}

Record StoreSource::ToRecord(const StoredRow& row, std::uint32_t channel) {
  const WallClock::time_point received{std::chrono::microseconds(row.time_us)};
  if (row.is_loss()) {
    Record r = MakeMarker(channel, RecordKind::kOverflow, 0, received);
    // The store's own sentence says what was lost, and why.
    if (!row.text.empty()) r.text = row.text;
    return r;
  }
  Record r = MakeTextRecord(channel, row.text, received);
  if (row.comm) r.command = *row.comm;
  return r;
}

bool StoreSource::Give(const StoredRow& row, const RecordFn& fn) {
  last_id_ = std::max(last_id_, row.id);
  if (first_id_ == 0 || row.id < first_id_) first_id_ = row.id;
  if (!row.is_loss()) ++taken_;
  fn(ToRecord(row, ChannelOf(row)));
  return true;
}

bool StoreSource::LoadLast(std::size_t count, const RecordFn& fn, std::string* why) {
  // Rows committed while the last ones load are followed later, not lost:
  // following starts after the newest row given.
  std::vector<StoredRow> rows;
  if (!reader_->ReadLast(
          filter_, count, [&](const StoredRow& r) { return rows.push_back(r), true; }, why))
    return false;
  if (rows.empty()) last_id_ = 0;
  for (const StoredRow& r : rows) Give(r, fn);
  return true;
}

bool StoreSource::ReadBefore(std::size_t count, const RecordFn& fn, std::string* why) {
  if (at_start_ || first_id_ <= 1 || count == 0) return true;
  // The reader reads forward from an id: a window of ids before the oldest
  // row given, widened until it holds `count` rows of the channels or
  // reaches the store's start (the ids count every channel's rows).
  std::vector<StoredRow> rows;
  for (std::int64_t span = static_cast<std::int64_t>(count) * 4;; span *= 8) {
    rows.clear();
    const std::int64_t after = std::max<std::int64_t>(0, first_id_ - 1 - span);
    const bool ok = reader_->Read(
        filter_, after, 0,
        [&](const StoredRow& r) {
          if (r.id >= first_id_) return false;
          rows.push_back(r);
          return true;
        },
        why);
    if (!ok) return false;
    if (rows.size() >= count || after == 0) {
      if (after == 0 && rows.size() <= count) at_start_ = true;
      break;
    }
  }
  const std::size_t skip = rows.size() > count ? rows.size() - count : 0;
  for (std::size_t i = skip; i < rows.size(); ++i) Give(rows[i], fn);
  return true;
}

bool StoreSource::Follow(std::size_t limit, const RecordFn& fn, std::string* why) {
  std::vector<StoredRow> rows;
  if (!reader_->Read(
          filter_, last_id_, limit, [&](const StoredRow& r) { return rows.push_back(r), true; },
          why))
    return false;
  for (const StoredRow& r : rows) Give(r, fn);
  return rows.size() == limit;
}

pid_t StoreSource::CollectorPid() {
  if (pid_ != 0 && !Running(pid_)) pid_ = 0;
  return pid_;
}

std::string StoreSource::Describe() {
  const pid_t pid = CollectorPid();
  const std::string store = "store: " + std::to_string(taken_) + " records";
  return pid != 0 ? "collector pid " + std::to_string(pid) + ", " + store
                  : "no collector, " + store;
}

}  // namespace ravelin::tools::ui
