/*
 * Opens the platform layer's regions, events and mutexes by name for tests, turning a failed event
 * or mutex open into a test failure, and forks a child that stops while it holds a mutex.
 */
#include "support/named_objects.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ravelin::test {

using platform::Error;

std::string FilePath(const std::string& name) { return platform::ObjectFilePath(name); }

bool FileExists(const std::string& name) {
  struct stat st;
  return ::lstat(FilePath(name).c_str(), &st) == 0;
}

platform::Object* Region(const std::string& name, bool* created, Error* err) {
  platform::Object* o = nullptr;
  bool c = false;
  Error e = platform::AcquireObject(platform::Kind::kRegion, name, 4096, &o, &c);
  if (created) *created = c;
  if (err) *err = e;
  return o;
}

platform::NamedEvent* Event(const std::string& name) {
  platform::NamedEvent* e = nullptr;
  EXPECT_EQ(platform::NamedEvent::Open(name, &e), Error::kNone);
  return e;
}

platform::NamedMutex* Mutex(const std::string& name) {
  platform::NamedMutex* m = nullptr;
  EXPECT_EQ(platform::NamedMutex::Open(name, &m), Error::kNone);
  return m;
}

bool LockWithoutBound(platform::NamedMutex* m) {
  // Only a timeout counts as not taken; with any other result the caller goes on as the owner.
  return m->Lock(platform::NamedMutex::kInfinite) != platform::NamedMutex::LockResult::kTimedOut;
}

pid_t SpawnStoppedOwner(const std::string& mutex_name, Gate& locked) {
  return Spawn([&] {
    platform::NamedMutex* m = nullptr;
    if (platform::NamedMutex::Open(mutex_name, &m) != Error::kNone) return 1;
    if (!LockWithoutBound(m)) return 2;
    // Opened only once the mutex is held. The child may not have stopped yet when the parent's
    // Wait returns, so the parent must wait for the stop as well.
    if (!locked.Open()) return 3;
    ::raise(SIGSTOP);
    m->Unlock();
    return 0;
  });
}

}  // namespace ravelin::test
