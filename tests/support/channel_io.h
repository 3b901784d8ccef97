// Writing to and draining a channel in tests: whole writes with their result
// code, and a drain split into the strings it holds.
#ifndef RAVELIN_TESTS_CHANNEL_IO_H
#define RAVELIN_TESTS_CHANNEL_IO_H

#include <string>
#include <string_view>
#include <vector>

#include "ravelin/ravelin.h"

namespace ravelin::test {

// The capacity of every channel, in bytes.
inline constexpr long kCapacity = RAVELIN_CHANNEL_CAPACITY;

// Writes `bytes` as they are: the result code of Write, or -1 for a write
// that reported success but stored fewer bytes.  `wrapped` gets the flag.
long WriteBytes(CTraceObject& t, std::string_view bytes, int* wrapped = nullptr);
// Writes `s` with its terminating NUL.
long WriteString(CTraceObject& t, const std::string& s, int* wrapped = nullptr);
// Writes one 100-byte record ("record" padded with NULs): Write's result.
long Write100(CTraceObject& t);

// The non-empty NUL-separated strings of `n` bytes at `p`.
std::vector<std::string> SplitStrings(const unsigned char* p, long n);
// Drains the channel (a failed Read fails the test) into its strings.
std::vector<std::string> DrainStrings(CTraceObject& t, int* wrapped = nullptr);

}  // namespace ravelin::test

#endif
