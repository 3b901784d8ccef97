// What a listener's callback (or a binding's callable) received, for the
// test thread to wait on and look at.  Callbacks are plain functions, so a
// test keeps its collector in a global; every test runs in a process of its
// own.
#ifndef RAVELIN_TESTS_COLLECTORS_H
#define RAVELIN_TESTS_COLLECTORS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ravelin::test {

class Collector {
 public:
  // What a callback that books into this collector returns.
  long result = 0;
  // How many items were booked since the last Reset.
  std::atomic<int> calls{0};

  void Add(const char* p, long n) { Add(std::string_view(p, static_cast<std::size_t>(n))); }
  void Add(std::string_view s);
  // Waits until `count` items arrived, or `limit` passed.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until `item` arrived, or `limit` passed.
  bool WaitForItem(const std::string& item,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A copy of the items, in order.
  std::vector<std::string> Snapshot();
  // The items, in order; the collector keeps none.
  std::vector<std::string> Take();
  // Forgets the items, the call count and the result.
  void Reset();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

}  // namespace ravelin::test

#endif
