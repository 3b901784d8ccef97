// A process of one Ravelin release that holds one channel, for the test of
// two releases on one machine (release_test.sh).  It uses only the class API
// that every release has had, so that the same source builds against this
// tree and against an older release's.
//
//   release_peer NAME
//
// Prints "version X.Y.Z" (the release it was built against), then opens a
// listener and a writer on NAME and proves the channel works: one record
// written is delivered to its own callback.  Then it prints "ready" and holds
// the channel until its standard input ends, proves the channel again and
// prints "done".  Exit status: 0 both rounds delivered; 3 the listener was
// refused (no region); 4 a round was not delivered within 20 s.  It ends by
// itself after 300 s, whatever its input does.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "ravelin/ravelin.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::string g_last;  // the last record the listener delivered

long OnString(char* text, long length) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_last.assign(text, static_cast<std::size_t>(length));
  g_cv.notify_all();
  return 0;
}

// Writes `text` (with its NUL: one record) and waits for its delivery.
bool Round(CTraceObject& writer, const std::string& text) {
  std::string record = text;
  long written = 0;
  int wrapped = 0;
  if (writer.Write(&record[0], static_cast<long>(record.size() + 1), &written, &wrapped) != 0)
    return false;
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_last == text; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 64;
  }
  ::alarm(300);
  std::printf("version %s\n", RAVELIN_VERSION_STRING);
  std::fflush(stdout);
  const std::string name = argv[1];
  CTraceObject listener(name.c_str(), 1, 0, OnString);
  if (listener.m_pSharedMemory == nullptr) {
    std::printf("refused\n");
    return 3;
  }
  CTraceObject writer(name.c_str());
  if (!Round(writer, name + ": first round")) return 4;
  std::printf("ready\n");
  std::fflush(stdout);

  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }

  if (!Round(writer, name + ": second round")) return 4;
  std::printf("done\n");
  return 0;
}
