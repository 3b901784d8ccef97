/*
 * Turns arbitrary bytes into file names and back, with PlainByte as the one rule for both
 * directions. Encoding passes it the index and decoding whether the output is still empty, so both
 * agree on which byte is the first.
 */
#include "platform/name_encoding.h"

namespace ravelin::platform {
namespace {

bool PlainByte(unsigned char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '-') return true;
  return c == '.' && !first;
}

}  // namespace

bool EncodeName(std::string_view name, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->clear();
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (PlainByte(c, i == 0)) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
    // Checked after each byte, so the output overshoots the bound by at most two bytes; a failure
    // leaves the partial text in it.
    if (out->size() > kMaxEncodedName) return false;
  }
  return true;
}

std::size_t EncodedLength(std::string_view name) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < name.size(); ++i)
    length += PlainByte(static_cast<unsigned char>(name[i]), i == 0) ? 1 : 3;
  return length;
}

bool DecodeName(std::string_view enc, std::string* out) {
  out->clear();
  if (enc.empty()) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < enc.size(); ++i) {
    auto c = static_cast<unsigned char>(enc[i]);
    if (c == '%') {
      if (i + 2 >= enc.size()) return false;
      int hi = hex(enc[i + 1]), lo = hex(enc[i + 2]);
      if (hi < 0 || lo < 0) return false;
      auto b = static_cast<unsigned char>(hi * 16 + lo);
      // "%41" gives 4 * 16 + 1 = 65, a plain 'A', and is refused; "%2E" gives '.', accepted only
      // as the first byte.
      if (PlainByte(b, out->empty())) return false;  // not canonical
      out->push_back(static_cast<char>(b));
      i += 2;
    } else {
      if (!PlainByte(c, out->empty())) return false;
      out->push_back(static_cast<char>(c));
    }
  }
  return true;
}

}  // namespace ravelin::platform
