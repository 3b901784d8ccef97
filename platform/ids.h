// Process and thread ids as 32-bit values, read without a system call after
// the first use in each thread, and refreshed in the child of a fork; and
// the command name of a process, for messages that name one.
#ifndef RAVELIN_PLATFORM_IDS_H
#define RAVELIN_PLATFORM_IDS_H

#include <cstddef>
#include <cstdint>

namespace ravelin::platform {

// getpid() of the calling process.
std::uint32_t ProcessId();
// The kernel id of the calling thread (gettid), as `ps -L` shows it.
std::uint32_t ThreadId();

// The command name of process `pid` as `ps -o comm` shows it (at most 15
// bytes, from /proc/<pid>/comm), NUL-terminated in `out`; false when it
// cannot be read (no such process, no /proc).  Whether `pid` still is the
// process the caller means is the caller's to check.
bool ProcessCommandName(std::uint32_t pid, char* out, std::size_t size);

namespace internal {
// The fork child handler's part (fork.h): forget the parent's ids.
void ResetIdsAfterFork();
}  // namespace internal

}  // namespace ravelin::platform

#endif
