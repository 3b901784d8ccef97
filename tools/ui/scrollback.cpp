/*
 * Keeps the held records' sequence numbers consecutive, so that the oldest number follows from
 * next_seq_ and the size, and Find can index directly. Add, Prepend and Clear each keep bytes_
 * equal to the sum of the held costs.
 */
#include "tools/ui/scrollback.h"

namespace ravelin::tools::ui {

Scrollback::Scrollback(std::size_t max_records, std::size_t max_bytes, std::uint64_t first_seq)
    : max_records_(max_records > 0 ? max_records : 1),
      max_bytes_(max_bytes),
      next_seq_(first_seq) {}

std::size_t Scrollback::Cost(const Record& record) {
  // The text's heap block when it has one (short texts live inside the
  // string), the command's likewise, and the record itself.
  return sizeof(Record) + (record.text.capacity() > 15 ? record.text.capacity() + 1 : 0) +
         (record.command.capacity() > 15 ? record.command.capacity() + 1 : 0);
}

std::uint64_t Scrollback::Add(Record record) {
  record.seq = next_seq_++;
  bytes_ += Cost(record);
  records_.push_back(std::move(record));
  // The newest record stays even when it alone exceeds max_bytes_, so back() below is valid.
  while (records_.size() > 1 && (records_.size() > max_records_ || bytes_ > max_bytes_)) {
    bytes_ -= Cost(records_.front());
    records_.pop_front();
    ++pushed_out_;
  }
  return records_.back().seq;
}

std::size_t Scrollback::Prepend(std::vector<Record> older) {
  std::size_t added = 0;
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    const std::size_t cost = Cost(*it);
    if (first_seq() == 0 || records_.size() >= max_records_ || bytes_ + cost > max_bytes_) break;
    // first_seq() drops with each push_front: from 100, the records get 99, then 98.
    it->seq = first_seq() - 1;
    bytes_ += cost;
    records_.push_front(std::move(*it));
    ++added;
  }
  return added;
}

void Scrollback::Clear() {
  records_.clear();
  bytes_ = 0;
}

const Record* Scrollback::Find(std::uint64_t seq) const {
  if (seq < first_seq() || seq >= next_seq_) return nullptr;
  // With 7 to 9 held, number 8 is at slot 1.
  return &records_[static_cast<std::size_t>(seq - first_seq())];
}

}  // namespace ravelin::tools::ui
