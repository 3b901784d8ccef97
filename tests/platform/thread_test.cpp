// Threads the library starts for itself.
#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/ids.h"
#include "platform/thread.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;

// The started thread stores its own id into a local of the test, which waits for a nonzero value
// and compares it with the id of the calling thread.
TEST(Thread, StartThreadRunsTheBodyOnAThreadOfItsOwn) {
  std::atomic<std::uint32_t> tid{0};
  ASSERT_EQ(
      StartThread([](void* p) { static_cast<std::atomic<std::uint32_t>*>(p)->store(ThreadId()); },
                  &tid),
      Error::kNone);
  ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_NE(tid.load(), ThreadId());
}

}  // namespace
}  // namespace ravelin::platform
