// The debug prefix builder and the base-name scan under arbitrary options,
// values, line numbers, file arguments and texts, in the C locale and in
// UTF-8.
//
// Input: 4 bytes options, 16 bytes the four values, 8 bytes the line, 1 byte
// the locale; the rest is the file argument and, after its first NUL, the
// text of the message.
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "debug/prefix.h"
#include "ravelin/ravelin.h"

namespace {

using namespace ravelin::debug;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "prefix fuzz: %s\n", what);
    std::abort();
  }
}

std::size_t Compose(char* out, std::int32_t options, const PrefixValues& v, const char* file,
                    long line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::size_t n = ComposeMessage(out, options, v, file, line, format, args);
  va_end(args);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 29) return 0;
  std::int32_t options;
  PrefixValues v;
  std::int64_t line64;
  std::memcpy(&options, data, 4);
  std::memcpy(&v.time_ms, data + 4, 4);
  std::memcpy(&v.delta_us, data + 8, 4);
  std::memcpy(&v.pid, data + 12, 4);
  std::memcpy(&v.tid, data + 16, 4);
  std::memcpy(&line64, data + 20, 8);
  const long line = static_cast<long>(line64);
  static const char* current = nullptr;
  const char* want_locale = (data[28] & 1) ? "C.UTF-8" : "C";
  if (current != want_locale) {
    std::setlocale(LC_ALL, want_locale);
    current = want_locale;
  }
  // The file argument and the text, each in an allocation of its own size.
  const char* rest = reinterpret_cast<const char*>(data + 29);
  const std::size_t rest_n = size - 29;
  const std::size_t file_n = ::strnlen(rest, rest_n);
  std::unique_ptr<char[]> file(new char[file_n + 1]);
  std::memcpy(file.get(), rest, file_n);
  file[file_n] = '\0';
  std::string text = file_n < rest_n ? std::string(rest + file_n + 1, rest_n - file_n - 1) : "";
  text = text.c_str();  // up to its first NUL

  // The base name: what follows the last backslash.  No multibyte
  // character of these locales contains the byte 0x5C.
  const char* base = BaseName(file.get());
  const char* last = std::strrchr(file.get(), '\\');
  Check(base == (last != nullptr ? last + 1 : file.get()), "BaseName");

  // The prefix against one built plainly.
  std::string ref;
  auto item = [&](const char* label, long value) {
    ref += label;
    ref += std::to_string(value);
    ref += ' ';
  };
  if (options & DBGOPT_TIME) {
    item("Time: ", v.time_ms);
    item("Delta: ", v.delta_us);
  }
  if (options & DBGOPT_PID) item("Pid: ", v.pid);
  if (options & DBGOPT_TID) item("Tid: ", v.tid);
  if (options & DBGOPT_FILE) {
    ref += "File: ";
    ref += base;
    ref += ' ';
  }
  if (options & DBGOPT_LINE) item("Line: ", line);
  if (ref.size() > kPrefixLimit) ref.resize(kPrefixLimit);
  std::unique_ptr<char[]> out(new char[kPrefixLimit + 1]);
  const std::size_t n = BuildPrefix(out.get(), options, v, file.get(), line);
  Check(n == ref.size() && std::memcmp(out.get(), ref.data(), n) == 0 && out[n] == '\0',
        "BuildPrefix");

  // The whole message: the prefix, then as much of the text as fits.
  std::unique_ptr<char[]> msg(new char[kMessageBytes]);
  const std::size_t m = Compose(msg.get(), options, v, file.get(), line, "%s", text.c_str());
  Check(m < kMessageBytes && msg[m] == '\0', "the message is not one string within the buffer");
  std::string want = ref + text.substr(0, kMessageBytes - 1 - ref.size());
  Check(m == want.size() && std::memcmp(msg.get(), want.data(), m) == 0, "ComposeMessage");
  return 0;
}
