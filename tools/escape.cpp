#include "tools/escape.h"

#include <cstdint>

#include <utf8proc.h>

namespace ravelin::tools {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4)
// with its code point in *cp, or 0 when the first byte does not start one.
std::size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  char32_t v = c & (0x7F >> n);
  v = (v << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  *cp = v;
  return n;
}

// Code points that Unicode says a renderer shows as nothing
// (Default_Ignorable_Code_Point) and that are no format character: the
// Hangul fillers, letters that look like blanks; the combining grapheme
// joiner and the Khmer inherent vowels, marks that draw nothing; and the
// reserved ones, which may become any of these.  The variation selectors
// are left out: they choose how the character before them is drawn (an
// emoji's colour form) and draw nothing of their own.
constexpr struct {
  char32_t first, last;
} kInvisible[] = {
    {0x034F, 0x034F}, {0x115F, 0x1160}, {0x17B4, 0x17B5},   {0x2065, 0x2065},   {0x3164, 0x3164},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF},
};

// Characters that change how a terminal (or a reader) shows what follows,
// and those that show nothing at all: the C1 controls, every format
// character (bidirectional marks, embeddings, overrides and isolates,
// zero-width spaces and joiners, the byte order mark, the Arabic letter
// mark, tag characters) and line or paragraph separator that Unicode knows,
// the invisible characters above, and the 66 non-characters (U+FDD0 to
// U+FDEF and the last two code points of every plane), which stand for no
// character at all.
bool Disruptive(char32_t cp) {
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp < 0xA0) return false;
  if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
  for (const auto& range : kInvisible)
    if (cp >= range.first && cp <= range.last) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

void AppendHexByte(unsigned char c, std::string* out) {
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xF]);
}

void AppendByteEscape(unsigned char c, std::string* out) {
  out->append("\\x");
  AppendHexByte(c, out);
}

void AppendUnicodeEscape(char32_t cp, std::string* out) {
  if (cp > 0xFFFF) {  // a surrogate pair, as JSON spells such characters
    cp -= 0x10000;
    AppendUnicodeEscape(0xD800 + (cp >> 10), out);
    AppendUnicodeEscape(0xDC00 + (cp & 0x3FF), out);
    return;
  }
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(cp >> shift) & 0xF]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendEscaped(std::string_view bytes, std::string* out, LineBreaks breaks) {
  out->reserve(out->size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      if ((c == '\n' || c == '\t') && breaks == LineBreaks::kKeep) {
        out->push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out->append("\\n");
      } else if (c == '\t') {
        out->append("\\t");
      } else if (c == '\r') {
        out->append("\\r");
      } else {
        AppendByteEscape(c, out);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = DecodeUtf8(bytes.substr(i), &cp);
    if (n == 0) {
      AppendByteEscape(c, out);
      ++i;
    } else if (Disruptive(cp)) {
      for (std::size_t k = 0; k < n; ++k)
        AppendByteEscape(static_cast<unsigned char>(bytes[i + k]), out);
      i += n;
    } else {
      out->append(bytes.substr(i, n));
      i += n;
    }
  }
}

std::string EscapeText(std::string_view bytes, LineBreaks breaks) {
  std::string out;
  AppendEscaped(bytes, &out, breaks);
  return out;
}

bool UnescapeText(std::string_view text, std::string* bytes) {
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': bytes->push_back('\\'); break;
      case 'n': bytes->push_back('\n'); break;
      case 't': bytes->push_back('\t'); break;
      case 'r': bytes->push_back('\r'); break;
      case 'x': {
        if (text.size() - i < 3) return false;
        int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool AppendJsonString(std::string_view bytes, std::string* out) {
  bool exact = true;
  out->reserve(out->size() + bytes.size() + 2);
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\t': out->append("\\t"); break;
        case '\r': out->append("\\r"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        default:
          if (c < 0x20 || c == 0x7F)
            AppendUnicodeEscape(c, out);
          else
            out->push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = DecodeUtf8(bytes.substr(i), &cp);
    if (n == 0) {
      out->append("\\ufffd");
      exact = false;
      ++i;
    } else {
      if (Disruptive(cp))
        AppendUnicodeEscape(cp, out);
      else
        out->append(bytes.substr(i, n));
      i += n;
    }
  }
  return exact;
}

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t n = DecodeUtf8(bytes.substr(i), &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeUtf8(text.substr(i), &cp);
    if (n == 0) {  // not the text this is for: a byte takes a column
      ++width;
      ++i;
      continue;
    }
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    width += w > 0 ? static_cast<std::size_t>(w) : 0;
    i += n;
  }
  return width;
}

std::string HexString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHexByte(static_cast<unsigned char>(c), &out);
  return out;
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    std::string_view chunk = bytes.substr(line, 16);
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(line >> shift) & 0xF]);
    out.append("  ");
    for (std::size_t k = 0; k < 16; ++k) {
      if (k < chunk.size()) {
        AppendHexByte(static_cast<unsigned char>(chunk[k]), &out);
        out.push_back(' ');
      } else {
        out.append("   ");
      }
      if (k == 7) out.push_back(' ');
    }
    out.append(" |");
    for (char c : chunk) {
      unsigned char u = static_cast<unsigned char>(c);
      out.push_back(u >= 0x20 && u < 0x7F ? c : '.');
    }
    out.append("|\n");
  }
  return out;
}

}  // namespace ravelin::tools
