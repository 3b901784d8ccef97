// Sizes and durations as typed on the command line.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/quantity.h"

namespace {

using ravelin::tools::ParseByteSize;
using ravelin::tools::ParseDuration;

TEST(Quantity, Sizes) {
  struct Case {
    const char* file;
    int line;
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  const std::vector<Case> cases = {
      {AT, "1048576", 1048576},   {AT, "512K", 512u << 10},  {AT, "256M", 256u << 20},
      {AT, "256MiB", 256u << 20}, {AT, "256mb", 256u << 20}, {AT, "1.5G", 3u << 29},
      {AT, "2T", 2ull << 40},     {AT, ".5k", 512},          {AT, "0", 0},
      {AT, "", std::nullopt},     {AT, "M", std::nullopt},   {AT, "-1M", std::nullopt},
      {AT, "10x", std::nullopt},  {AT, "10 M", std::nullopt}, {AT, "1MiBs", std::nullopt},
      {AT, "1P", std::nullopt},   {AT, "9000000T", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line << " '" << c.text << "'");
    EXPECT_EQ(ParseByteSize(c.text), c.bytes);
  }
}

TEST(Quantity, Durations) {
  using std::chrono::microseconds;
  constexpr std::int64_t s = 1000000;
  struct Case {
    const char* file;
    int line;
    std::string text;
    std::optional<std::int64_t> us;
  };
  const std::vector<Case> cases = {
      {AT, "90", 90 * s},           {AT, "1.5", 1500000},        {AT, "45s", 45 * s},
      {AT, "30min", 1800 * s},      {AT, "30m", 1800 * s},       {AT, "12h", 43200 * s},
      {AT, "7d", 604800 * s},       {AT, "2w", 1209600 * s},     {AT, "1M", 2630016 * s},
      {AT, "1y", 31557600 * s},     {AT, "1h 30min", 5400 * s},  {AT, "1h30min", 5400 * s},
      {AT, " 2 days ", 172800 * s}, {AT, "500ms", 500000},       {AT, "3 us", 3},
      {AT, "2HOURS", 7200 * s},     {AT, "", std::nullopt},      {AT, "h", std::nullopt},
      {AT, "5 parsecs", std::nullopt}, {AT, "1h 30", std::nullopt}, {AT, "-3h", std::nullopt},
      {AT, "99999999999y", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line << " '" << c.text << "'");
    std::optional<microseconds> d = ParseDuration(c.text);
    EXPECT_EQ(d ? std::optional<std::int64_t>(d->count()) : std::nullopt, c.us);
  }
}

}  // namespace
