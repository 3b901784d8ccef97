// Notify's delivery (raw, or split at NUL bytes) against a plain reference.
//
// Input: byte 0 bit 0 raw mode; byte 1 the call whose callback result is
// non-zero (0: none); byte 2 how much the length differs from the block
// size (the length may be shorter, zero or negative); the rest the block.
// The block sits in an allocation of exactly its size, so that AddressSanitizer
// catches any read past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "channel/delivery.h"

namespace {

struct Call {
  long offset, length;
  bool operator==(const Call&) const = default;
};
std::vector<Call> g_calls;
const char* g_block;
int g_stop_at;

long Result(std::size_t call) {
  return static_cast<int>(call + 1) == g_stop_at ? 7 + static_cast<long>(call) : 0;
}

long Callback(char* p, long n) {
  g_calls.push_back({static_cast<long>(p - g_block), n});
  return Result(g_calls.size() - 1);
}

// Split delivery as the channel documents it.
long Reference(bool raw, const unsigned char* b, long len, std::vector<Call>* calls) {
  auto call = [&](long off, long n) {
    calls->push_back({off, n});
    return Result(calls->size() - 1);
  };
  if (raw) return call(0, len);
  if (len <= 0) return 0;
  long i = 0;
  while (i < len && b[i] == 0) ++i;
  if (i == len) return 0;
  for (;;) {
    long j = i;
    while (j < len && b[j] != 0) ++j;
    if (j == len) return call(i, j - i);
    long r = call(i, j - i);
    if (r != 0) return r;
    i = j;
    while (i < len && b[i] == 0) ++i;
    if (i == len) return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool raw = (data[0] & 1) != 0;
  g_stop_at = data[1] % 8;
  const std::size_t n = size - 3;
  long length = static_cast<long>(n) - (data[2] % 4 == 0 ? 0 : data[2] % 7);
  std::unique_ptr<char[]> block(new char[n == 0 ? 1 : n]);
  if (n > 0) std::memcpy(block.get(), data + 3, n);
  g_block = block.get();
  g_calls.clear();
  const long got = ravelin::channel::Deliver(raw ? 1u : 0u, &Callback, block.get(), length);
  std::vector<Call> want;
  const long expected =
      Reference(raw, reinterpret_cast<const unsigned char*>(data + 3), length, &want);
  if (got != expected || g_calls != want) std::abort();
  for (const Call& c : g_calls) {
    if (raw) continue;
    // Every delivered run is non-empty, NUL-free and inside the length.
    if (c.length <= 0 || c.offset < 0 || c.offset + c.length > length) std::abort();
    if (std::memchr(block.get() + c.offset, 0, static_cast<std::size_t>(c.length)) != nullptr)
      std::abort();
  }
  return 0;
}
