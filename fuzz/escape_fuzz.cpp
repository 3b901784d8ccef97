// The CLI's escaping of untrusted text: whatever the bytes, the escaped text
// is well-formed UTF-8 without a control character, a C1 control, a
// bidirectional control or a line separator, and it unescapes to the bytes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/escape.h"

namespace {

using namespace ravelin::tools;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "escape fuzz: %s\n", what);
    std::abort();
  }
}

// A plain UTF-8 decoder: the code points of `s`, or false when it is not
// well-formed (overlong forms, surrogates and values above U+10FFFF
// included).
bool Decode(std::string_view s, std::u32string* out) {
  out->clear();
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return true;
}

bool Disruptive(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::u32string cps;
  const bool valid = Decode(bytes, &cps);
  Check(IsValidUtf8(bytes) == valid, "IsValidUtf8 disagrees with a plain decoder");

  for (LineBreaks mode : {LineBreaks::kEscape, LineBreaks::kKeep}) {
    const std::string text = EscapeText(bytes, mode);
    Check(Decode(text, &cps), "escaped text is not well-formed UTF-8");
    for (char32_t cp : cps) {
      if (mode == LineBreaks::kKeep && (cp == '\n' || cp == '\t')) continue;
      Check(!Disruptive(cp), "escaped text holds a control character");
    }
    std::string back;
    Check(UnescapeText(text, &back) && back == bytes, "unescaping does not give the bytes back");
  }

  // JSON: well-formed UTF-8, no raw control character or quote, only valid
  // escapes; false exactly when bytes had to be replaced.
  std::string json;
  Check(AppendJsonString(bytes, &json) == valid, "AppendJsonString's result");
  Check(Decode(json, &cps), "JSON text is not well-formed UTF-8");
  for (std::size_t i = 0; i < json.size(); ++i) {
    auto c = static_cast<unsigned char>(json[i]);
    Check(c >= 0x20 && c != '"', "a raw control character or quote in a JSON string");
    if (c != '\\') continue;
    Check(i + 1 < json.size(), "a JSON string ends in a backslash");
    char e = json[++i];
    if (e == 'u') {
      Check(i + 4 < json.size(), "short \\u escape");
      for (int k = 1; k <= 4; ++k)
        Check(std::isxdigit(static_cast<unsigned char>(json[i + k])) != 0, "bad \\u escape");
      i += 4;
    } else {
      Check(std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos,
            "an unknown JSON escape");
    }
  }

  // Arbitrary text given to the unescaper: no crash, and what it accepts
  // comes from bytes that escape back to a text that unescapes alike.
  std::string un;
  if (UnescapeText(bytes, &un)) {
    std::string again;
    Check(UnescapeText(EscapeText(un), &again) && again == un, "unescape/escape round trip");
  }

  const std::string hex = HexString(bytes);
  Check(hex.size() == 2 * size && hex.find_first_not_of("0123456789abcdef") == std::string::npos,
        "HexString");
  const std::string dump = HexDump(bytes);
  std::size_t lines = 0;
  for (char c : dump) lines += c == '\n';
  Check(lines == (size + 15) / 16 && (dump.empty() || dump.back() == '\n'), "HexDump lines");
  return 0;
}
