/*
 * Gives tests a thin layer over a channel's Write and Read. WriteString adds the NUL at which
 * SplitStrings later cuts, and DrainStrings reads up to a full capacity in one call.
 */
#include "support/channel_io.h"

#include <gtest/gtest.h>

namespace ravelin::test {

long WriteBytes(CTraceObject& t, std::string_view bytes, int* wrapped) {
  long written = 0;
  int w = 0;
  long rc = t.Write(const_cast<char*>(bytes.data()), static_cast<long>(bytes.size()), &written, &w);
  if (wrapped != nullptr) *wrapped = w;
  if (rc == 0 && written != static_cast<long>(bytes.size())) return -1;
  return rc;
}

long WriteString(CTraceObject& t, const std::string& s, int* wrapped) {
  // c_str() has a NUL at index size(), so the extra byte is part of the string: "ab" goes out as 3
  // bytes.
  return WriteBytes(t, std::string_view(s.c_str(), s.size() + 1), wrapped);
}

long Write100(CTraceObject& t) {
  char record[100] = "record";
  long written = 0;
  int wrapped = 0;
  return t.Write(record, sizeof record, &written, &wrapped);
}

std::vector<std::string> SplitStrings(const unsigned char* p, long n) {
  std::vector<std::string> out;
  std::string cur;
  for (long i = 0; i < n; ++i) {
    if (p[i] == 0) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(p[i]));
    }
  }
  // A block that does not end in a NUL still yields its last string.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> DrainStrings(CTraceObject& t, int* wrapped) {
  std::vector<unsigned char> buf(kCapacity);
  long n = 0;
  int w = 0;
  EXPECT_EQ(t.Read(buf.data(), kCapacity, &n, &w), 0);
  if (wrapped) *wrapped = w;
  return SplitStrings(buf.data(), n);
}

}  // namespace ravelin::test
