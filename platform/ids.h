// Process and thread ids as 32-bit values, read without a system call after
// the first use in each thread, and refreshed in the child of a fork.
#ifndef RAVELIN_PLATFORM_IDS_H
#define RAVELIN_PLATFORM_IDS_H

#include <cstdint>

namespace ravelin::platform {

// getpid() of the calling process.
std::uint32_t ProcessId();
// The kernel id of the calling thread (gettid), as `ps -L` shows it.
std::uint32_t ThreadId();

namespace internal {
// The fork child handler's part (fork.h): forget the parent's ids.
void ResetIdsAfterFork();
}  // namespace internal

}  // namespace ravelin::platform

#endif
