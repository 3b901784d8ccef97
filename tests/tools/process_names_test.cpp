// The writer's command name, looked up from /proc and kept for a while.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/gate.h"
#include "support/test_support.h"
#include "tools/process_names.h"

namespace {

using namespace std::chrono_literals;
using namespace ravelin::test;
using ravelin::tools::ProcessNames;
using ravelin::tools::ReadCommandName;

// A child process renames itself in step with the test through gates, while the test reads its
// name directly and through the ProcessNames cache. Lookup gets its time as an argument, so the
// age limit is tested to the millisecond without sleeping.
TEST(ProcessNames, ANameIsKeptForAWhileThenLookedUpAnew) {
  Watchdog dog(60s);
  Gate named, renamed, rename, end;
  const pid_t child = Spawn([&] {
    ::prctl(PR_SET_NAME, "rvtest-first");
    named.Open();
    if (!rename.Wait()) return 1;
    ::prctl(PR_SET_NAME, "rvtest-second");
    renamed.Open();
    return end.Wait() ? 0 : 2;
  });
  ASSERT_TRUE(named.Wait());
  EXPECT_EQ(ReadCommandName(child), std::optional<std::string>("rvtest-first"));
  ProcessNames names(500ms);
  const auto t0 = ProcessNames::Clock::now();
  const std::string* name = names.Lookup(child, t0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, "rvtest-first");

  rename.Open();
  ASSERT_TRUE(renamed.Wait());
  name = names.Lookup(child, t0 + 499ms);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, "rvtest-first") << "looked up again too soon";
  // An entry exactly 500 ms old has already expired.
  name = names.Lookup(child, t0 + 500ms);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, "rvtest-second");

  end.Open();
  // The child must be reaped first, as a zombie still has its /proc entry.
  ASSERT_EQ(WaitChild(child), 0);
  EXPECT_EQ(ReadCommandName(child), std::nullopt) << "an ended process has no name";
  EXPECT_EQ(names.Lookup(child, t0 + 1000ms), nullptr);
  // 1 << 40 would turn into 0 if cut to 32 bits.
  for (std::int64_t pid : {0ll, -1ll, 1ll << 40})
    EXPECT_EQ(ReadCommandName(pid), std::nullopt) << pid;
}

}  // namespace
