#include "tools/capture_writer.h"

#include <pthread.h>

#include <cstring>

#include "tools/common.h"
#include "tools/escape.h"
#include "tools/format.h"

namespace ravelin::tools {
namespace {

using namespace std::chrono_literals;

// A batch is taken at most once in this time, or when this many bytes are
// queued: while records flow, transactions are large and rows are in the
// store a few milliseconds after they arrived; a record after a quiet spell
// is stored at once, so that a viewer following the store shows it as
// soon as a viewer that listens would.
constexpr auto kGather = 10ms;
constexpr std::size_t kEnoughBytes = 4u << 20;
// A transaction holds at most this much, so that a backlog is stored in
// steps that each leave the write-ahead log small.
constexpr std::size_t kMaxRows = 32768;
constexpr std::uint64_t kMaxRowBytes = 4u << 20;

// The loss row of a drain that found the channel had lost bytes, in the
// viewer's words.
constexpr char kOverflowText[] = "--- lost: the channel overflowed ---";

}  // namespace

CaptureWriter::CaptureWriter(CaptureQueue* queue, StoreWriter* store, JournalSink* journal)
    : queue_(queue), store_(store), journal_(journal) {}

std::optional<std::int64_t> CaptureWriter::ChannelId(std::uint32_t index) {
  return index < ids_.size() ? ids_[index] : std::nullopt;
}

bool CaptureWriter::Run() {
  // Its own name in top -H and the like, beside the listeners' threads.
  ::pthread_setname_np(::pthread_self(), "ravelin-store");
  std::vector<QueueEntry> batch;
  auto last_write = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_batch{};
  for (;;) {
    batch.clear();
    const bool open = queue_->Take(&batch, 1000ms, last_batch + kGather, kEnoughBytes);
    if (!batch.empty()) {
      last_batch = std::chrono::steady_clock::now();
      Process(&batch);
      last_write = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_write >= 1s) {
      // Nothing arrives: retention by age still runs.
      Report(store_->Write({}));
      last_write = std::chrono::steady_clock::now();
    }
    if (!open) break;
  }
  std::string why;
  if (!store_->Close(&why)) {
    PrintError("cannot close the store cleanly: " + why);
    return false;
  }
  return true;
}

void CaptureWriter::Process(std::vector<QueueEntry>* batch) {
  auto loss = [&](std::uint32_t index, std::optional<std::int64_t> channel, RowKind kind,
                  std::int64_t time_us, std::string text) {
    if (journal_ != nullptr && index < names_.size())
      journal_->SendNotice(names_[index], text, Severity::kWarning);
    texts_.push_back(std::move(text));
    StoreRow row;
    row.time_us = time_us;
    row.channel = channel;
    row.kind = kind;
    row.text = texts_.back();
    rows_.push_back(row);
    rows_bytes_ += row.text.size();
  };
  for (QueueEntry& e : *batch) {
    const std::optional<std::int64_t> channel = ChannelId(e.channel);
    switch (e.type) {
      case QueueEntry::Type::kName:
        Flush();
        if (e.channel >= ids_.size()) ids_.resize(e.channel + 1);
        ids_[e.channel] = store_->ChannelId(e.bytes);
        if (e.channel >= names_.size()) names_.resize(e.channel + 1);
        names_[e.channel] = e.bytes;
        break;
      case QueueEntry::Type::kHeld:
        Flush();
        if (channel) store_->SetHeld(*channel, true);
        break;
      case QueueEntry::Type::kDropped:
        totals_.lost_records += e.records;
        unreported_drops_ += e.blocks;
        loss(e.channel, channel, RowKind::kQueueOverflow, e.time_us,
             "--- lost: " + Plural(e.blocks, "drained block", "drained blocks") + " (" +
                 Plural(e.records, "record", "records") + ", " +
                 Plural(e.byte_count, "byte", "bytes") +
                 ") the collector's queue had no room for ---");
        rows_.back().lost_records = static_cast<std::int64_t>(e.records);
        rows_.back().lost_bytes = static_cast<std::int64_t>(e.byte_count);
        break;
      case QueueEntry::Type::kBlock: {
        if (e.lost) {
          ++totals_.overflows;
          loss(e.channel, channel, RowKind::kRingOverflow, e.time_us, kOverflowText);
        }
        // The rows point into the block, which the batch keeps until
        // Process returns.
        const std::string& block = e.bytes;
        const char* p = block.data();
        const char* const end = p + block.size();
        while (p < end) {
          const char* nul =
              static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
          const char* stop = nul != nullptr ? nul : end;
          if (stop > p) {
            const std::string_view text(p, static_cast<std::size_t>(stop - p));
            fields_.push_back(ReadRecordFields(text));
            const RecordFields& f = fields_.back();
            if (journal_ != nullptr && e.channel < names_.size())
              journal_->Send(names_[e.channel], text, f);
            StoreRow row;
            row.time_us = e.time_us;
            row.channel = channel;
            row.level = f.level;
            row.pid = f.pid;
            row.tid = f.tid;
            row.line = f.line;
            row.writer_ms = f.writer_ms;
            row.writer_delta_us = f.writer_delta_us;
            if (f.file) row.file = *f.file;
            // The process's name while it runs; the tag that `send -t` and
            // `run -t` mark their lines with names it once it has ended
            // (a short-lived `run` often has by the time its lines come).
            if (const std::string* comm = f.pid ? process_names_.Lookup(*f.pid) : nullptr) {
              texts_.push_back(*comm);
              row.comm = texts_.back();
            } else if (f.tag) {
              row.comm = *f.tag;  // the fields outlive the row, as the texts do
            }
            row.text = text;
            row.prefix_length = static_cast<std::int64_t>(f.prefix_length);
            row.utf8 = f.utf8;
            rows_.push_back(row);
            rows_bytes_ += text.size();
            if (rows_.size() >= kMaxRows || rows_bytes_ >= kMaxRowBytes) Flush();
          }
          p = stop + 1;
        }
        break;
      }
    }
  }
  Flush();
  if (unreported_drops_ > 0 && std::chrono::steady_clock::now() - last_drop_report_ >= 10s) {
    PrintError(Plural(unreported_drops_, "drained block", "drained blocks") +
               " dropped: the store could not keep up (loss rows tell where)");
    unreported_drops_ = 0;
    last_drop_report_ = std::chrono::steady_clock::now();
  }
}

void CaptureWriter::Flush() {
  if (!rows_.empty()) {
    const WriteOutcome out = store_->Write(rows_);
    if (out.stored > 0)
      for (const StoreRow& r : rows_) totals_.records += r.kind == RowKind::kRecord ? 1 : 0;
    Report(out);
  }
  rows_.clear();
  rows_bytes_ = 0;
  texts_.clear();
  fields_.clear();
}

void CaptureWriter::Report(const WriteOutcome& out) {
  totals_.removed_early += out.removed_early;
  totals_.lost_records += out.dropped;
  if (out.disk_full && !disk_full_)
    PrintError(
        "the disk that holds the store is short of room: the store keeps the newest records and "
        "removes the oldest early (loss rows tell how many)");
  else if (!out.disk_full && disk_full_)
    PrintError("the disk that holds the store has room again");
  disk_full_ = out.disk_full;
  if (out.dropped > 0 && out.error != last_error_) {
    PrintError(Plural(out.dropped, "record", "records") + " could not be stored: " + out.error);
    last_error_ = out.error;
  }
  if (out.dropped == 0) last_error_.clear();
}

}  // namespace ravelin::tools
