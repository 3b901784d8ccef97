// The text of a debug message (debug/prefix.h), with chosen values and no
// channel: the base name in single- and double-byte locales, the items'
// order and layout, and the cuts to 1023 characters.
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "debug/prefix.h"
#include "ravelin/ravelin.h"
#include "support/case_at.h"
#include "support/test_support.h"

namespace ravelin::debug {
namespace {

using namespace ravelin::test;

// Base names.

struct BaseCase {
  CaseAt at;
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
      {CASE_AT, "C:\\work\\src\\parser.src", "parser.src"},
      {CASE_AT, "parser.src", "parser.src"},
      {CASE_AT, "C:\\work\\", ""},
      {CASE_AT, "\\", ""},
      {CASE_AT, "", ""},
      {CASE_AT, "/home/u/src/parser.src", "/home/u/src/parser.src"},
      {CASE_AT, "a\\b/c\\d/e.cpp", "d/e.cpp"},
      {CASE_AT, "\\\\server\\share", "share"},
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
        {CASE_AT, "src\\\x81\\name.src", "\x81\\name.src"},
        {CASE_AT, "\x81\\", "\x81\\"},
        {CASE_AT, "\x81\\\\tail", "tail"},
        // Two characters (0xD6 0xD0 and 0xCE 0xC4), then a real separator.
        {CASE_AT, "a\\\xd6\xd0\xce\xc4\\b.cpp", "b.cpp"},
        // A lead byte that the end cuts off stands for itself.
        {CASE_AT, "x\\\x81", "\x81"},
        {CASE_AT, "C:\\plain\\ascii.src", "ascii.src"},
    };
    CheckBaseNames(std::begin(cases), std::end(cases));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == kSkipped) GTEST_SKIP() << "no zh_CN.GBK locale could be built here (localedef)";
  EXPECT_EQ(rc, 0) << "the child's failures are shown above";
}

TEST(BaseName, TakesEveryBackslashByteOutsideADoubleByteLocale) {
  const BaseCase single[] = {
      {CASE_AT, "src\\\x81\\name.src", "name.src"},
      {CASE_AT, "\x81\\", ""},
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
      {CASE_AT, "r\xc3\xa9pertoire\\\xc3\xa9t\xc3\xa9.src", "\xc3\xa9t\xc3\xa9.src"},
      {CASE_AT, "src\\\x81\\name.src", "name.src"},
      {CASE_AT, "\xff\\x", "x"},
  };
  CheckBaseNames(std::begin(cases), std::end(cases));
}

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
  CaseAt at;
  std::int32_t options;
  PrefixValues values;
  const char* path;
  const char* expected;
};

TEST(MessageLayout, ItemsStandInFixedOrderAndEndInABlank) {
  const LayoutCase cases[] = {
      {CASE_AT, 0x1F, kValues, kPath,
       "Time: 12 Delta: 345 Pid: 678 Tid: 910 File: parser.src Line: 42 hello"},
      {CASE_AT, 0, kValues, kPath, "hello"},
      {CASE_AT, 0x20, kValues, kPath, "hello"},
      {CASE_AT, -1, kValues, kPath,
       "Time: 12 Delta: 345 Pid: 678 Tid: 910 File: parser.src Line: 42 hello"},
      {CASE_AT, INT32_MIN | 0x20, kValues, kPath, "hello"},
      {CASE_AT, DBGOPT_FILE, kValues, kPath, "File: parser.src hello"},
      {CASE_AT, DBGOPT_LINE, kValues, kPath, "Line: 42 hello"},
      {CASE_AT, DBGOPT_TIME, kValues, kPath, "Time: 12 Delta: 345 hello"},
      {CASE_AT, DBGOPT_PID, kValues, kPath, "Pid: 678 hello"},
      {CASE_AT, DBGOPT_TID, kValues, kPath, "Tid: 910 hello"},
      {CASE_AT, DBGOPT_LINE | DBGOPT_TID | DBGOPT_FILE, kValues, kPath,
       "Tid: 910 File: parser.src Line: 42 hello"},
      {CASE_AT, DBGOPT_FILE, kValues, "parser.src", "File: parser.src hello"},
      {CASE_AT, DBGOPT_FILE, kValues, "C:\\work\\", "File:  hello"},
      {CASE_AT, DBGOPT_FILE, kValues, nullptr, "File:  hello"},
      {CASE_AT,
       DBGOPT_TIME | DBGOPT_PID,
       {-5, INT32_MIN, INT32_MAX, 0},
       kPath,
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
  CaseAt at;
  std::int32_t options;
  std::size_t path_length;  // of the base name; 0: kPath
  std::size_t text_length;
  std::string expected;
};

TEST(MessageLayout, PrefixAndTextAreCutTo1023Characters) {
  const std::string x(5000, 'x');
  const std::string f(5000, 'f');
  const CutCase cases[] = {
      {CASE_AT, 0, 0, 1022, x.substr(0, 1022)},
      {CASE_AT, 0, 0, 1023, x.substr(0, 1023)},
      {CASE_AT, 0, 0, 1024, x.substr(0, 1023)},
      {CASE_AT, 0, 0, 5000, x.substr(0, 1023)},
      // "Line: 42 " takes 9 bytes, leaving 1014 for the text.
      {CASE_AT, DBGOPT_LINE, 0, 1014, "Line: 42 " + x.substr(0, 1014)},
      {CASE_AT, DBGOPT_LINE, 0, 1015, "Line: 42 " + x.substr(0, 1014)},
      {CASE_AT, DBGOPT_LINE, 0, 5000, "Line: 42 " + x.substr(0, 1014)},
      // A prefix of 1021 and of exactly 1022 bytes, whole.
      {CASE_AT, DBGOPT_FILE, 1014, 5000, "File: " + f.substr(0, 1014) + " xx"},
      {CASE_AT, DBGOPT_FILE, 1015, 5000, "File: " + f.substr(0, 1015) + " x"},
      // A longer prefix is cut after 1022 bytes, the text keeps one byte.
      {CASE_AT, DBGOPT_FILE, 1016, 5000, "File: " + f.substr(0, 1016) + "x"},
      {CASE_AT, DBGOPT_FILE | DBGOPT_LINE, 5000, 5000, "File: " + f.substr(0, 1016) + "x"},
      {CASE_AT, DBGOPT_FILE, 5000, 0, "File: " + f.substr(0, 1016)},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    const std::string path = c.path_length == 0 ? kPath : "C:\\dir\\" + f.substr(0, c.path_length);
    EXPECT_EQ(
        Compose(c.options, kValues, path.c_str(), 42, "%s", x.substr(0, c.text_length).c_str()),
        c.expected);
  }
  // With every item, the items behind the cut are lost whole or in part.
  const std::string path = "\\" + f;
  const std::string all = Compose(0x1F, kValues, path.c_str(), 42, "%s", x.c_str());
  EXPECT_EQ(all, "Time: 12 Delta: 345 Pid: 678 Tid: 910 File: " + f.substr(0, 1022 - 44) + "x");
}

}  // namespace
}  // namespace ravelin::debug
