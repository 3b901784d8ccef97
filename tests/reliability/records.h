// Self-checking records for the reliability tests and their helper program.
//
// A record is the NUL-terminated string "<writer>:<seq>:<len>:<body>" where
// the body is `len` letters that depend on writer, seq and position, so that
// a record that lost or gained bytes, or one spliced from two records, fails
// the check.  No gtest here: the 32-bit peer program uses it too.
#ifndef RAVELIN_TESTS_RELIABILITY_RECORDS_H
#define RAVELIN_TESTS_RELIABILITY_RECORDS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ravelin::reliability {

inline char BodyByte(std::uint32_t writer, std::uint32_t seq, std::uint32_t i) {
  return static_cast<char>('a' + (writer * 7u + seq * 13u + i * 5u + (i >> 5)) % 26u);
}

// The record with its NUL, ready for Write.  `len` is the body length.
inline std::string MakeRecord(std::uint32_t writer, std::uint32_t seq, std::uint32_t len) {
  char head[48];
  int n = std::snprintf(head, sizeof head, "%u:%u:%u:", writer, seq, len);
  std::string r(head, static_cast<std::size_t>(n));
  r.reserve(r.size() + len + 1);
  for (std::uint32_t i = 0; i < len; ++i) r.push_back(BodyByte(writer, seq, i));
  r.push_back('\0');
  return r;
}

struct Parsed {
  std::uint32_t writer = 0, seq = 0, len = 0;
};

// True when `s` (without its NUL) is exactly one intact record.
inline bool ParseRecord(std::string_view s, Parsed* out) {
  std::uint32_t v[3] = {0, 0, 0};
  std::size_t p = 0;
  for (int f = 0; f < 3; ++f) {
    std::size_t start = p;
    std::uint64_t x = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - start < 10) {
      x = x * 10 + static_cast<std::uint64_t>(s[p] - '0');
      ++p;
    }
    if (p == start || p >= s.size() || s[p] != ':' || x > 0xFFFFFFFFu) return false;
    v[f] = static_cast<std::uint32_t>(x);
    ++p;
  }
  if (s.size() - p != v[2]) return false;
  for (std::uint32_t i = 0; i < v[2]; ++i)
    if (s[p + i] != BodyByte(v[0], v[1], i)) return false;
  out->writer = v[0];
  out->seq = v[1];
  out->len = v[2];
  return true;
}

// The non-empty NUL-separated strings of a drained block, as a split-mode
// listener delivers them.
inline std::vector<std::string_view> SplitBlock(const unsigned char* p, long n) {
  std::vector<std::string_view> out;
  long i = 0;
  while (i < n) {
    while (i < n && p[i] == 0) ++i;
    long start = i;
    while (i < n && p[i] != 0) ++i;
    if (i > start)
      out.emplace_back(reinterpret_cast<const char*>(p + start),
                       static_cast<std::size_t>(i - start));
  }
  return out;
}

// Per-writer accounting of what a listener received.
class Ledger {
 public:
  explicit Ledger(std::uint32_t writers) : next_(writers, 0) {}

  // Takes one delivered string.  Returns an empty string when it is the next
  // record of its writer, else what is wrong with it.
  std::string Take(std::string_view s) {
    Parsed r;
    if (!ParseRecord(s, &r)) return "torn or foreign record: " + Head(s);
    if (r.writer >= next_.size()) return "unknown writer: " + Head(s);
    if (r.seq != next_[r.writer])
      return "writer " + std::to_string(r.writer) + ": got " + std::to_string(r.seq) +
             ", expected " + std::to_string(next_[r.writer]);
    ++next_[r.writer];
    ++total_;
    return {};
  }
  std::uint32_t next(std::uint32_t writer) const { return next_[writer]; }
  std::uint64_t total() const { return total_; }

  static std::string Head(std::string_view s) {
    return std::string(s.substr(0, 40)) + (s.size() > 40 ? "..." : "") + " (" +
           std::to_string(s.size()) + " bytes)";
  }

 private:
  std::vector<std::uint32_t> next_;
  std::uint64_t total_ = 0;
};

// Scale of the heavy tests: RAVELIN_RELIABILITY_SCALE (default 1) multiplies
// their counts.
inline long Scale() {
  const char* v = std::getenv("RAVELIN_RELIABILITY_SCALE");
  long s = v != nullptr ? std::strtol(v, nullptr, 10) : 1;
  return s < 1 ? 1 : s;
}

// Where a listener's callback books what it receives.  Callbacks are plain
// functions, so the sink of a process is global.
struct LedgerSink {
  std::mutex mu;
  Ledger* ledger = nullptr;
  std::string error;  // the first fault seen
};
inline LedgerSink g_sink;

// A listener callback that books every string into g_sink.ledger.
inline long ReceiveIntoLedger(char* p, long n) {
  std::lock_guard<std::mutex> lock(g_sink.mu);
  std::string err = g_sink.ledger->Take(std::string_view(p, static_cast<std::size_t>(n)));
  if (!err.empty() && g_sink.error.empty()) g_sink.error = err;
  return 0;
}

}  // namespace ravelin::reliability

#endif
