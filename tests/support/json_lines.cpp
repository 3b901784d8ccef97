/*
 * Checks one line of JSON by recursive-free descent and keeps its members as text in a map. Parse
 * resets the state and walks the line with a single cursor, `i_`, which the helpers move forward
 * and never back. It picks the reader for a value from its first character: string, byte array, or
 * bare word and number. The first thing that does not fit ends the parse with false, and the
 * members read before it stay in the map.
 */
#include "support/json_lines.h"

#include <cstring>

namespace ravelin::test {

bool JsonLine::Parse(const std::string& text) {
  s_ = text;
  i_ = 0;
  fields_.clear();
  Space();
  if (!Eat('{')) return false;
  Space();
  // An empty object still has to be the whole line, trailing blanks aside.
  if (Eat('}')) return Space(), i_ == s_.size();
  for (;;) {
    Space();
    // Fresh for each member, because String and Bytes append to what they are given.
    std::string key, value;
    if (!String(&key)) return false;
    Space();
    if (!Eat(':')) return false;
    Space();
    if (Peek() == '"') {
      if (!String(&value)) return false;
    } else if (Peek() == '[') {
      if (!Bytes(&value)) return false;
    } else if (!Scalar(&value)) {
      return false;
    }
    if (!fields_.emplace(key, value).second) return false;  // duplicate key
    Space();
    if (Eat('}')) break;
    if (!Eat(',')) return false;
  }
  Space();
  // Text after the closing brace makes the line invalid.
  return i_ == s_.size();
}

std::string JsonLine::Get(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? "<missing>" : it->second;
}

bool JsonLine::Eat(char c) {
  if (Peek() != c) return false;
  ++i_;
  return true;
}

void JsonLine::Space() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
}

bool JsonLine::Scalar(std::string* out) {
  std::size_t start = i_;
  while (i_ < s_.size() && std::strchr(",} ", s_[i_]) == nullptr) ++i_;
  *out = s_.substr(start, i_ - start);
  // The value is kept as written, so 1.50 stays "1.50" and is not turned into a number.
  return *out == "true" || *out == "false" || *out == "null" || Number(*out);
}

bool JsonLine::Bytes(std::string* out) {
  Eat('[');
  Space();
  if (Eat(']')) return true;
  for (;;) {
    Space();
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::string digits = s_.substr(start, i_ - start);
    // Number rejects an empty run and leading zeros such as 007; the length check comes before
    // stoi so that a long run of digits cannot overflow it. 255 passes, 256 does not.
    if (!Number(digits) || digits.size() > 3 || std::stoi(digits) > 255) return false;
    out->push_back(static_cast<char>(std::stoi(digits)));
    Space();
    if (Eat(']')) return true;
    if (!Eat(',')) return false;
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool JsonLine::Number(std::string_view v) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i - start;
  };
  if (i < v.size() && v[i] == '-') ++i;
  std::size_t first = i;
  std::size_t n = digits();
  // "0" and "-0" pass; "-" has no digits and "01" has a leading zero.
  if (n == 0 || (n > 1 && v[first] == '0')) return false;
  // The comma steps over the point before digits() counts, so "1." fails for want of a fraction.
  if (i < v.size() && v[i] == '.' && (++i, digits() == 0)) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over, as in "1x", makes it no number.
  return i == v.size();
}

// Each branch puts the high bits in the lead byte and six bits in each byte after it: U+20AC
// becomes E2 82 AC.
void JsonLine::PutUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool JsonLine::Hex4(char32_t* v) {
  // The cursor never passes the end, so the subtraction cannot wrap.
  if (s_.size() - i_ < 4) return false;
  *v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_++];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    *v = *v * 16 + static_cast<char32_t>(d);
  }
  return true;
}

bool JsonLine::String(std::string* out) {
  if (!Eat('"')) return false;
  for (;;) {
    if (i_ >= s_.size()) return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters below.
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '"') return true;
    if (c < 0x20) return false;  // raw control characters are not JSON
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (i_ >= s_.size()) return false;
    char e = s_[i_++];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        char32_t v;
        if (!Hex4(&v)) return false;
        if (v >= 0xD800 && v <= 0xDBFF) {
          char32_t low;
          if (!Eat('\\') || !Eat('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          // A low surrogate is valid only right after a high one, which the branch above consumes
          // with it.
          return false;
        }
        PutUtf8(v, out);
        break;
      }
      default: return false;
    }
  }
}

}  // namespace ravelin::test
