// A private shared-memory filesystem for a test process.
//
// "DebugOutput" is every process's channel, and a developer of a program
// that uses Ravelin keeps a viewer on it.  Tests that need the channel to
// themselves run in a mount namespace of their own with an empty tmpfs on
// /dev/shm: the test process and every process it starts then see a
// machine on which nobody else traces.
#ifndef RAVELIN_TESTS_SUPPORT_PRIVATE_SHM_H
#define RAVELIN_TESTS_SUPPORT_PRIVATE_SHM_H

#include <functional>
#include <string>

namespace ravelin::test {

// Moves the calling process into a new mount namespace (and, without root,
// a user namespace that maps the user to itself) and mounts an empty tmpfs
// of `megabytes` on /dev/shm.  Must run while the process has one thread.
// False, with the reason in *why, where the system does not permit it; the
// process is then unchanged.
bool EnterPrivateShm(std::string* why, unsigned megabytes = 256);

// Runs `body` in a forked child that moves into a mount namespace of its
// own with a fresh tmpfs of `kilobytes` on /dev/shm, and returns what the
// body returned: "" when its checks held, else their failures.  When the
// namespace cannot be made the result starts with "skip: " and gives the
// reason.  *status is the child's exit status, 128 + n when signal n ended
// it, -1 when it ran past `limit_s` seconds.
std::string RunInOwnShm(unsigned kilobytes, const std::function<std::string()>& body, int* status,
                        int limit_s = 120);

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
