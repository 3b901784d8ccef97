// The debug-print functions: the stopwatch arithmetic, the base name, the
// message layout and its cuts (with chosen values, no channel), then the
// messages as they arrive in "DebugOutput", from threads and from a forked
// child, and beside a stopped process that owns the channel mutex.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <initializer_list>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debug/debug_state.h"
#include "debug/prefix.h"
#include "debug/stopwatch.h"
#include "platform/named_mutex.h"
#include "ravelin/ravelin.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/private_shm.h"
#include "support/test_support.h"

namespace ravelin::debug {
namespace {

using namespace ravelin::test;
using namespace std::chrono_literals;

#define CASE_TRACE(c) SCOPED_TRACE(testing::Message() << (c).file << ":" << (c).line)

int GetTid() { return static_cast<int>(::syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// Stopwatch arithmetic, on an injected counter.

struct ElapsedCase {
  const char* file;
  int line;
  std::int64_t frequency;
  std::int64_t start;
  std::int64_t reading;
  std::int32_t micros;
  std::int32_t millis;
};

TEST(Stopwatch, ElapsedTimeIsTheLow32BitsOfTheExactQuotient) {
  constexpr std::int64_t kGHz = 1000000000;
  constexpr std::int64_t kThreeHours = 3LL * 3600 * kGHz;
  const ElapsedCase cases[] = {
      {__FILE__, __LINE__, kGHz, 0, 0, 0, 0},
      {__FILE__, __LINE__, kGHz, 1000, 2999, 1, 0},  // truncated
      {__FILE__, __LINE__, kGHz, 5000, 3500, -1, 0},  // toward zero
      {__FILE__, __LINE__, kGHz, 0, 1234567890, 1234567, 1234},
      {__FILE__, __LINE__, 10000000, 7, 17, 1, 0},  // a 10 MHz counter
      // No frequency: the product stays undivided.
      {__FILE__, __LINE__, 0, 10, 15, 5000000, 5000},
      {__FILE__, __LINE__, 0, 0, 10000000000000, -1981284352, -1981284},
      // A gap whose product no longer fits in 64 bits (3 hours at 1 GHz):
      // the exact quotient, 10800000000 us, wrapped to 32 bits.
      {__FILE__, __LINE__, kGHz, 100, 100 + kThreeHours, -2084901888, -2084901},
      // 2^31 us: Time and Delta jump to the largest value negated.
      {__FILE__, __LINE__, kGHz, 0, 2147483647000, 2147483647, 2147483},
      {__FILE__, __LINE__, kGHz, 0, 2147483648000, INT32_MIN, -2147483},
      {__FILE__, __LINE__, 0, 10000000000000, 0, 1981284352, 1981284},
      {__FILE__, __LINE__, 10000000, 0, 10800000000000, 1963208704, 1963208},  // 300 h
      // The widest possible differences, and divisors as wide.
      {__FILE__, __LINE__, kGHz, INT64_MIN, INT64_MAX, 1271310319, 1271310},
      {__FILE__, __LINE__, kGHz, INT64_MAX, INT64_MIN, -1271310319, -1271310},
      {__FILE__, __LINE__, 3, INT64_MIN, INT64_MAX, 1431322432, 1431322},
      {__FILE__, __LINE__, INT64_MAX, 0, INT64_MAX, 1000000, 1000},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    CStopwatch watch(c.frequency);
    watch.StartAt(c.start);
    EXPECT_EQ(watch.ElapsedMicrosecondsAt(c.reading), c.micros);
    EXPECT_EQ(watch.ElapsedMillisecondsAt(c.reading), c.millis);
  }
}

TEST(Stopwatch, StartsAtZeroWithTheCounterFrequencyAndRestartsOnTheCounter) {
  CStopwatch watch;
  EXPECT_EQ(watch.m_liStart.load(), 0);
  EXPECT_EQ(watch.m_liFrequency, 1000000000);
  const std::int64_t before = platform::Counter();
  watch.Start();
  const std::int64_t after = platform::Counter();
  EXPECT_GE(watch.m_liStart.load(), before);
  EXPECT_LE(watch.m_liStart.load(), after);
  EXPECT_GE(watch.ElapsedMicroseconds(), 0);
}

// ---------------------------------------------------------------------------
// Base names.

struct BaseCase {
  const char* file;
  int line;
  const char* path;
  const char* base;
};

void CheckBaseNames(const BaseCase* begin, const BaseCase* end) {
  for (const BaseCase* c = begin; c != end; ++c) {
    CASE_TRACE(*c);
    EXPECT_EQ(std::string(BaseName(c->path)), c->base);
  }
}

TEST(BaseName, FollowsTheLastBackslashOnly) {
  const BaseCase cases[] = {
      {__FILE__, __LINE__, "C:\\work\\src\\parser.src", "parser.src"},
      {__FILE__, __LINE__, "parser.src", "parser.src"},
      {__FILE__, __LINE__, "C:\\work\\", ""},
      {__FILE__, __LINE__, "\\", ""},
      {__FILE__, __LINE__, "", ""},
      {__FILE__, __LINE__, "/home/u/src/parser.src", "/home/u/src/parser.src"},
      {__FILE__, __LINE__, "a\\b/c\\d/e.cpp", "d/e.cpp"},
      {__FILE__, __LINE__, "\\\\server\\share", "share"},
  };
  CheckBaseNames(std::begin(cases), std::end(cases));
}

// Sets the calling thread's LC_CTYPE for one scope.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t loc) : loc_(loc), old_(::uselocale(loc)) {}
  ~ThreadLocale() {
    ::uselocale(old_);
    ::freelocale(loc_);
  }

 private:
  locale_t loc_;
  locale_t old_;
};

// GBK, a double-byte charset whose second bytes include 0x5C, the
// backslash.  Built into a private folder, since few machines carry it.
locale_t MakeGbkLocale(std::string* why) {
  char dir[] = "/tmp/ravelin-locale-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  const std::string path = std::string(dir) + "/zh_CN.GBK";
  const std::string command = "localedef -i zh_CN -f GBK " + path + " >/dev/null 2>&1";
  locale_t loc = nullptr;
  if (std::system(command.c_str()) == 0) {
    ::setenv("LOCPATH", dir, 1);
    loc = ::newlocale(LC_CTYPE_MASK, "zh_CN.GBK", nullptr);
    ::unsetenv("LOCPATH");
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  if (loc == nullptr) *why = "localedef cannot build zh_CN.GBK here";
  return loc;
}

TEST(BaseName, IgnoresABackslashInsideADoubleByteCharacter) {
  // A locale loaded from a private folder keeps a few bytes of the C
  // library's for good: the check runs in a child, which leaves without the
  // exit-time leak check.
  constexpr int kSkipped = 77;
  const int rc = RunChild([] {
    std::string why;
    locale_t gbk = MakeGbkLocale(&why);
    if (gbk == nullptr) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return kSkipped;
    }
    const ThreadLocale scope(gbk);
    EXPECT_GT(MB_CUR_MAX, 1u);
    const BaseCase cases[] = {
        // 0x81 0x5C is one character.
        {__FILE__, __LINE__, "src\\\x81\\name.src", "\x81\\name.src"},
        {__FILE__, __LINE__, "\x81\\", "\x81\\"},
        {__FILE__, __LINE__, "\x81\\\\tail", "tail"},
        // Two characters (0xD6 0xD0 and 0xCE 0xC4), then a real separator.
        {__FILE__, __LINE__, "a\\\xd6\xd0\xce\xc4\\b.cpp", "b.cpp"},
        // A lead byte that the end cuts off stands for itself.
        {__FILE__, __LINE__, "x\\\x81", "\x81"},
        {__FILE__, __LINE__, "C:\\plain\\ascii.src", "ascii.src"},
    };
    CheckBaseNames(std::begin(cases), std::end(cases));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == kSkipped) GTEST_SKIP() << "no zh_CN.GBK locale could be built here (localedef)";
  EXPECT_EQ(rc, 0) << "the child's failures are shown above";
}

TEST(BaseName, TakesEveryBackslashByteOutsideADoubleByteLocale) {
  const BaseCase single[] = {
      {__FILE__, __LINE__, "src\\\x81\\name.src", "name.src"},
      {__FILE__, __LINE__, "\x81\\", ""},
  };
  locale_t c = ::newlocale(LC_CTYPE_MASK, "C", nullptr);
  ASSERT_NE(c, nullptr);
  {
    const ThreadLocale scope(c);
    CheckBaseNames(std::begin(single), std::end(single));
  }
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  const ThreadLocale scope(utf8);
  // In UTF-8 no multibyte character holds the byte 0x5C; a byte that is no
  // character of the locale stands for itself.
  const BaseCase cases[] = {
      {__FILE__, __LINE__, "r\xc3\xa9pertoire\\\xc3\xa9t\xc3\xa9.src", "\xc3\xa9t\xc3\xa9.src"},
      {__FILE__, __LINE__, "src\\\x81\\name.src", "name.src"},
      {__FILE__, __LINE__, "\xff\\x", "x"},
  };
  CheckBaseNames(std::begin(cases), std::end(cases));
}

// ---------------------------------------------------------------------------
// The message layout, with chosen values.

// The message as the debug functions compose it; checks its NUL.
std::string Compose(std::int32_t options, const PrefixValues& values, const char* file, long line,
                    const char* format, ...) {
  char out[kMessageBytes];
  std::memset(out, '#', sizeof out);
  std::va_list args;
  va_start(args, format);
  const std::size_t n = ComposeMessage(out, options, values, file, line, format, args);
  va_end(args);
  EXPECT_LE(n, kMessageBytes - 1);
  EXPECT_EQ(out[n], '\0');
  EXPECT_EQ(std::strlen(out), n);
  return std::string(out, n);
}

const PrefixValues kValues{12, 345, 678, 910};
const char kPath[] = "C:\\work\\src\\parser.src";

struct LayoutCase {
  const char* file;
  int line;
  std::int32_t options;
  PrefixValues values;
  const char* path;
  const char* expected;
};

TEST(MessageLayout, ItemsStandInFixedOrderAndEndInABlank) {
  const LayoutCase cases[] = {
      {__FILE__, __LINE__, 0x1F, kValues, kPath,
       "Time: 12 Delta: 345 Pid: 678 Tid: 910 File: parser.src Line: 42 hello"},
      {__FILE__, __LINE__, 0, kValues, kPath, "hello"},
      {__FILE__, __LINE__, 0x20, kValues, kPath, "hello"},
      {__FILE__, __LINE__, -1, kValues, kPath,
       "Time: 12 Delta: 345 Pid: 678 Tid: 910 File: parser.src Line: 42 hello"},
      {__FILE__, __LINE__, INT32_MIN | 0x20, kValues, kPath, "hello"},
      {__FILE__, __LINE__, DBGOPT_FILE, kValues, kPath, "File: parser.src hello"},
      {__FILE__, __LINE__, DBGOPT_LINE, kValues, kPath, "Line: 42 hello"},
      {__FILE__, __LINE__, DBGOPT_TIME, kValues, kPath, "Time: 12 Delta: 345 hello"},
      {__FILE__, __LINE__, DBGOPT_PID, kValues, kPath, "Pid: 678 hello"},
      {__FILE__, __LINE__, DBGOPT_TID, kValues, kPath, "Tid: 910 hello"},
      {__FILE__, __LINE__, DBGOPT_LINE | DBGOPT_TID | DBGOPT_FILE, kValues, kPath,
       "Tid: 910 File: parser.src Line: 42 hello"},
      {__FILE__, __LINE__, DBGOPT_FILE, kValues, "parser.src", "File: parser.src hello"},
      {__FILE__, __LINE__, DBGOPT_FILE, kValues, "C:\\work\\", "File:  hello"},
      {__FILE__, __LINE__, DBGOPT_FILE, kValues, nullptr, "File:  hello"},
      {__FILE__, __LINE__, DBGOPT_TIME | DBGOPT_PID, {-5, INT32_MIN, INT32_MAX, 0}, kPath,
       "Time: -5 Delta: -2147483648 Pid: 2147483647 hello"},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    EXPECT_EQ(Compose(c.options, c.values, c.path, 42, "hello"), c.expected);
  }
  // The text follows printf rules; its own % signs are not the prefix's.
  EXPECT_EQ(Compose(DBGOPT_LINE, kValues, kPath, -7, "%s=%d %%d", "x", 5), "Line: -7 x=5 %d");
  EXPECT_EQ(Compose(DBGOPT_LINE, kValues, kPath, 3, nullptr), "Line: 3 ");
  // A NUL in the text ends the message: it stays one string.
  EXPECT_EQ(Compose(0, kValues, kPath, 3, "ab%cde", '\0'), "ab");
}

struct CutCase {
  const char* file;
  int line;
  std::int32_t options;
  std::size_t path_length;  // of the base name; 0: kPath
  std::size_t text_length;
  std::string expected;
};

TEST(MessageLayout, PrefixAndTextAreCutTo1023Characters) {
  const std::string x(5000, 'x');
  const std::string f(5000, 'f');
  const CutCase cases[] = {
      {__FILE__, __LINE__, 0, 0, 1022, x.substr(0, 1022)},
      {__FILE__, __LINE__, 0, 0, 1023, x.substr(0, 1023)},
      {__FILE__, __LINE__, 0, 0, 1024, x.substr(0, 1023)},
      {__FILE__, __LINE__, 0, 0, 5000, x.substr(0, 1023)},
      // "Line: 42 " takes 9 bytes, leaving 1014 for the text.
      {__FILE__, __LINE__, DBGOPT_LINE, 0, 1014, "Line: 42 " + x.substr(0, 1014)},
      {__FILE__, __LINE__, DBGOPT_LINE, 0, 1015, "Line: 42 " + x.substr(0, 1014)},
      {__FILE__, __LINE__, DBGOPT_LINE, 0, 5000, "Line: 42 " + x.substr(0, 1014)},
      // A prefix of 1021 and of exactly 1022 bytes, whole.
      {__FILE__, __LINE__, DBGOPT_FILE, 1014, 5000, "File: " + f.substr(0, 1014) + " xx"},
      {__FILE__, __LINE__, DBGOPT_FILE, 1015, 5000, "File: " + f.substr(0, 1015) + " x"},
      // A longer prefix is cut after 1022 bytes, the text keeps one byte.
      {__FILE__, __LINE__, DBGOPT_FILE, 1016, 5000, "File: " + f.substr(0, 1016) + "x"},
      {__FILE__, __LINE__, DBGOPT_FILE | DBGOPT_LINE, 5000, 5000, "File: " + f.substr(0, 1016) + "x"},
      {__FILE__, __LINE__, DBGOPT_FILE, 5000, 0, "File: " + f.substr(0, 1016)},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    const std::string path = c.path_length == 0 ? kPath : "C:\\dir\\" + f.substr(0, c.path_length);
    EXPECT_EQ(Compose(c.options, kValues, path.c_str(), 42, "%s", x.substr(0, c.text_length).c_str()),
              c.expected);
  }
  // With every item, the items behind the cut are lost whole or in part.
  const std::string path = "\\" + f;
  const std::string all = Compose(0x1F, kValues, path.c_str(), 42, "%s", x.c_str());
  EXPECT_EQ(all, "Time: 12 Delta: 345 Pid: 678 Tid: 910 File: " + f.substr(0, 1022 - 44) + "x");
}

// ---------------------------------------------------------------------------
// Messages in "DebugOutput".  The binary runs on a private /dev/shm, so the
// channel is this test's alone: no viewer of the user drains it first and no
// other process prints into it.  Each test still looks only for the records
// that carry its own marker.

struct Drained {
  std::vector<std::string> strings;  // the NUL-terminated strings
  std::string unterminated;          // bytes after the last NUL
};

Drained DrainChannel(CTraceObject& reader, bool expect_whole = true) {
  std::vector<unsigned char> buffer(RAVELIN_CHANNEL_CAPACITY);
  long read = 0;
  int wrapped = 0;
  Drained out;
  EXPECT_EQ(reader.Read(buffer.data(), RAVELIN_CHANNEL_CAPACITY, &read, &wrapped), 0);
  if (expect_whole) {
    EXPECT_EQ(wrapped, 0) << "DebugOutput overflowed and records were lost";
  }
  std::size_t begin = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(read); ++i) {
    if (buffer[i] != 0) continue;
    out.strings.emplace_back(reinterpret_cast<const char*>(buffer.data()) + begin, i - begin);
    begin = i + 1;
  }
  out.unterminated.assign(reinterpret_cast<const char*>(buffer.data()) + begin, read - begin);
  return out;
}

class DebugOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPrivateShm()) GTEST_SKIP() << "no private /dev/shm: " << PrivateShmFailure();
    ASSERT_NE(reader_.m_pSharedMemory, nullptr);
    _DebugPrintOn();
    _SetDebugOptions(DBGOPT_ALL);
    DrainChannel(reader_, false);  // room for what this test writes
  }
  void TearDown() override {
    _DebugPrintOn();
    _SetDebugOptions(DBGOPT_ALL);
  }

