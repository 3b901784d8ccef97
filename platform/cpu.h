// The processor's spin-wait hint.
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

}  // namespace ravelin::platform

#endif
