// Atomic accesses to plain words: the words of a mapping that other
// processes share (object headers, the region header, the process table),
// and the futex words of this process.  Every such access in the library
// goes through one of these helpers, named after its ordering.
//
// Why plain words and not std::atomic: the shared layouts are fixed binary
// records that processes of every build (32- and 64-bit, other releases)
// map and write; std::atomic<T> promises neither their size nor their
// representation, and a futex needs the address of a plain 32-bit word.
// The compiler's __atomic builtins on a naturally aligned word of 32 bits
// (or of a pointer's width, for this process's own words) are single
// lock-free instructions, so another process sees each access whole.
//
// The orderings, and when each is the right one:
//  * Relaxed: the word alone matters.  A field that a lock serialises (the
//    ring header under the channel mutex, holders under the namespace
//    lock), a hint read without the lock, a counter.  The access still
//    happens exactly once and whole: a value checked is the value used, and
//    a writer killed between two stores leaves each word either old or new.
//  * Acquire and release: publication.  A store-release of a word after the
//    data it vouches for (a header's `ready`, a slot's generation, a lock
//    word given back, a drain count after the emptied ring), and a
//    load-acquire of that word before the data is read.  Read-modify-writes
//    that take a lock acquire, those that give one back release.
//  * Sequentially consistent: the sleep and wake-up protocols (the mutex's
//    waiters bit and sleeper count, the event's state and waiter count) and
//    the role lock's taker records.  There a thread stores one word and
//    then loads another, while the other side stores the second and loads
//    the first; only a single total order of both keeps each side from
//    missing the other's store (a sleeper never misses a wake-up, a waker
//    never misses a sleeper).
//
// A compare-exchange stores `desired` when *p holds *expected and returns
// true; otherwise it loads the current value into *expected and returns
// false.  Its failure ordering is the load part of its success ordering.
#ifndef RAVELIN_PLATFORM_SHARED_ATOMIC_H
#define RAVELIN_PLATFORM_SHARED_ATOMIC_H

#include <type_traits>

namespace ravelin::platform {

// The value's type is the word's: only the word's address deduces T.
template <class T>
using AtomicValue = std::type_identity_t<T>;

template <class T>
inline T LoadRelaxed(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class T>
inline void StoreRelaxed(T* p, AtomicValue<T> v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline T FetchAddRelaxed(T* p, AtomicValue<T> v) {
  return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline T FetchSubRelaxed(T* p, AtomicValue<T> v) {
  return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline T FetchOrRelaxed(T* p, AtomicValue<T> v) {
  return __atomic_fetch_or(p, v, __ATOMIC_RELAXED);
}

template <class T>
inline T LoadAcquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
inline void StoreRelease(T* p, AtomicValue<T> v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <class T>
inline T ExchangeAcquire(T* p, AtomicValue<T> v) {
  return __atomic_exchange_n(p, v, __ATOMIC_ACQUIRE);
}
template <class T>
inline T ExchangeRelease(T* p, AtomicValue<T> v) {
  return __atomic_exchange_n(p, v, __ATOMIC_RELEASE);
}
template <class T>
inline T FetchAddRelease(T* p, AtomicValue<T> v) {
  return __atomic_fetch_add(p, v, __ATOMIC_RELEASE);
}
// Takes a lock word: acquire on success, relaxed on failure (nothing was
// taken, so nothing is read under it).
template <class T>
inline bool CompareExchangeAcquire(T* p, T* expected, AtomicValue<T> desired) {
  return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}
// Gives a lock word back: release on success, relaxed on failure (it was
// not ours to give).
template <class T>
inline bool CompareExchangeRelease(T* p, T* expected, AtomicValue<T> desired) {
  return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED);
}
// Publishes `desired` or reads what another thread published: acquire and
// release on success, acquire on failure.
template <class T>
inline bool CompareExchangeAcqRel(T* p, T* expected, AtomicValue<T> desired) {
  return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

template <class T>
inline T LoadSeqCst(const T* p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <class T>
inline void StoreSeqCst(T* p, AtomicValue<T> v) {
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline T FetchAddSeqCst(T* p, AtomicValue<T> v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline T FetchSubSeqCst(T* p, AtomicValue<T> v) {
  return __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline T FetchOrSeqCst(T* p, AtomicValue<T> v) {
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline T FetchAndSeqCst(T* p, AtomicValue<T> v) {
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline bool CompareExchangeSeqCst(T* p, T* expected, AtomicValue<T> desired) {
  return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

}  // namespace ravelin::platform

#endif