  // Drains the channel and keeps this test's records.
  void Collect() {
    Drained d = DrainChannel(reader_);
    EXPECT_EQ(d.unterminated.find(marker_), std::string::npos) << "a record without its NUL";
    for (auto& s : d.strings)
      if (s.find(marker_) != std::string::npos) records_.push_back(std::move(s));
  }
  std::vector<std::string> Records() {
    Collect();
    return std::exchange(records_, {});
  }
  // The one record that holds `text`.
  std::string Only(const std::string& text) {
    std::string found;
    int count = 0;
    for (const auto& r : records_)
      if (r.find(text) != std::string::npos) {
        found = r;
        ++count;
      }
    EXPECT_EQ(count, 1) << "records holding " << text;
    return found;
  }

  CTraceObject reader_{kDebugChannel};
  const std::string marker_ = UniqueName("mark");
  std::vector<std::string> records_;
};

// Reads the numeric items named by `labels` from the front of a record,
// strictly: each label, a signed decimal, one blank.  `rest` receives what
// follows them.
struct Items {
  std::vector<long> values;
  std::string rest;
};

bool ParseItems(const std::string& record, std::initializer_list<const char*> labels,
                Items* items) {
  items->values.clear();
  const char* p = record.data();
  const char* const end = p + record.size();
  for (const char* label : labels) {
    const std::size_t n = std::strlen(label);
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, label, n) != 0) return false;
    p += n;
    long value = 0;
    const auto r = std::from_chars(p, end, value);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return false;
    items->values.push_back(value);
    p = r.ptr + 1;
  }
  items->rest.assign(p, end);
  return true;
}

