// Helpers for the platform tests: the store's objects by name.
#ifndef RAVELIN_TESTS_NAMED_OBJECTS_H
#define RAVELIN_TESTS_NAMED_OBJECTS_H

#include <sys/types.h>

#include <string>

#include "platform/error.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"
#include "support/gate.h"

namespace ravelin::test {

// The file behind an object name, and whether it exists (links included).
std::string FilePath(const std::string& name);
bool FileExists(const std::string& name);

// A 4096-byte region by name (created or opened), or null; `created` and
// `err` report how it went.
platform::Object* Region(const std::string& name, bool* created = nullptr,
                         platform::Error* err = nullptr);
// The event or mutex by name; a failed open fails the test and gives null.
platform::NamedEvent* Event(const std::string& name);
platform::NamedMutex* Mutex(const std::string& name);

// Takes `m` without bound, as a test's owner of a mutex does.  False only in
// a process without a token (it could not claim one), which no test means:
// the caller fails.
[[nodiscard]] bool LockWithoutBound(platform::NamedMutex* m);

// Forks the owner that a program stopped with Ctrl-Z leaves: it takes the
// mutex `mutex_name`, opens `locked` and stops itself (SIGSTOP) holding the
// mutex; continued, it lets go and ends with 0 (1: no mutex, 2: not taken,
// 3: the gate failed).  The caller waits for `locked`, then WaitStopped.
pid_t SpawnStoppedOwner(const std::string& mutex_name, Gate& locked);

}  // namespace ravelin::test

#endif
