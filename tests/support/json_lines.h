// A tiny JSON reader for the command's output: one object of strings,
// numbers and booleans per line (and arrays of byte values, as journalctl
// writes a field that is not text), strict enough to catch output that a real
// JSON parser would reject (raw control characters, lone surrogates,
// duplicate keys, malformed numbers).
#ifndef RAVELIN_TESTS_SUPPORT_JSON_LINES_H
#define RAVELIN_TESTS_SUPPORT_JSON_LINES_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace ravelin::test {

class JsonLine {
 public:
  // False when `text` is not one such object.
  bool Parse(const std::string& text);
  bool Has(const std::string& key) const { return fields_.count(key) != 0; }
  // The member's value: a string decoded to UTF-8, an array of byte
  // values as those bytes, any other value as written; "<missing>" when
  // there is no such member.
  std::string Get(const std::string& key) const;

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c);
  void Space();
  bool Scalar(std::string* out);
  static bool Number(std::string_view v);
  static void PutUtf8(char32_t cp, std::string* out);
  bool Hex4(char32_t* v);
  bool String(std::string* out);
  bool Bytes(std::string* out);

  std::string s_;
  std::size_t i_ = 0;
  std::map<std::string, std::string> fields_;
};

}  // namespace ravelin::test

#endif
