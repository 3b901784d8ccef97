/*
 * Starts detached threads, passing the function and its argument to the new thread in a heap
 * record that changes owner once the thread exists.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <new>

namespace ravelin::platform {
namespace {

struct Start {
  void (*fn)(void*);
  void* arg;
};

void* Trampoline(void* p) {
  // The record is copied and freed before fn runs, so it does not stay allocated for the thread's
  // lifetime.
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  s.fn(s.arg);
  return nullptr;
}

}  // namespace

Error StartThread(void (*fn)(void*), void* arg) {
  auto* s = new (std::nothrow) Start{fn, arg};
  if (s == nullptr) return Error::kNoMemory;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    delete s;
    return Error::kNoMemory;
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The library's threads take no signals meant for the application.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  // The new thread inherits the mask in force here, so signals must stay blocked across this call.
  int rc = ::pthread_create(&t, &attr, Trampoline, s);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started, so the record is still ours to free.
    delete s;
    return rc == EAGAIN ? Error::kBusy : Error::kSystem;
  }
  return Error::kNone;
}

}  // namespace ravelin::platform