const std::initializer_list<const char*> kNumericItems = {"Time: ", "Delta: ", "Pid: ", "Tid: "};

TEST_F(DebugOutput, EveryItemWithTheCallersIds) {
  ASSERT_EQ(_DebugPrintEx("C:\\work\\src\\parser.src", 42, "hello %s", marker_.c_str()), 0);
  const long macro_line = __LINE__ + 1;
  ASSERT_EQ(RAVELIN_DEBUG("macro %s", marker_.c_str()), 0);
  Collect();
  Items items;
  ASSERT_TRUE(ParseItems(Only("hello"), kNumericItems, &items)) << Only("hello");
  EXPECT_EQ(items.rest, "File: parser.src Line: 42 hello " + marker_);
  EXPECT_GE(items.values[0], 0);  // Time
  EXPECT_GE(items.values[1], 0);  // Delta
  EXPECT_EQ(items.values[2], ::getpid());
  EXPECT_EQ(items.values[3], GetTid());
  // The macro passes this file (no backslash in it: the whole path) and line.
  ASSERT_TRUE(ParseItems(Only("macro"), kNumericItems, &items));
  EXPECT_EQ(items.rest,
            "File: " + std::string(__FILE__) + " Line: " + std::to_string(macro_line) +
                " macro " + marker_);
}

