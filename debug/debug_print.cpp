// _DebugPrint, _DebugPrintEx and the switch and option setters.
#include <cstdarg>
#include <new>

#include "debug/debug_state.h"
#include "debug/prefix.h"
#include "platform/clock.h"
#include "platform/fork.h"
#include "platform/ids.h"

namespace ravelin::debug {

std::atomic<std::int32_t> g_bDebugPrint{1};
std::atomic<std::int32_t> g_lDebugOptions{static_cast<std::int32_t>(DBGOPT_ALL)};
std::atomic<CTraceObject*> g_pDebugTrace{nullptr};
std::atomic<std::int32_t> g_lDebugPid{0};
std::atomic<CStopwatch*> g_pDeltaWatch{nullptr};
std::atomic<CStopwatch*> g_pTimeWatch{nullptr};

namespace {

// The creation lock.  Only the first messages of a process take it, and
// only to create the writer or the stopwatches; a thread that finds it taken
// sleeps until the creator is done.  It is a plain word rather than a mutex
// so that the child of a fork, which inherits the word of a parent thread
// that was creating, can simply clear it.
std::atomic<int> g_lCreateLock{0};
std::atomic<int> g_lWritersCreated{0};
std::atomic<int> g_lWriterSetUps{0};
std::atomic<int> g_lStopwatchesCreated{0};

class CreateGuard {
 public:
  CreateGuard() {
    while (g_lCreateLock.exchange(1, std::memory_order_acquire) != 0)
      g_lCreateLock.wait(1, std::memory_order_relaxed);
  }
  ~CreateGuard() {
    g_lCreateLock.store(0, std::memory_order_release);
    g_lCreateLock.notify_all();
  }
  CreateGuard(const CreateGuard&) = delete;
  CreateGuard& operator=(const CreateGuard&) = delete;
};

// How long a process waits after a failed set-up of its writer before a
// message tries again: a lasting cause (a full /dev/shm, the descriptor
// limit) then costs one clock read per message, and a passing one silences
// the process for a second at most.
constexpr std::int64_t kWriterRetryNs = 1000000000;
// When the writer's set-up last failed; 0 while it has not.
std::atomic<std::int64_t> g_lWriterFailedAt{0};

bool RetryDue() {
  const std::int64_t failed = g_lWriterFailedAt.load(std::memory_order_relaxed);
  return failed != 0 && ravelin::platform::Counter() - failed >= kWriterRetryNs;
}

// The stopwatches need no allocation: they live here, built in place by the
// first message.
alignas(CStopwatch) unsigned char g_aDeltaStorage[sizeof(CStopwatch)];
alignas(CStopwatch) unsigned char g_aTimeStorage[sizeof(CStopwatch)];

// In the child of a fork: the cached process id is the parent's, and a
// parent thread that was creating the writer does not exist here.  The
// writer itself stays: the child's first write records it as a holder of
// the channel.
void AfterForkInChild() {
  g_lDebugPid.store(0, std::memory_order_relaxed);
  g_lCreateLock.store(0, std::memory_order_relaxed);
}

// Registered at load: a first message that registered it could race with a
// fork in another thread.
const bool g_fork_handler = ravelin::platform::RegisterForkHandlers(
    kDebugForkStage, ravelin::platform::ForkHandlers{nullptr, nullptr, &AfterForkInChild});

bool HasRegion(CTraceObject* trace) { return trace->m_pSharedMemory != nullptr; }

// The writer, created by the first message; null when it cannot be
// allocated (the next message tries again).  A writer without region (the
// channel could not be opened) is kept, and every message reports the
// failure of its write, until a message at least a second after the failure
// tries again and, when that works, puts a writer with region in its place.
CTraceObject* Writer() {
  CTraceObject* trace = g_pDebugTrace.load(std::memory_order_acquire);
  if (trace != nullptr && (HasRegion(trace) || !RetryDue())) return trace;
  CreateGuard guard;
  trace = g_pDebugTrace.load(std::memory_order_relaxed);
  if (trace != nullptr && (HasRegion(trace) || !RetryDue())) return trace;
  g_lWriterSetUps.fetch_add(1, std::memory_order_relaxed);
  auto* fresh = new (std::nothrow) CTraceObject(kDebugChannel, 0, 0, nullptr);
  if (fresh == nullptr) return trace;
  if (!HasRegion(fresh)) {
    g_lWriterFailedAt.store(ravelin::platform::Counter(), std::memory_order_relaxed);
    if (trace != nullptr) {
      // Nobody has seen this one: the kept writer stays.
      delete fresh;
      return trace;
    }
  } else {
    g_lWriterFailedAt.store(0, std::memory_order_relaxed);
  }
  g_lWritersCreated.fetch_add(1, std::memory_order_relaxed);
  // A writer that other threads may still use is never released.
  g_pDebugTrace.store(fresh, std::memory_order_release);
  return fresh;
}

// The Delta stopwatch, created and started (before the Time stopwatch) by
// the first message of _DebugPrintEx.
CStopwatch* DeltaWatch() {
  CStopwatch* delta = g_pDeltaWatch.load(std::memory_order_acquire);
  if (delta != nullptr) return delta;
  CreateGuard guard;
  delta = g_pDeltaWatch.load(std::memory_order_relaxed);
  if (delta == nullptr) {
    delta = new (g_aDeltaStorage) CStopwatch;
    delta->Start();
    auto* time = new (g_aTimeStorage) CStopwatch;
    time->Start();
    g_lStopwatchesCreated.fetch_add(1, std::memory_order_relaxed);
    g_pTimeWatch.store(time, std::memory_order_release);
    g_pDeltaWatch.store(delta, std::memory_order_release);
  }
  return delta;
}

long WriteMessage(CTraceObject* trace, char* message, std::size_t length) {
  long written = 0;
  int wrapped = 0;
  return trace->Write(message, static_cast<long>(length + 1), &written, &wrapped);
}

}  // namespace

namespace internal {

int WritersCreated() { return g_lWritersCreated.load(std::memory_order_relaxed); }
int WriterSetUps() { return g_lWriterSetUps.load(std::memory_order_relaxed); }
int StopwatchesCreated() { return g_lStopwatchesCreated.load(std::memory_order_relaxed); }

void ForgetForTesting() {
  g_pDebugTrace.store(nullptr, std::memory_order_relaxed);
  g_pDeltaWatch.store(nullptr, std::memory_order_relaxed);
  g_pTimeWatch.store(nullptr, std::memory_order_relaxed);
  g_lWritersCreated.store(0, std::memory_order_relaxed);
  g_lWriterSetUps.store(0, std::memory_order_relaxed);
  g_lStopwatchesCreated.store(0, std::memory_order_relaxed);
  g_lWriterFailedAt.store(0, std::memory_order_relaxed);
}

}  // namespace internal

long PrintExV(const char* file, long line, const char* format, std::va_list args) {
  // The process id is cached before the switch is looked at, and the fork
  // handler that forgets it in a child is in place before it is cached.
  std::int32_t pid = g_lDebugPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::int32_t>(ravelin::platform::ProcessId());
    g_lDebugPid.store(pid, std::memory_order_relaxed);
  }
  if (g_bDebugPrint.load(std::memory_order_relaxed) == 0) return 0;
  CTraceObject* trace = Writer();
  if (trace == nullptr) return E_OUTOFMEMORY;
  CStopwatch* delta = DeltaWatch();

