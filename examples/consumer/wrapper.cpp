// The C++ face of an installed Ravelin (ravelin/ravelin.hpp, C++17 or later):
// a listener whose callable keeps its own state, a writer on the same
// channel, an error reported as std::error_code, and a debug message.
//
// Exits with 0 when the listener received every record.  With --quiet the
// debug message is left out, so that a test run leaves "DebugOutput" alone.
#include <ravelin/version.h>
#include <ravelin/ravelin.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const bool quiet = argc > 1 && std::strcmp(argv[1], "--quiet") == 0;
  std::printf("Ravelin %s\n", RAVELIN_VERSION_STRING);
  const std::string name = "wrapper-example-" + std::to_string(getpid());

  // The callable runs on the listener's notification thread; what it
  // captures is its context.
  std::mutex mu;
  std::vector<std::string> received;
  std::error_code ec;
  ravelin::Listener listener(
      name,
      [&](std::string_view text) {
        std::lock_guard<std::mutex> guard(mu);
        received.emplace_back(text);
      },
      ravelin::Delivery::split, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", name.c_str(), ec.message().c_str());
    return 1;
  }

  ravelin::Channel channel(name, ec);
  if (ec) {
    std::fprintf(stderr, "cannot open %s: %s\n", name.c_str(), ec.message().c_str());
    return 1;
  }
  const int kRecords = 3;
  for (int i = 1; i <= kRecords; ++i) {
    // A text goes with its NUL: one string for the listener.
    const auto r = channel.write("record " + std::to_string(i));
    if (!r) {
      std::fprintf(stderr, "write failed: %s\n", r.error.message().c_str());
      return 1;
    }
  }
  // Const bytes go as they are.
  const char bytes[] = "bytes";
  channel.write(static_cast<const void*>(bytes), sizeof bytes);

  // Failures are error codes with a message.
  const std::string too_long(ravelin::kCapacity, 'x');
  const auto r = channel.write(too_long);
  std::printf("a record too long: %s\n", r.error.message().c_str());
  if (r.error != ravelin::errc::shared_memory) return 1;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t count = 0;
  while (count < kRecords + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> guard(mu);
    count = received.size();
  }
  listener.close();

  if (!quiet) ravelin::debug_print(__FILE__, __LINE__, "wrapper example: done");
  std::printf("%zu of %d strings delivered\n", count, kRecords + 1);
  return count == static_cast<std::size_t>(kRecords + 1) ? 0 : 1;
}
