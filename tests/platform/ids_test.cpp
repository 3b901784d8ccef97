// Process and thread ids: the kernel's, also in a forked child.
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/ids.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;

TEST(Ids, ProcessAndThreadIdsAreTheKernelsAlsoAfterAFork) {
  EXPECT_EQ(ProcessId(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(ThreadId(), static_cast<std::uint32_t>(::gettid()));
  // Calling ThreadId here, before the fork, means that an id remembered from the parent would show
  // up as wrong in the child.
  std::uint32_t parent_tid = ThreadId();
  EXPECT_EQ(RunChild([&] {
              // The child reports through its exit status, since a failed EXPECT in another
              // process would not reach this test's results.
              bool ok = ProcessId() == static_cast<std::uint32_t>(::getpid()) &&
                        ThreadId() == static_cast<std::uint32_t>(::gettid()) &&
                        ThreadId() != parent_tid;
              return ok ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace ravelin::platform