  const std::int32_t options = g_lDebugOptions.load(std::memory_order_relaxed);
  PrefixValues values;
  if ((options & DBGOPT_TIME) != 0) {
    // One counter reading serves both: Delta and Time are taken at the same
    // instant, which saves a clock read per message.
    const std::int64_t now = ravelin::platform::Counter();
    values.delta_us = delta->ElapsedMicrosecondsAt(now);
    values.time_ms = g_pTimeWatch.load(std::memory_order_relaxed)->ElapsedMillisecondsAt(now);
  }
  if ((options & DBGOPT_PID) != 0) values.pid = pid;
  if ((options & DBGOPT_TID) != 0)
    values.tid = static_cast<std::int32_t>(ravelin::platform::ThreadId());

  char message[kMessageBytes];
  const std::size_t length = ComposeMessage(message, options, values, file, line, format, args);
  const long rc = WriteMessage(trace, message, length);
  // Delta counts from the end of this message, whether it reached the
  // channel or not.
  delta->Start();
  return rc;
}

long PrintV(const char* format, std::va_list args) {
  if (g_bDebugPrint.load(std::memory_order_relaxed) == 0) return 0;
  CTraceObject* trace = Writer();
  if (trace == nullptr) return E_OUTOFMEMORY;
  char message[kMessageBytes];
  const std::size_t length = AppendText(message, 0, format, args);
  return WriteMessage(trace, message, length);
}

}  // namespace ravelin::debug

using namespace ravelin::debug;

extern "C" {

RAVELIN_API long _DebugPrintEx(const char* file, long line, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const long rc = PrintExV(file, line, format, args);
  va_end(args);
  return rc;
}

RAVELIN_API long _DebugPrint(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const long rc = PrintV(format, args);
  va_end(args);
  return rc;
}

RAVELIN_API void _DebugPrintOn() { g_bDebugPrint.store(1, std::memory_order_relaxed); }

RAVELIN_API void _DebugPrintOff() { g_bDebugPrint.store(0, std::memory_order_relaxed); }

RAVELIN_API void _DebugPrintToggle() {
  std::int32_t old = g_bDebugPrint.load(std::memory_order_relaxed);
  while (!g_bDebugPrint.compare_exchange_weak(old, old == 0 ? 1 : 0, std::memory_order_relaxed)) {
  }
}

RAVELIN_API void _SetDebugOptions(long options) {
  // Only the low 32 bits are kept: the option word is 32 bits in every
  // build, and its bit 31 is its sign.
  g_lDebugOptions.store(static_cast<std::int32_t>(static_cast<std::uint32_t>(options)),
                        std::memory_order_relaxed);
}

}  // extern "C"