TEST_F(DebugOutput, OptionsAreStoredWholeAndOnlyTheItemBitsCount) {
  struct Case {
    const char* file;
    int line;
    long set;
    std::int32_t stored;
    const char* prefix;  // null: the full prefix
  };
  const Case cases[] = {
      {__FILE__, __LINE__, 0, 0, ""},
      {__FILE__, __LINE__, 0x20, 0x20, ""},
      {__FILE__, __LINE__, -1, -1, nullptr},
      {__FILE__, __LINE__, static_cast<long>(INT32_MIN) | DBGOPT_LINE, INT32_MIN | DBGOPT_LINE,
       "Line: 7 "},
      {__FILE__, __LINE__, -0x1F - 1, -0x20, ""},  // ...11100000
      {__FILE__, __LINE__, 0x100000000L | DBGOPT_LINE, DBGOPT_LINE, "Line: 7 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    CASE_TRACE(c);
    _SetDebugOptions(c.set);
    EXPECT_EQ(g_lDebugOptions.load(), c.stored);
    const std::string text = "case" + std::to_string(n++) + " " + marker_;
    ASSERT_EQ(_DebugPrintEx("C:\\a\\b.src", 7, "%s", text.c_str()), 0);
    Collect();
    const std::string record = Only(text);
    if (c.prefix != nullptr) {
      EXPECT_EQ(record, c.prefix + text);
    } else {
      Items items;
      ASSERT_TRUE(ParseItems(record, kNumericItems, &items)) << record;
      EXPECT_EQ(items.rest, "File: b.src Line: 7 " + text);
    }
  }
  // _DebugPrint writes the text alone whatever the options.
  _SetDebugOptions(DBGOPT_ALL);
  ASSERT_EQ(_DebugPrint("plain %s", marker_.c_str()), 0);
  Collect();
  EXPECT_EQ(Only("plain"), "plain " + marker_);
}

TEST_F(DebugOutput, LongMessagesArriveAsOneRecordOf1024Bytes) {
  const std::string text = marker_ + std::string(3000, 'y');
  ASSERT_EQ(_DebugPrint("%s", text.c_str()), 0);
  _SetDebugOptions(DBGOPT_LINE);
  ASSERT_EQ(_DebugPrintEx("x", 5, "%s", text.c_str()), 0);
  // A prefix that needs more than 1022 bytes: its cut leaves no room for the
  // marker, so the record is found by its file name.
  const std::string path = "\\" + marker_ + std::string(2000, 'f');
  _SetDebugOptions(DBGOPT_FILE);
  ASSERT_EQ(_DebugPrintEx(path.c_str(), 5, "%s", text.c_str()), 0);
  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], text.substr(0, 1023));
  EXPECT_EQ(records[1], "Line: 5 " + text.substr(0, 1015));
  EXPECT_EQ(records[2], "File: " + path.substr(1, 1016) + text[0]);
}

