// What the transports of the tracing and logging tools share: a private
// folder for the files they write, running a command, and the reader's wait
// for the writers, since these tools hand their records over in files once
// the writers are done rather than record by record.
#ifndef RAVELIN_BENCH_TOOL_SUPPORT_H
#define RAVELIN_BENCH_TOOL_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "records.h"

namespace ravelin::bench {

// A new empty folder under $TMPDIR (or /tmp) whose name starts with
// `prefix`; empty when none could be made.
std::string MakeTempDir(const char* prefix);
// Removes `path` and everything under it; nothing when it is empty.
void RemoveTree(const std::string& path);

// Runs argv[0] (searched on PATH) with the rest as its arguments and waits
// for it.  Returns its exit status, 127 when it could not be started, 128 +
// the signal when one ended it; *output gets what it printed (both streams),
// unless output is null.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);
// Starts the same without waiting, its output thrown away; the process id,
// or -1 when it could not be started.
pid_t StartCommand(const std::vector<std::string>& argv);

// The reader's wait: until every writer has closed its end (c->writers_done)
// or the parent stops the run.  False when stopped.
bool WaitForWriters(Control* c);

}  // namespace ravelin::bench

#endif
