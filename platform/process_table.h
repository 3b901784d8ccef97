// The process table: one slot per live process of the user, whose liveness
// the kernel keeps.
//
// The table is the file ".procs" in the layout's folder: a header page and a
// 32-bit generation per slot.  A process claims a free slot by taking an
// open-file-description write lock on the slot's byte (kSlotLockBase + slot)
// and raising the slot's generation.  The kernel drops the lock when the
// process dies (SIGKILL included), so a token (slot and generation) names a
// live process exactly while its slot's lock is held and the generation is
// still the token's.
//
// Each slot has a second byte, its hold byte (kHoldLockBase + slot), locked
// through a description of its own.  The slot byte says whether the process
// itself lives: owners of mutexes and roles are judged by it.  The hold
// byte says whether the objects the process holds are still mapped by
// somebody: holders are judged by it.  The two differ after a fork.  The
// child's fork handler closes its reference to the slot byte's description
// at once, so a parent that dies owns nothing any more; but it keeps the
// hold byte's description until its first call has recorded it as a holder
// of what it inherited, so that a parent that exits first leaves the
// objects in place for the child that still maps them (the daemon pattern:
// fork, then the parent returns from main).  A slot is claimed only when
// both of its bytes are free.
#ifndef RAVELIN_PLATFORM_PROCESS_TABLE_H
#define RAVELIN_PLATFORM_PROCESS_TABLE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/error.h"
#include "platform/owned.h"

namespace ravelin::platform {

inline constexpr char kProcessTableName[] = ".procs";
inline constexpr std::uint32_t kSlots = 65536;                  // slot 0 is never used
inline constexpr off_t kSlotLockBase = off_t{1} << 20;          // lock byte of slot s: base + s
inline constexpr off_t kHoldLockBase = kSlotLockBase + kSlots;  // hold byte of slot s: base + s
inline constexpr off_t kTableLockBytes = 2 * off_t{kSlots};     // both kinds, from kSlotLockBase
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
  // Whether `token` names a live process (its slot byte).  Errors count as
  // alive: waiting a little longer is safer than taking a live owner's lock.
  bool Alive(std::uint32_t token) const;
  // Whether the holds of `token` still count (its hold byte): the process
  // lives, or a forked descendant still carries what it held.
  bool HolderAlive(std::uint32_t token) const;
  // Whether any process but this one holds a slot or carries holds.  Asked
  // at exit, after LetGoOfHolds.
  bool OthersAlive() const;
  // At exit: gives up this process's reference to its hold byte and tells
  // whether a forked descendant still carries it (one that has not yet
  // recorded holds of its own).  The holds of this process must then stay.
  bool LetGoOfHolds();
  // In the child of a fork: forgets the parent's slot without releasing it,
  // and keeps the parent's hold byte until DropInheritedHolds.
  void ForgetAfterFork();
  // Whether this process still carries the holds of an ancestor.
  bool CarriesInheritedHolds() const { return static_cast<bool>(inherited_holds_); }
  // After a forked child recorded itself as holder of what it inherited.
  void DropInheritedHolds() { inherited_holds_.reset(); }

 private:
  UniqueFd fd_;
  UniqueFd holds_fd_;         // a description of its own: the hold byte's lock
  UniqueFd inherited_holds_;  // a fork child's reference to an ancestor's hold byte
  Mapping map_;
  std::uint32_t token_ = 0;
  const std::uint32_t* generations() const;
  bool ByteHeld(std::uint32_t token, off_t base) const;
};

// Whether `token` is alive (its slot byte), or its holds still count (its
// hold byte), judged through a descriptor of the table opened for reading
// (a process that holds no slot, such as a lister).
bool TokenAliveInTable(int table_fd, std::uint32_t token);
bool HolderAliveInTable(int table_fd, std::uint32_t token);

}  // namespace ravelin::platform

#endif
