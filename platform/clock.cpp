/*
 * Supplies the counter by forwarding to the system layer's monotonic nanosecond reading.
 */
#include "platform/clock.h"

#include "platform/sys.h"

namespace ravelin::platform {

std::int64_t Counter() { return sys::MonotonicNanos(); }

}  // namespace ravelin::platform