TEST_F(DebugOutput, SwitchOnOffAndToggle) {
  auto arrives = [&](const std::string& tag) {
    const std::string text = tag + " " + marker_;
    EXPECT_EQ(_DebugPrint("%s", text.c_str()), 0);
    EXPECT_EQ(_DebugPrintEx("f", 1, "%s", text.c_str()), 0);
    int count = 0;
    for (const auto& r : Records()) count += r.find(text) != std::string::npos;
    EXPECT_TRUE(count == 0 || count == 2) << tag;
    return count == 2;
  };
  EXPECT_EQ(g_bDebugPrint.load(), 1);
  EXPECT_TRUE(arrives("on"));
  _DebugPrintOff();
  EXPECT_EQ(g_bDebugPrint.load(), 0);
  EXPECT_FALSE(arrives("off"));
  _DebugPrintToggle();
  EXPECT_EQ(g_bDebugPrint.load(), 1);
  EXPECT_TRUE(arrives("toggled on"));
  _DebugPrintToggle();
  EXPECT_EQ(g_bDebugPrint.load(), 0);
  EXPECT_FALSE(arrives("toggled off"));
  _DebugPrintOn();
  EXPECT_EQ(g_bDebugPrint.load(), 1);
  EXPECT_TRUE(arrives("on again"));
  _DebugPrintOn();
  EXPECT_EQ(g_bDebugPrint.load(), 1);
  // Any non-zero state toggles to 0.
  g_bDebugPrint.store(7);
  _DebugPrintToggle();
  EXPECT_EQ(g_bDebugPrint.load(), 0);
  g_bDebugPrint.store(-1);
  _DebugPrintToggle();
  EXPECT_EQ(g_bDebugPrint.load(), 0);
}

