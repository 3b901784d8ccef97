#include "debug/prefix.h"

#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ravelin/ravelin.h"

namespace ravelin::debug {
namespace {

// Appends to the prefix, keeping at most kPrefixLimit bytes.  The numbers
// are converted by hand (to_chars gives the same digits as %d): the prefix
// is built for every message, and a formatted print per item would cost
// more than the rest of the prefix together.
class PrefixSink {
 public:
  explicit PrefixSink(char* out) : out_(out) {}

  void Put(const char* s, std::size_t len) {
    const std::size_t room = kPrefixLimit - n_;
    if (len > room) len = room;
    std::memcpy(out_ + n_, s, len);
    n_ += len;
  }
  template <std::size_t N>
  void Put(const char (&literal)[N]) {
    Put(literal, N - 1);
  }
  void PutNumber(long value) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    Put(digits, static_cast<std::size_t>(r.ptr - digits));
  }
  // An item label, a number and the blank behind it.
  template <std::size_t N>
  void Item(const char (&label)[N], long value) {
    Put(label);
    PutNumber(value);
    Put(" ");
  }
  std::size_t Finish() {
    out_[n_] = '\0';
    return n_;
  }

 private:
  char* out_;
  std::size_t n_ = 0;
};

}  // namespace

const char* BaseName(const char* file) {
  if (MB_CUR_MAX == 1) {
    // Every byte is a character of its own.
    const char* last = std::strrchr(file, '\\');
    return last != nullptr ? last + 1 : file;
  }
  // The locale charsets of the C library keep the printable ASCII bytes as
  // characters of their own in the initial shift state; only other bytes
  // can begin a longer character (or change the shift state), and only for
  // those is the locale asked.  A path in plain ASCII therefore costs one
  // pass of compares.
  std::mbstate_t state{};
  const char* last = nullptr;
  const char* p = file;
  while (*p != '\0') {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7F && std::mbsinit(&state)) {
      if (c == '\\') last = p;
      ++p;
      continue;
    }
    const std::size_t avail = ::strnlen(p, MB_CUR_MAX);
    const std::size_t len = std::mbrlen(p, avail, &state);
    if (len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2) || len == 0) {
      // Not a character of this locale (or one cut by the end of the
      // string): the byte stands for itself, and the scan starts afresh.
      state = std::mbstate_t{};
      if (c == '\\') last = p;
      ++p;
      continue;
    }
    if (len == 1 && c == '\\') last = p;
    p += len;
  }
  return last != nullptr ? last + 1 : file;
}

std::size_t BuildPrefix(char* out, std::int32_t options, const PrefixValues& values,
                        const char* file, long line) {
  PrefixSink sink(out);
  if ((options & DBGOPT_TIME) != 0) {
    sink.Item("Time: ", values.time_ms);
    sink.Item("Delta: ", values.delta_us);
  }
  if ((options & DBGOPT_PID) != 0) sink.Item("Pid: ", values.pid);
  if ((options & DBGOPT_TID) != 0) sink.Item("Tid: ", values.tid);
  if ((options & DBGOPT_FILE) != 0) {
    const char* base = BaseName(file != nullptr ? file : "");
    sink.Put("File: ");
    // Only what can still fit is measured: a base name may be long.
    sink.Put(base, ::strnlen(base, kPrefixLimit));
    sink.Put(" ");
  }
  if ((options & DBGOPT_LINE) != 0) sink.Item("Line: ", line);
  return sink.Finish();
}

std::size_t AppendText(char* out, std::size_t n, const char* format, std::va_list args) {
  if (n > kPrefixLimit) n = kPrefixLimit;
  out[n] = '\0';
  if (format == nullptr) return n;
  const int r = std::vsnprintf(out + n, kMessageBytes - n, format, args);
  if (r < 0) {
    out[n] = '\0';
    return n;
  }
  return n + ::strnlen(out + n, kMessageBytes - 1 - n);
}

std::size_t ComposeMessage(char* out, std::int32_t options, const PrefixValues& values,
                           const char* file, long line, const char* format, std::va_list args) {
  const std::size_t n = BuildPrefix(out, options, values, file, line);
  return AppendText(out, n, format, args);
}

}  // namespace ravelin::debug
