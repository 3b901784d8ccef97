// The processor's spin-wait and cache hints.
#ifndef RAVELIN_PLATFORM_CPU_H
#define RAVELIN_PLATFORM_CPU_H

namespace ravelin::platform {

// Tells the core that the thread spins on a memory word: on x86 the pause
// instruction, which yields the core's resources to its sibling thread and
// avoids a pipeline flush when the word changes.  Does nothing elsewhere.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Asks for the cache line at `p` in a state that lets this core write it
// (taking it away from a core that holds it), so that a store that comes
// later does not wait for the transfer.  A hint: nothing is read or
// written, any address is fine.  On x86 this is PREFETCHW, which the
// compiler emits for __builtin_prefetch only when told that the processor
// has it; a processor without it runs it as a no-op, where a read prefetch
// would bring the line shared and leave the store to wait for the upgrade.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// Asks for the cache line at `p` to be read soon, so that several lines
// that a loop reads one after another travel at once.  A hint, like
// PrefetchForWrite.
inline void PrefetchForRead(const void* p) { __builtin_prefetch(p, 0, 3); }

}  // namespace ravelin::platform

#endif
