// Runs a program on a /dev/shm of its own (support/private_shm.h), for the
// checks outside the test binaries that write into "DebugOutput" (the
// micro-benchmarks of the debug functions): a user's viewer on the machine
// neither sees their messages nor keeps the channel from them.  Exits 77
// (skipped) where the namespace cannot be made.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/private_shm.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 64;
  }
  std::string why;
  if (!ravelin::test::EnterPrivateShm(&why)) {
    std::printf("skipped: no private /dev/shm: %s\n", why.c_str());
    return 77;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return 126;
}
