/*
 * Passes single bytes through a pipe between processes, so an Open that comes before its Wait is
 * kept until then.
 */
#include "support/gate.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ravelin::test {

Gate::Gate() {
  if (::pipe(fds_) != 0) {
    ADD_FAILURE() << "no pipe for a gate";
    fds_[0] = fds_[1] = -1;
  }
}

Gate::~Gate() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

bool Gate::Open() {
  const bool ok = ::write(fds_[1], "x", 1) == 1;
  EXPECT_TRUE(ok) << "a gate could not be opened";
  return ok;
}

bool Gate::Wait(int ms) {
  if (fds_[0] < 0) return false;
  struct pollfd p = {fds_[0], POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c;
  // A hang-up also makes poll return 1; the read then gives 0 and the wait fails.
  return ::read(fds_[0], &c, 1) == 1;
}

}  // namespace ravelin::test
