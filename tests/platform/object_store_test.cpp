// Named objects across real processes: create or open, their lifetime with
// their holders, leftovers of killed processes, one kind per name.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/object_store.h"
#include "support/gate.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;

TEST(SharedRegion, CreateOrOpenAcrossProcessesKeepsTheBytes) {
  Watchdog dog(60s);
  const std::string name = UniqueName("region");
  bool created = false;
  Object* o = Region(name, &created);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(created);
  std::memcpy(o->payload(), "parent", 7);

  // Same process: the same object, not new.
  bool again = true;
  EXPECT_EQ(Region(name, &again), o);
  EXPECT_FALSE(again);

  EXPECT_EQ(RunChild([&] {
              bool c = true;
              Object* child = Region(name, &c);
              if (child == nullptr || c) return 1;
              if (std::memcmp(child->payload(), "parent", 7) != 0) return 2;
              std::memcpy(child->payload(), "child!", 7);
              return 0;
            }),
            0);
  EXPECT_STREQ(reinterpret_cast<char*>(o->payload()), "child!");
}

TEST(SharedRegion, StateEndsWithTheLastHolderAndNoFileRemains) {
  Watchdog dog(60s);
  const std::string name = UniqueName("lifetime");
  // A child creates and fills the region and ends normally: nothing remains.
  EXPECT_EQ(RunChild([&] {
              bool c = false;
              Object* o = Region(name, &c);
              if (o == nullptr || !c) return 1;
              std::memset(o->payload(), 0xAB, 4096);
              return FileExists(name) ? 0 : 2;
            }),
            0);
  EXPECT_FALSE(FileExists(name));
  bool created = false;
  Object* o = Region(name, &created);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(o->payload()[0], 0);
}

TEST(SharedRegion, LeftoverOfAKilledProcessIsReclaimedFresh) {
  Watchdog dog(60s);
  const std::string name = UniqueName("stale");
  // This process lives in the process table before the kill: otherwise a
  // test process ending meanwhile may be the user's last live one, and the
  // last one removes every leftover as it leaves.
  ASSERT_NE(Region(UniqueName("stale-anchor")), nullptr);
  Gate gate;
  pid_t pid = Spawn([&] {
    Object* o = Region(name);
    if (o == nullptr) return 1;
    std::memset(o->payload(), 0xCD, 4096);
    gate.Open();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(gate.Wait());
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);
  EXPECT_TRUE(FileExists(name)) << "a killed process cannot clean up";
  bool created = false;
  Object* o = Region(name, &created);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(created) << "nobody held it: it no longer exists as an object";
  EXPECT_EQ(o->payload()[0], 0);
  Object* again = nullptr;
  EXPECT_EQ(OpenExistingObject(Kind::kRegion, name, &again), Error::kNone);
}

TEST(SharedRegion, AKilledHolderLeavesTheObjectToTheOthersAndTheLastNormalEndRemovesIt) {
  Watchdog dog(60s);
  const std::string name = UniqueName("shared-life");
  Gate made, joined, leave;
  pid_t creator = Spawn([&] {
    Object* o = Region(name);
    if (o == nullptr) return 1;
    std::memcpy(o->payload(), "first", 6);
    made.Open();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(made.Wait());
  pid_t joiner = Spawn([&] {
    bool created = true;
    Object* o = Region(name, &created);
    if (o == nullptr || created || std::memcmp(o->payload(), "first", 6) != 0) return 1;
    joined.Open();
    leave.Wait();
    return 0;
  });
  ASSERT_TRUE(joined.Wait());
  ::kill(creator, SIGKILL);
  EXPECT_EQ(WaitChild(creator), 128 + SIGKILL);
  EXPECT_TRUE(FileExists(name)) << "a live holder remains";
  Object* live = nullptr;
  EXPECT_EQ(OpenExistingObject(Kind::kRegion, name + "-absent", &live), Error::kNotFound);
  leave.Open();
  EXPECT_EQ(WaitChild(joiner), 0);
  EXPECT_FALSE(FileExists(name)) << "the last live holder ended normally";
}

// A forked child that opens again what it inherited, and does nothing that
// needs its identity, holds it all the same: the parent's normal end does not
// remove it from under the child.
TEST(SharedRegion, AForkedChildThatReopensWhatItInheritedHoldsIt) {
  Watchdog dog(60s);
  const std::string name = UniqueName("inherited");
  Gate reopened, released, leave_child, leave_parent;
  pid_t parent = Spawn([&] {
    if (Region(name) == nullptr) return 1;
    pid_t child = Spawn([&] {
      bool created = true;
      if (Region(name, &created) == nullptr || created) return 1;
      reopened.Open();
      return leave_child.Wait() ? 0 : 2;
    });
    if (!reopened.Wait()) return 2;
    ReleaseProcessObjects();  // what the parent's normal end does first
    released.Open();
    if (!leave_parent.Wait()) return 3;
    leave_child.Open();
    return WaitChild(child);
  });
  ASSERT_TRUE(released.Wait());
  EXPECT_TRUE(FileExists(name)) << "the child holds it";
  leave_parent.Open();
  EXPECT_EQ(WaitChild(parent), 0);
}

TEST(SharedRegion, HeldObjectsKeepNoDescriptorOpen) {
  ASSERT_NE(Region(UniqueName("fd-first")), nullptr);
  auto open_fds = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  const int before = open_fds();
  for (int i = 0; i < 50; ++i) ASSERT_NE(Region(UniqueName("fd")), nullptr);
  EXPECT_EQ(open_fds(), before);
}

TEST(SharedRegion, OpenExistingFindsOnlyLiveObjects) {
  Object* o = nullptr;
  EXPECT_EQ(OpenExistingObject(Kind::kRegion, UniqueName("absent"), &o), Error::kNotFound);
  EXPECT_EQ(o, nullptr);
}

TEST(Namespace, ANameHeldByAnotherKindCannotBeCreated) {
  const std::string name = UniqueName("kind");
  ASSERT_NE(Event(name), nullptr);
  Error err = Error::kNone;
  EXPECT_EQ(Region(name, nullptr, &err), nullptr);
  EXPECT_EQ(err, Error::kWrongKind);
  // Also when the event is held by another process only.
  const std::string other = UniqueName("kind2");
  Gate gate, done;
  pid_t pid = Spawn([&] {
    NamedEvent* e = nullptr;
    if (NamedEvent::Open(other, &e) != Error::kNone) return 1;
    gate.Open();
    done.Wait();
    return 0;
  });
  ASSERT_TRUE(gate.Wait());
  EXPECT_EQ(Region(other, nullptr, &err), nullptr);
  EXPECT_EQ(err, Error::kWrongKind);
  done.Open();
  EXPECT_EQ(WaitChild(pid), 0);
}

}  // namespace
}  // namespace ravelin::platform
