// Puts the terminal back as the ui found it when the process ends without
// unwinding: a fatal signal in any thread (a crash in a callback, an abort,
// a signal whose default action ends the process).
//
// Arm() saves the terminal's modes and the bytes that leave the ui's screen
// (keypad off, mouse reports off, attributes reset, cursor shown, the
// alternate screen left), and installs a handler for every such signal.
// The handler does only what is safe in a signal handler: one write(), one
// tcsetattr(), then the signal's default action, so that the process still
// ends as the signal says (a core dump included).  The ui's ordinary exits
// (q, Ctrl-C, SIGINT, SIGTERM, SIGHUP) go through the screen's own restore
// and Disarm() first.
#ifndef RAVELIN_TOOLS_UI_TERMINAL_GUARD_H
#define RAVELIN_TOOLS_UI_TERMINAL_GUARD_H

#include <termios.h>

#include <string>

namespace ravelin::tools::ui {

// fd: the terminal; saved: its modes before the ui changed them; undo: the
// bytes to write (at most 1 KiB are kept).
void ArmTerminalGuard(int fd, const struct termios& saved, const std::string& undo);
// After the screen has been restored: the handlers do nothing more.
void DisarmTerminalGuard();

}  // namespace ravelin::tools::ui

#endif
