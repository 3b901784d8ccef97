// The main of the test binaries whose tests need the channel "DebugOutput"
// to themselves: the whole binary, and every process it starts, runs on a
// private /dev/shm, entered before gtest or any test starts a thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/private_shm.h"

int main(int argc, char** argv) {
  std::string why;
  const bool on = ravelin::test::EnterPrivateShm(&why);
  ravelin::test::internal::SetPrivateShm(on, on ? std::string() : why);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
