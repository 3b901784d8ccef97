// A minimal program built against an installed Ravelin: one listener and one
// writer on a channel of its own, and a debug message on "DebugOutput".
//
// Exits with 0 when the listener received every record the writer stored.
// With --quiet the debug message is suppressed by the debug switch, so that a
// test run leaves "DebugOutput" to whoever watches it.
#include <ravelin/ravelin.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_strings{0};

// Called on the listener's notification thread, once per string: the bytes
// are not NUL-terminated, and valid only until the callback returns.
long OnString(char* text, long length) {
  std::printf("listener: %.*s\n", static_cast<int>(length), text);
  g_strings.fetch_add(1);
  return 0;  // go on with the rest of the block
}

}  // namespace

int main(int argc, char** argv) {
  const bool quiet = argc > 1 && std::strcmp(argv[1], "--quiet") == 0;
  std::printf("Ravelin %s\n", RAVELIN_VERSION_STRING);

  // Channels are named per user; the process id keeps two runs apart.
  const std::string channel = "consumer-example-" + std::to_string(getpid());

  // A listener (second argument non-zero) in split mode (third argument 0):
  // the constructor returns once its notification thread runs.
  CTraceObject listener(channel.c_str(), 1, 0, OnString);
  long capacity = 0;
  if (listener.Size(&capacity) != 0) {
    std::fprintf(stderr, "cannot open the channel %s\n", channel.c_str());
    return 1;
  }

  // Any object on the same name, in any process of the user, writes into the
  // same channel.  Each record carries its NUL, so that the listener gets
  // the strings one by one.
  CTraceObject writer(channel.c_str());
  const int kRecords = 3;
  for (int i = 1; i <= kRecords; ++i) {
    std::string record = "record " + std::to_string(i) + " of " + std::to_string(kRecords);
    long written = 0;
    int wrapped = 0;
    long rc = writer.Write(record.data(), static_cast<long>(record.size() + 1), &written, &wrapped);
    if (rc < 0) {
      std::fprintf(stderr, "Write failed: %ld\n", rc);
      return 1;
    }
  }

  // Delivery is asynchronous: give the notification thread a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_strings.load() < kRecords && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Debug output: one record on "DebugOutput", shown by `ravelin view`.
  // While the switch is off the call writes nothing and returns 0.
  if (quiet) _DebugPrintOff();
  _SetDebugOptions(DBGOPT_PID | DBGOPT_TID | DBGOPT_FILE | DBGOPT_LINE);
  long rc =
      RAVELIN_DEBUG("consumer example: %d of %d strings delivered", g_strings.load(), kRecords);
  if (rc < 0) {
    std::fprintf(stderr, "_DebugPrintEx failed: %ld\n", rc);
    return 1;
  }

  std::printf("%d of %d strings delivered\n", g_strings.load(), kRecords);
  return g_strings.load() == kRecords ? 0 : 1;
}
