// A peer program for the 32/64-bit sharing test, built for the other width
// (the m32 preset builds it with -m32).
//
//   width_peer width                                 prints the pointer width in bits
//   width_peer write  <channel> <writer> <count>     writes <count> records as <writer>
//   width_peer listen <channel> <writers> <count>    listens until every writer
//                                                    0..<writers>-1 delivered <count>
//
// Exit status 0 on success; 2 when a write failed, 3 when a write reported
// wrapped, 4 when a listener got a torn, foreign or out-of-order record, 5
// when it did not receive everything within a minute.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ravelin/ravelin.h"
#include "reliability/records.h"

namespace {

using ravelin::reliability::g_sink;
using ravelin::reliability::Ledger;
using ravelin::reliability::MakeRecord;
using ravelin::reliability::ReceiveIntoLedger;

std::uint32_t Number(const char* s) {
  return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "width") == 0) {
    std::printf("%zu\n", sizeof(void*) * 8);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) {
    CTraceObject t(argv[2]);
    const std::uint32_t writer = Number(argv[3]), count = Number(argv[4]);
    int lost = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string rec = MakeRecord(writer, i, (writer * 53u + i * 17u) % 200u);
      long written = 0;
      int wrapped = 0;
      if (t.Write(rec.data(), static_cast<long>(rec.size()), &written, &wrapped) != 0 ||
          written != static_cast<long>(rec.size()))
        return 2;
      lost += wrapped;
      // A short pause now and then, so that a listener of either width
      // keeps up without the writers' hand-off running out.
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return lost == 0 ? 0 : 3;
  }
  if (argc == 5 && std::strcmp(argv[1], "listen") == 0) {
    const std::uint32_t writers = Number(argv[3]), count = Number(argv[4]);
    Ledger ledger(writers);
    g_sink.ledger = &ledger;
    CTraceObject l(argv[2], 1, 0, &ReceiveIntoLedger);
    if (l.m_pSharedMemory == nullptr) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(g_sink.mu);
        if (!g_sink.error.empty()) {
          std::fprintf(stderr, "width_peer: %s\n", g_sink.error.c_str());
          return 4;
        }
        if (ledger.total() == std::uint64_t{writers} * count) return 0;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "width_peer: received %llu of %llu records\n",
                     static_cast<unsigned long long>(ledger.total()),
                     static_cast<unsigned long long>(std::uint64_t{writers} * count));
        return 5;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::fprintf(
      stderr,
      "usage: width_peer width | write CHANNEL WRITER COUNT | listen CHANNEL WRITERS COUNT\n");
  return 64;
}
