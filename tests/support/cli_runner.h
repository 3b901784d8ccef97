// The ravelin command run as a real program in a child process: on pipes or
// on a pseudo-terminal, with the helpers that wait for its viewer to attach.
#ifndef RAVELIN_TESTS_SUPPORT_CLI_RUNNER_H
#define RAVELIN_TESTS_SUPPORT_CLI_RUNNER_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ravelin/ravelin.h"
#include "support/test_support.h"

namespace ravelin::test {

// The command under test.
extern const char* const kCli;

struct Result {
  int status = -1;  // exit status, 128 + signal, or -1 when it ran past its limit
  std::string out, err;
};

std::vector<std::string> SplitLines(const std::string& text);

// `text` with the pid of each "TAG[PID]: " mark that `send -t` and `run -t`
// write (at the start of a line, or after a '|') made "PID", for the
// tests that check the rest of the text: "web[4711]: x" is "web[PID]: x".
std::string MaskPids(const std::string& text);

// A child running `program` (the command unless given) with pipes on its
// standard streams.  The child dies with the test process.
class Tool {
 public:
  // env: extra "NAME=value" entries; "NAME" alone removes the variable.
  explicit Tool(std::vector<std::string> args, const std::vector<std::string>& env = {},
                const char* program = kCli);
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  // Stops a child that still runs with SIGTERM, so that the tool removes
  // what it was the last to hold, and kills it if it does not end.
  ~Tool();

  // This process's environment with `changes` applied (as for the
  // constructor's `env`).
  static std::vector<std::string> Environment(const std::vector<std::string>& changes);

  pid_t pid() const { return pid_; }
  int out_fd() const { return out_; }

  // Writes `data` to the child's standard input; a child that stops
  // reading early ends the writing, not the test.
  void Input(const std::string& data);
  void CloseInput();
  void CloseOutput();

  // Reads standard output until `done` holds for what was read, the output
  // ends, or `limit` passes.
  bool ReadUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit);

  // Closes standard input, reads both outputs to their end and waits for the
  // exit; kills the child when it runs past `limit`.
  Result Finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_;
};

// Runs the command to its end with `input` on its standard input.
Result RunTool(const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::string>& env = {});

// `ravelin send -c channel` with `lines` on its standard input, each one
// message, to its end.
Result SendLines(const std::string& channel, const std::vector<std::string>& lines);

// Runs the command on a new pseudo-terminal, as a user at a terminal would,
// calls `while_running` meanwhile, and returns everything the terminal
// received (in `out`) and the exit status.
Result RunOnTerminal(const std::vector<std::string>& tool_args, const std::vector<std::string>& env,
                     const std::function<void()>& while_running);

// The listing's entry for the channel `name`; false when there is none.
bool FindChannel(const std::string& name, ravelin::ChannelInfo* out);

// Until a viewer's listener is attached to `name` and has raised the flag.
bool WaitAttached(const std::string& name);

// A viewer on `channel` with the given options, stopped by --count and,
// whatever happens, by a generous --duration.
std::unique_ptr<Tool> StartViewer(const std::string& channel, std::vector<std::string> options,
                                  const std::vector<std::string>& env = {});

}  // namespace ravelin::test

#endif
