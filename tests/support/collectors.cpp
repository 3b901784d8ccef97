/*
 * Lets callbacks append strings on one thread while a test thread blocks until enough of them, or
 * a particular one, have come; one mutex guards the list, and each append wakes the waiters.
 */
#include "support/collectors.h"

#include <algorithm>
#include <utility>

namespace ravelin::test {

void Collector::Add(std::string_view s) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.emplace_back(s);
  calls.fetch_add(1);
  cv_.notify_all();
}

bool Collector::WaitFor(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts the items held now, not `calls`: after a Take the count starts again from zero.
  return cv_.wait_for(lock, limit, [&] { return items_.size() >= count; });
}

bool Collector::WaitForItem(const std::string& item, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(
      lock, limit, [&] { return std::find(items_.begin(), items_.end(), item) != items_.end(); });
}

std::vector<std::string> Collector::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

std::vector<std::string> Collector::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(items_, {});
}

void Collector::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  items_.clear();
  calls = 0;
  result = 0;
}

}  // namespace ravelin::test
