// CStopwatch: elapsed time on the high-resolution counter, as the debug
// prefix shows it (Time in milliseconds, Delta in microseconds).
//
// The start reading is shared by every thread that prints: one thread may
// restart the stopwatch while others read it, so it is an atomic 64-bit
// value and never seen half-written.
//
// The *At variants take the counter reading from the caller, so that the
// arithmetic can be driven by an injected counter.
#ifndef RAVELIN_DEBUG_STOPWATCH_H
#define RAVELIN_DEBUG_STOPWATCH_H

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

class CStopwatch {
 public:
  // Start reading 0; the frequency is the counter's, read now.
  CStopwatch() : CStopwatch(ravelin::platform::CounterFrequency()) {}
  explicit CStopwatch(std::int64_t frequency) : m_liStart(0), m_liFrequency(frequency) {}
  CStopwatch(const CStopwatch&) = delete;
  CStopwatch& operator=(const CStopwatch&) = delete;

  void Start() { StartAt(ravelin::platform::Counter()); }
  void StartAt(std::int64_t reading) { m_liStart.store(reading, std::memory_order_relaxed); }

  // Microseconds since the last start, as the low 32 bits of the exact
  // quotient: the value wraps at 2^31 microseconds (about 35 minutes).
  std::int32_t ElapsedMicroseconds() const {
    return ElapsedMicrosecondsAt(ravelin::platform::Counter());
  }
  std::int32_t ElapsedMicrosecondsAt(std::int64_t reading) const {
    return Microseconds(m_liStart.load(std::memory_order_relaxed), reading, m_liFrequency);
  }
  // ElapsedMicrosecondsAt / 1000, truncated toward zero: it wraps together
  // with the microseconds.
  std::int32_t ElapsedMillisecondsAt(std::int64_t reading) const {
    return ElapsedMicrosecondsAt(reading) / 1000;
  }

  // (reading - start) * 1000000 / frequency, truncated toward zero, or the
  // undivided product for a frequency of 0; the low 32 bits of the result,
  // taken as signed.  The intermediate values are exact for every input:
  // nothing overflows, however far apart the readings are.
  static std::int32_t Microseconds(std::int64_t start, std::int64_t reading,
                                   std::int64_t frequency);

  std::atomic<std::int64_t> m_liStart;  // counter reading at the last start
  std::int64_t m_liFrequency;           // counts per second
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "the start reading must be readable without a lock");

#endif
