// The place of a case in a table of cases, for the trace of its checks:
//
//   struct Case {
//     CaseAt at;
//     int input, expected;
//   };
//   const Case cases[] = {{CASE_AT, 1, 2}, {CASE_AT, 3, 4}};
//   for (const Case& c : cases) {
//     CASE_TRACE(c);
//     EXPECT_EQ(F(c.input), c.expected);
//   }
//
// A check that fails inside the loop then names the file and line of its
// case, not only the line of the check.
#ifndef RAVELIN_TESTS_SUPPORT_CASE_AT_H
#define RAVELIN_TESTS_SUPPORT_CASE_AT_H

#include <gtest/gtest.h>

namespace ravelin::test {

struct CaseAt {
  const char* file;
  int line;
};

}  // namespace ravelin::test

// Where the case that is being written stands: the first member of an entry.
#define CASE_AT (::ravelin::test::CaseAt{__FILE__, __LINE__})

// Traces the checks of the rest of the scope with the place of case `c`, an
// entry whose member `at` is its CaseAt.
#define CASE_TRACE(c)                                                                      \
  const ::testing::ScopedTrace RAVELIN_CASE_TRACE_NAME(__LINE__)((c).at.file, (c).at.line, \
                                                                 "the case")
#define RAVELIN_CASE_TRACE_NAME(line) RAVELIN_CASE_TRACE_CONCAT(case_trace_, line)
#define RAVELIN_CASE_TRACE_CONCAT(a, b) a##b

#endif