TEST_F(DebugOutput, DeltaCountsFromTheLastPrefixedMessageOnly) {
  _SetDebugOptions(DBGOPT_TIME);
  const auto print_ex = [&](const char* tag) {
    ASSERT_EQ(_DebugPrintEx("f", 1, "%s %s", tag, marker_.c_str()), 0);
  };
  print_ex("first");
  std::this_thread::sleep_for(250ms);
  ASSERT_EQ(_DebugPrint("between %s", marker_.c_str()), 0);
  std::this_thread::sleep_for(250ms);
  print_ex("second");
  print_ex("third");
  Collect();
  auto read = [&](const char* tag, long* time, long* delta) {
    const std::string r = Only(tag);
    Items items;
    ASSERT_TRUE(ParseItems(r, {"Time: ", "Delta: "}, &items)) << r;
    EXPECT_EQ(items.rest, std::string(tag) + " " + marker_);
    *time = items.values[0];
    *delta = items.values[1];
  };
  long t1, d1, t2, d2, t3, d3;
  read("first", &t1, &d1);
  read("second", &t2, &d2);
  read("third", &t3, &d3);
  // _DebugPrint between them did not restart Delta: it spans both pauses.
  EXPECT_GE(d2, 500000);
  EXPECT_GE(t2 - t1, 500);
  // The second message did restart it.
  EXPECT_LT(d3, 500000);
  EXPECT_GE(t3, t2);
}

