// The region header's fields as the region's operations read and write
// them.  The header lives in memory that other processes write: every field
// is read and written exactly once per use, as a whole 32-bit access
// (relaxed: the channel mutex orders the ring's fields, platform/
// shared_atomic.h), so that the compiler never re-reads a value after it
// was checked.
#ifndef RAVELIN_REGION_HEADER_FIELDS_H
#define RAVELIN_REGION_HEADER_FIELDS_H

#include <cstdint>

#include "platform/shared_atomic.h"

namespace ravelin::region {

inline std::int32_t LoadField(const std::int32_t& field) { return platform::LoadRelaxed(&field); }
inline void StoreField(std::int32_t& field, std::int32_t v) { platform::StoreRelaxed(&field, v); }

}  // namespace ravelin::region

#endif
