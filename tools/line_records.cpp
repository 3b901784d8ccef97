#include "tools/line_records.h"

#include <algorithm>
#include <string>

namespace ravelin::tools {

namespace {
constexpr std::string_view kNulEscape = "\\x00";
}  // namespace

LineRecords::LineRecords(const std::string& tag, long long pid, std::size_t capacity)
    : head_(tag.empty() ? std::string() : tag + "[" + std::to_string(pid) + "]: "),
      room_(capacity - 1 - head_.size()) {}

bool LineRecords::Cut(std::string_view line,
                      const std::function<bool(std::string_view record)>& write) {
  record_ = head_;
  std::size_t text = 0;  // bytes of text in record_
  auto flush = [&] {
    record_.push_back('\0');
    const bool ok = write(record_);
    record_.resize(head_.size());
    text = 0;
    return ok;
  };
  while (!line.empty()) {
    // The longest run without a NUL that fits, then the NUL's escape.
    const std::size_t nul = line.find('\0');
    const std::size_t run =
        std::min(nul == std::string_view::npos ? line.size() : nul, room_ - text);
    record_.append(line.substr(0, run));
    text += run;
    line.remove_prefix(run);
    if (!line.empty() && line[0] == '\0' && room_ - text >= kNulEscape.size()) {
      record_.append(kNulEscape);
      text += kNulEscape.size();
      line.remove_prefix(1);
    } else if (!line.empty() && (text == 0 || !flush())) {
      return false;  // a full record that did not go, or no room at all
    }
  }
  return flush();
}

}  // namespace ravelin::tools