// Checks inside a child process: reports the failed condition and fails the
// child.
#define CHILD_CHECK(cond)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                             \
    }                                                                       \
  } while (0)

TEST_F(DebugOutput, OffCreatesNothingAndTheFirstMessageCreatesEverything) {
  const std::string marker = marker_;
  const pid_t child = Spawn([&marker] {
    internal::ForgetForTesting();
    _DebugPrintOff();
    CHILD_CHECK(_DebugPrint("off %s", marker.c_str()) == 0);
    CHILD_CHECK(_DebugPrintEx("f", 1, "off %s", marker.c_str()) == 0);
    CHILD_CHECK(g_pDebugTrace.load() == nullptr);
    CHILD_CHECK(g_pDeltaWatch.load() == nullptr && g_pTimeWatch.load() == nullptr);
    // The process id is cached all the same.
    CHILD_CHECK(g_lDebugPid.load() == ::getpid());
    _DebugPrintOn();
    // _DebugPrint creates the writer, never the stopwatches.
    CHILD_CHECK(_DebugPrint("plain %s", marker.c_str()) == 0);
    CHILD_CHECK(internal::WritersCreated() == 1 && g_pDebugTrace.load() != nullptr);
    CHILD_CHECK(g_pDeltaWatch.load() == nullptr && g_pTimeWatch.load() == nullptr);
    _SetDebugOptions(DBGOPT_TIME);
    CHILD_CHECK(_DebugPrintEx("f", 1, "first %s", marker.c_str()) == 0);
    CHILD_CHECK(internal::StopwatchesCreated() == 1 && internal::WritersCreated() == 1);
    CHILD_CHECK(g_pDeltaWatch.load() != nullptr && g_pTimeWatch.load() != nullptr);
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);
  Collect();
  for (const auto& r : records_) EXPECT_EQ(r.find("off"), std::string::npos) << r;
  EXPECT_EQ(Only("plain"), "plain " + marker_);
  // Time and Delta of the first message both count from the creation of the
  // stopwatches, just before.
  const std::string first = Only("first");
  Items items;
  ASSERT_TRUE(ParseItems(first, {"Time: ", "Delta: "}, &items)) << first;
  EXPECT_EQ(items.rest, "first " + marker_);
  EXPECT_GE(items.values[0], 0);
  EXPECT_GE(items.values[1], 0);
  EXPECT_LE(items.values[0] * 1000, items.values[1] + 50000) << first;
}

TEST_F(DebugOutput, ManyThreadsPrintTheirFirstMessagesAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kMessages = 20;
  const std::string payload(150, 'p');
  const std::string marker = marker_;
  // The child prints while this process drains, so that the channel never
  // has to hold everything at once.
  const pid_t child = Spawn([&] {
    internal::ForgetForTesting();
    _SetDebugOptions(DBGOPT_ALL);
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int m = 0; m < kMessages; ++m)
          if (_DebugPrintEx("C:\\t\\first.src", t, "%s t%02d m%02d %s", marker.c_str(), t, m,
                            payload.c_str()) != 0)
            failures.fetch_add(1);
      });
    for (auto& th : threads) th.join();
    CHILD_CHECK(failures.load() == 0);
    CHILD_CHECK(internal::WritersCreated() == 1);
    CHILD_CHECK(internal::StopwatchesCreated() == 1);
    return 0;
  });
  std::atomic<bool> done{false};
  std::thread drainer([&] {
    while (!done.load()) {
      Collect();
      std::this_thread::sleep_for(2ms);
    }
  });
  const int status = WaitChild(child);
  done.store(true);
  drainer.join();
  ASSERT_EQ(status, 0);
  Collect();

  std::set<std::pair<int, int>> seen;
  std::map<int, long> tid_of_thread;
  std::set<long> tids;
  for (const auto& r : records_) {
    SCOPED_TRACE(r);
    // Every item, and the text to its last byte: the message arrived whole.
    Items items;
    ASSERT_TRUE(ParseItems(r, {"Time: ", "Delta: ", "Pid: ", "Tid: ", "File: first.src Line: "},
                           &items));
    const int t = static_cast<int>(items.values[4]);
    int m = -1;
    ASSERT_EQ(std::sscanf(items.rest.c_str() + marker_.size(), " t%*d m%d", &m), 1);
    char expected[64];
    std::snprintf(expected, sizeof expected, " t%02d m%02d ", t, m);
    EXPECT_EQ(items.rest, marker_ + expected + payload);
    EXPECT_GE(items.values[0], 0);
    EXPECT_EQ(items.values[2], child);
    EXPECT_TRUE(seen.emplace(t, m).second) << "twice";
    const long tid = items.values[3];
    auto [it, fresh] = tid_of_thread.emplace(t, tid);
    EXPECT_EQ(it->second, tid) << "a thread's id changed";
    if (fresh) tids.insert(tid);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kMessages));
  EXPECT_EQ(tids.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(DebugOutput, AForkedChildPrintsItsOwnIds) {
  _SetDebugOptions(DBGOPT_PID | DBGOPT_TID);
  // The parent's ids are cached before the fork.
  ASSERT_EQ(_DebugPrintEx("f", 1, "parent %s", marker_.c_str()), 0);
  const std::string marker = marker_;
  const pid_t child = Spawn([&marker] {
    CHILD_CHECK(g_lDebugPid.load() == 0);
    CHILD_CHECK(_DebugPrintEx("f", 1, "child main %s", marker.c_str()) == 0);
    long rc = -1;
    std::thread([&] { rc = _DebugPrintEx("f", 1, "child thread %s", marker.c_str()); }).join();
    CHILD_CHECK(rc == 0);
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);
  Collect();
  const std::string parent_ids =
      "Pid: " + std::to_string(::getpid()) + " Tid: " + std::to_string(GetTid()) + " ";
  const std::string child_ids = "Pid: " + std::to_string(child) + " Tid: ";
  EXPECT_EQ(Only("parent"), parent_ids + "parent " + marker_);
  EXPECT_EQ(Only("child main"), child_ids + std::to_string(child) + " child main " + marker_);
  const std::string thread_record = Only("child thread");
  Items items;
  ASSERT_TRUE(ParseItems(thread_record, {"Pid: ", "Tid: "}, &items)) << thread_record;
  EXPECT_EQ(items.rest, "child thread " + marker_);
  EXPECT_EQ(items.values[0], child);
  EXPECT_NE(items.values[1], child);
  EXPECT_NE(items.values[1], GetTid());
}

// A process stopped while it owns the channel mutex (Ctrl-Z on a program
// that prints in a loop): a message fails with E_FAIL instead of waiting for
// it, and once the owner has let go the next message arrives.
TEST_F(DebugOutput, AStoppedOwnerOfTheMutexFailsMessagesInsteadOfHangingThem) {
  Watchdog dog(60s);
  ASSERT_EQ(_DebugPrint("first %s", marker_.c_str()), 0);  // the writer exists
  Gate locked;
  const pid_t owner = Spawn([&] {
    platform::NamedMutex* m = nullptr;
    CHILD_CHECK(platform::NamedMutex::Open(std::string(kDebugChannel) + "_SharedMutex", &m) ==
                platform::Error::kNone);
    CHILD_CHECK(LockWithoutBound(m));
    CHILD_CHECK(locked.Open());
    ::raise(SIGSTOP);
    m->Unlock();
    return 0;
  });
  ASSERT_TRUE(locked.Wait(20000));
  ASSERT_TRUE(WaitUntil([&] {
    int status = 0;
    return ::waitpid(owner, &status, WUNTRACED | WNOHANG) == owner && WIFSTOPPED(status);
  }));
  const double t0 = NowMs();
  const long stalled = _DebugPrint("stalled %s", marker_.c_str());
  const double took = NowMs() - t0;
  ::kill(owner, SIGCONT);
  EXPECT_EQ(WaitChild(owner), 0);
  EXPECT_EQ(stalled, E_FAIL);
  EXPECT_LT(took, 5000);
  ASSERT_EQ(_DebugPrint("after %s", marker_.c_str()), 0);
  std::vector<std::string> texts;
  for (const auto& r : Records()) texts.push_back(r.substr(0, r.find(' ')));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "after"}));
}

}  // namespace
}  // namespace ravelin::debug
