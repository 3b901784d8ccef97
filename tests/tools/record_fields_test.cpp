// The fields the store keeps beside a record's bytes, read from its text.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_at.h"
#include "support/test_support.h"
#include "tools/record_fields.h"

namespace {

using ravelin::test::CaseAt;

using namespace std::string_literals;
using ravelin::tools::ReadRecordFields;
using ravelin::tools::RecordFields;
using ravelin::tools::RecordMessage;

TEST(RecordFields, TheDebugPrefixGivesWriterTimeIdsFileAndLine) {
  struct Case {
    CaseAt at;
    std::string text;
    std::optional<std::int64_t> writer_ms, delta_us, pid, tid, line_no;
    std::optional<std::string> source;
    std::string message;  // what follows the prefix
  };
  const std::vector<Case> cases = {
      {CASE_AT, "Time: 12 Delta: 80 Pid: 4711 Tid: 4712 File: a b.cpp Line: 42 text", 12, 80, 4711,
       4712, 42, "a b.cpp", "text"},
      {CASE_AT, "Pid: 5 Tid: 6 x", std::nullopt, std::nullopt, 5, 6, std::nullopt, std::nullopt,
       "x"},
      {CASE_AT, "File: x.cpp Line: 3 ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3,
       "x.cpp", ""},
      {CASE_AT, "plain words", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "plain words"},
      // A prefix that does not parse is text like any other.
      {CASE_AT, "Time: x Delta: 1 y", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "Time: x Delta: 1 y"},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    RecordFields f = ReadRecordFields(c.text);
    EXPECT_EQ(f.writer_ms, c.writer_ms);
    EXPECT_EQ(f.writer_delta_us, c.delta_us);
    EXPECT_EQ(f.pid, c.pid);
    EXPECT_EQ(f.tid, c.tid);
    EXPECT_EQ(f.line, c.line_no);
    EXPECT_EQ(f.file, c.source);
    EXPECT_EQ(c.text.substr(f.prefix_length), c.message);
  }
}

// The level the text claims, as the tools read the convention (level.h):
// at its start, behind the debug prefix or a tag.
TEST(RecordFields, TheLevelIsWhatTheTextClaims) {
  struct Case {
    CaseAt at;
    std::string text;
    int level;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "error: disk full", 3},
      {CASE_AT, "Time: 1 Delta: 2 Pid: 3 Tid: 4 File: a.cpp Line: 5 <2>critical", 2},
      {CASE_AT, "make: warning: clock skew", 4},
      {CASE_AT, "DEBUG: values", 7},
      {CASE_AT, "plain words", 6},
      {CASE_AT, "no error: here", 6},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    EXPECT_EQ(ReadRecordFields(c.text).level, c.level);
  }
}

