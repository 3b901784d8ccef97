// The process-wide state of the debug functions.
//
// Every variable is atomic: the functions run on any thread without a lock,
// and each value is read whole.  The writer and the stopwatches are created
// once per process, under a creation lock that only the first messages
// take; from then on they are only read.  None of them is ever released.
#ifndef RAVELIN_DEBUG_DEBUG_STATE_H
#define RAVELIN_DEBUG_DEBUG_STATE_H

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "debug/stopwatch.h"
#include "ravelin/ravelin.h"

namespace ravelin::debug {

// The debug layer's stage among the fork handlers (platform/fork.h): after
// the channel layer's.
inline constexpr int kDebugForkStage = 1;

// The channel every message goes to.
inline constexpr const char* kDebugChannel = RAVELIN_DEBUG_CHANNEL;

// Printing is on while non-zero.
extern std::atomic<std::int32_t> g_bDebugPrint;
// The option bits, all 32 of them as last set.
extern std::atomic<std::int32_t> g_lDebugOptions;
// The writer on "DebugOutput"; null until the first printed message.
extern std::atomic<CTraceObject*> g_pDebugTrace;
// The process id, cached by the first _DebugPrintEx; 0 until then, and again
// in the child of a fork until its first _DebugPrintEx.
extern std::atomic<std::int32_t> g_lDebugPid;
// Delta: restarted after every _DebugPrintEx.  Time: started once.  Both
// null until the first _DebugPrintEx prints.  g_pTimeWatch is published
// before g_pDeltaWatch, so a thread that sees the latter sees both.
extern std::atomic<CStopwatch*> g_pDeltaWatch;
extern std::atomic<CStopwatch*> g_pTimeWatch;

// _DebugPrintEx and _DebugPrint with their arguments as a va_list, for the
// other faces of the debug functions (the C API).
long PrintExV(const char* file, long line, const char* format, std::va_list args);
long PrintV(const char* format, std::va_list args);

namespace internal {

// How many writers and how many pairs of stopwatches this process created.
int WritersCreated();
// How many times a message set the writer up (the first, and the retries
// after failures).
int WriterSetUps();
int StopwatchesCreated();

// Forgets the writer and the stopwatches, without releasing them, and the
// counts above, so that the next message behaves as the first message of a
// process.  Only for a process that ends soon (a test's forked child), and
// only while no thread prints.
void ForgetForTesting();

}  // namespace internal

}  // namespace ravelin::debug

#endif
