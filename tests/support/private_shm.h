// A private shared-memory filesystem for a test process.
//
// "DebugOutput" is every process's channel, and a developer of a program
// that uses Ravelin keeps a viewer on it.  Tests that need the channel to
// themselves run in a mount namespace of their own with an empty tmpfs on
// /dev/shm: the test process and every process it starts then see a
// machine on which nobody else traces.
#ifndef RAVELIN_TESTS_SUPPORT_PRIVATE_SHM_H
#define RAVELIN_TESTS_SUPPORT_PRIVATE_SHM_H

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace ravelin::test {

// Moves the calling process into a new mount namespace (and, without root,
// a user namespace that maps the user to itself) and mounts an empty tmpfs
// of `megabytes` on /dev/shm.  Must run while the process has one thread.
// False, with the reason in *why, where the system does not permit it; the
// process is then unchanged.
bool EnterPrivateShm(std::string* why, unsigned megabytes = 256);

// What a case run by RunInOwnShm reports: "" when every check held, else a
// line for each check that failed.
using Report = std::string;

// Runs `body` in a forked child that moves into a mount namespace of its
// own with a fresh tmpfs of `kilobytes` on /dev/shm, and returns what the
// body returned.  When the namespace cannot be made the result starts with
// "skip: " and gives the reason.  *status is the child's exit status,
// 128 + n when signal n ended it, -1 when it ran past `limit` (it is then
// killed, and the result says so).
Report RunInOwnShm(unsigned kilobytes, const std::function<Report()>& body, int* status,
                   std::chrono::milliseconds limit);

// A check inside such a body, where a failed gtest assertion would stay in
// the child: a failure adds its place and condition to the `report` in scope.
#define CASE_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) report += std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond "\n"; \
  } while (0)

// The test around such a body: skipped where the namespace cannot be made,
// else failed unless the body ended normally with an empty report.  `limit`
// must stay below the test's watchdog, so that a hung body fails the test
// instead of aborting the binary.
#define EXPECT_IN_OWN_SHM(kilobytes, limit, ...)                               \
  do {                                                                         \
    int status_ = -1;                                                          \
    const ::ravelin::test::Report report_ =                                    \
        ::ravelin::test::RunInOwnShm(kilobytes, __VA_ARGS__, &status_, limit); \
    if (report_.rfind("skip: ", 0) == 0) GTEST_SKIP() << report_.substr(6);    \
    EXPECT_EQ(status_, 0) << "128 + n: killed by signal n; -1: hung";          \
    EXPECT_EQ(report_, "");                                                    \
  } while (0)

// Whether this test binary runs on a private /dev/shm (set by the main of
// the binaries that link private_shm_main.cpp).  Tests that need the
// channel "DebugOutput" to themselves skip, with `PrivateShmFailure()` as the
// reason, when it does not.
bool OnPrivateShm();
const std::string& PrivateShmFailure();

namespace internal {
// Set once by that main, before any test runs.
void SetPrivateShm(bool on, std::string failure);
}  // namespace internal

}  // namespace ravelin::test

#endif
