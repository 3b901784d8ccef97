// Helpers for the platform tests: the store's objects by name.
#ifndef RAVELIN_TESTS_NAMED_OBJECTS_H
#define RAVELIN_TESTS_NAMED_OBJECTS_H

#include <string>

#include "platform/error.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_store.h"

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

}  // namespace ravelin::test

#endif