// "TAG[PID]: " as send -t and run -t write it gives a tag and a pid; only
// its strict form counts, so that ordinary text with brackets stays text.
TEST(RecordFields, ATagMarkGivesTagAndPid) {
  struct Case {
    CaseAt at;
    std::string text;
    std::optional<std::string> tag;
    std::optional<std::int64_t> pid;
    std::string after;  // the text after the mark (the whole text without one)
    int level = 6;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "web[1234]: hello", "web", 1234, "hello"},
      {CASE_AT, "web[1234]: error: disk full", "web", 1234, "error: disk full", 3},
      {CASE_AT, "a.b/c-d:e[1]: x", "a.b/c-d:e", 1, "x"},
      {CASE_AT, "web[4194304]: highest pid", "web", 4194304, "highest pid"},
      // The prefix's pid wins; the mark after it still gives the tag.
      {CASE_AT, "Pid: 5 Tid: 6 web[77]: x", "web", 5, "x"},
      // Not a mark: each of these is text.
      {CASE_AT, "web: x", std::nullopt, std::nullopt, "web: x"},
      {CASE_AT, "Retry [3]: failed", std::nullopt, std::nullopt, "Retry [3]: failed"},
      {CASE_AT, "error[E0308]: mismatched", std::nullopt, std::nullopt, "error[E0308]: mismatched",
       6},
      {CASE_AT, "[12]: no tag", std::nullopt, std::nullopt, "[12]: no tag"},
      {CASE_AT, "web[]: x", std::nullopt, std::nullopt, "web[]: x"},
      {CASE_AT, "web[0]: x", std::nullopt, std::nullopt, "web[0]: x"},
      {CASE_AT, "web[012]: x", std::nullopt, std::nullopt, "web[012]: x"},
      {CASE_AT, "web[4194305]: x", std::nullopt, std::nullopt, "web[4194305]: x"},
      {CASE_AT, "web[12345678]: x", std::nullopt, std::nullopt, "web[12345678]: x"},
      {CASE_AT, "web[12]:x", std::nullopt, std::nullopt, "web[12]:x"},
      {CASE_AT, "web[12]", std::nullopt, std::nullopt, "web[12]"},
      {CASE_AT,
       "w\x01"
       "b[12]: x",
       std::nullopt, std::nullopt,
       "w\x01"
       "b[12]: x"},
      {CASE_AT, "<3>web[12]: x", std::nullopt, std::nullopt, "<3>web[12]: x", 3},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    const RecordFields f = ReadRecordFields(c.text);
    EXPECT_EQ(f.tag, c.tag);
    EXPECT_EQ(f.pid, c.pid);
    EXPECT_EQ(f.tag.has_value(), f.tag_end > f.tag_begin);
    EXPECT_EQ(c.text.substr(f.tag ? f.tag_end : f.prefix_length), c.after);
    EXPECT_EQ(f.level, c.level);
  }
}

TEST(RecordFields, TheMessageLeavesOutThePrefixAndTheMarks) {
  struct Case {
    CaseAt at;
    std::string text;
    std::string message, message_with_tag;
  };
  const std::vector<Case> cases = {
      {CASE_AT, "Pid: 5 Tid: 6 web[7]: <3>boom", "boom", "web[7]: boom"},
      {CASE_AT, "Pid: 5 Tid: 6 <4>careful", "careful", "careful"},
      {CASE_AT, "web[7]: error: x", "error: x", "web[7]: error: x"},
      {CASE_AT, "<2>a\0b"s, "a\0b"s, "a\0b"s},
      {CASE_AT, "plain", "plain", "plain"},
      {CASE_AT, "", "", ""},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    const RecordFields f = ReadRecordFields(c.text);
    EXPECT_EQ(RecordMessage(c.text, f), c.message);
    EXPECT_EQ(RecordMessage(c.text, f, /*without_tag=*/false), c.message_with_tag);
  }
  // Fields that do not fit the text (read of another text) leave out
  // nothing they cannot.
  RecordFields wrong = ReadRecordFields("Pid: 5 Tid: 6 web[7]: <3>boom");
  EXPECT_EQ(RecordMessage("short", wrong), "");
  wrong.prefix_length = 0;
  EXPECT_EQ(RecordMessage("short", wrong), "short");
}

TEST(RecordFields, TheUtf8FlagSeesEveryByte) {
  struct Case {
    CaseAt at;
    std::string text;
    bool utf8;
  };
  // Where the bytes fall matters: in a whole eight-byte word or in the
  // tail after the last one.
  const std::vector<Case> cases = {
      {CASE_AT, "ascii only 1234567", true},
      {CASE_AT, "caf\xc3\xa9", true},
      {CASE_AT, "12345678\xc3\xa9 more text", true},
      {CASE_AT, "\xf0\x9f\x98\x80", true},
      {CASE_AT, "\xff", false},
      {CASE_AT, "1234567\xff", false},
      {CASE_AT, "12345678901234\xc3", false},
      {CASE_AT, "1234567890123456\xed\xa0\x80", false},  // a surrogate
      {CASE_AT, "nul \0 inside"s, true},
  };
  for (const Case& c : cases) {
    CASE_TRACE(c);
    EXPECT_EQ(ReadRecordFields(c.text).utf8, c.utf8);
  }
}

}  // namespace
