// The process table: one slot per live process of the user, whose liveness
// the kernel keeps.
//
// The table is the file ".procs" in the layout's folder: a header page and a
// 32-bit generation per slot.  A process claims a free slot by taking an
// open-file-description write lock on the slot's byte (kSlotLockBase + slot)
// and raising the slot's generation.  The kernel drops the lock when the
// process dies (SIGKILL included), so a token (slot and generation) names a
// live process exactly while its slot's lock is held and the generation is
// still the token's.  The child of a fork shares its parent's description
// only until its fork handler closes it; it claims a slot of its own.
#ifndef RAVELIN_PLATFORM_PROCESS_TABLE_H
#define RAVELIN_PLATFORM_PROCESS_TABLE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/error.h"
#include "platform/owned.h"

namespace ravelin::platform {

inline constexpr char kProcessTableName[] = ".procs";
inline constexpr std::uint32_t kSlots = 65536;          // slot 0 is never used
inline constexpr off_t kSlotLockBase = off_t{1} << 20;  // lock byte of slot s: base + s
inline constexpr std::uint32_t kSlotMask = 0xFFFF;
inline constexpr std::uint32_t kGenerationShift = 16;
inline constexpr std::uint32_t kGenerationMask = 0x7FFF;  // 15 bits: tokens fit in 31 bits
// Knuth's multiplicative hash spreads the processes' first tries over the
// table, so that claims rarely meet a taken slot.
inline constexpr std::uint32_t kSlotHashMultiplier = 2654435761u;

inline std::uint32_t TokenSlot(std::uint32_t token) { return token & kSlotMask; }
inline std::uint32_t TokenGeneration(std::uint32_t token) {
  return (token >> kGenerationShift) & kGenerationMask;
}

class ProcessTable {
 public:
  constexpr ProcessTable() = default;
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // Opens the table in the layout's folder (creating it, or replacing one
  // that no live process uses) and claims a slot.  Called with the
  // namespace lock held.
  Error OpenAndClaim(int objects_dir);
  // This process's token; 0 before a claim.
  std::uint32_t token() const { return token_; }
  // Whether `token` names a live process.  Errors count as alive: waiting a
  // little longer is safer than taking a live owner's lock.
  bool Alive(std::uint32_t token) const;
  // Whether any process but this one holds a slot.
  bool OthersAlive() const;
  // In the child of a fork: forgets the parent's slot without releasing it.
  void ForgetAfterFork();

 private:
  UniqueFd fd_;
  Mapping map_;
  std::uint32_t token_ = 0;
  const std::uint32_t* generations() const;
};

// Whether `token` is alive, judged through a descriptor of the table opened
// for reading (a process that holds no slot, such as a lister).
bool TokenAliveInTable(int table_fd, std::uint32_t token);

}  // namespace ravelin::platform

#endif
