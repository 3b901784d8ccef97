#include "tools/ui/terminal_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ravelin::tools::ui {
namespace {

// Signals whose default action ends the process and that the ui does not
// take through its signalfd.
constexpr int kFatal[] = {SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,  SIGABRT,  SIGTRAP,
                          SIGSYS,  SIGQUIT,   SIGXCPU, SIGXFSZ, SIGUSR1,  SIGUSR2,
                          SIGALRM, SIGVTALRM, SIGPROF, SIGPWR,  SIGSTKFLT};

// What the handler uses: set before the handlers are installed, read only
// after `g_armed` says so.
int g_fd = -1;
struct termios g_saved;
char g_undo[1024];
std::size_t g_undo_size = 0;
std::atomic<bool> g_armed{false};

// Room to run the handler when the crash was a stack overflow.
alignas(16) char g_alt_stack[64 * 1024];

void OnFatal(int sig) {
  // The first thread to get here restores; others go straight on.
  if (g_armed.exchange(false)) {
    ssize_t ignored = ::write(g_fd, g_undo, g_undo_size);
    (void)ignored;
    ::tcsetattr(g_fd, TCSANOW, &g_saved);
  }
  // SA_RESETHAND gave the signal its default action back: sent again, it
  // ends the process once this handler returns (a fault repeats at once).
  ::raise(sig);
}

}  // namespace

void ArmTerminalGuard(int fd, const struct termios& saved, const std::string& undo) {
  g_fd = fd;
  g_saved = saved;
  // A CAN first: it ends an escape sequence the screen was in the middle
  // of writing, so that the terminal reads what follows afresh.
  g_undo[0] = '\x18';
  g_undo_size = 1 + std::min(undo.size(), sizeof g_undo - 1);
  std::memcpy(g_undo + 1, undo.data(), g_undo_size - 1);
  g_armed.store(true);

  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = &OnFatal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatal) ::sigaction(sig, &action, nullptr);
}

void DisarmTerminalGuard() { g_armed.store(false); }

}  // namespace ravelin::tools::ui
