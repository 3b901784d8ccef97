/*
 * Runs programs as child processes and collects their output and exit status. Tool talks to its
 * child over three pipes: construct it, optionally feed it with Input and watch it with ReadUntil,
 * then call Finish, which closes the input, reads the rest and reaps the child. RunTool does this
 * in one call, while RunOnTerminal gives the child a pseudo-terminal instead. Both ways prepare an
 * ExecLine before the fork, so that the child only has to wire its descriptors and exec.
 * StartViewer returns a running Tool after waiting for its channel to show an attached listener.
 */
#include "support/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ravelin::test {

using namespace std::chrono_literals;

const char* const kCli = RAVELIN_CLI_PATH;

namespace {

// A program, its arguments and its environment as execve takes them, built
// before the fork: the child of a process with threads must not allocate.
class ExecLine {
 public:
  ExecLine(const char* program, std::vector<std::string> args,
           const std::vector<std::string>& env_changes)
      : args_(std::move(args)), env_(Tool::Environment(env_changes)) {
    // The program has to go in before any pointer is taken: the insert shifts the strings, and
    // argv_ would point at stale data. From here on args_ and env_ must not change.
    args_.insert(args_.begin(), program);
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  // A copy's argv_ and envp_ would still point into the strings of the object it was copied from.
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  // In the child: runs the program, or ends with 127.
  [[noreturn]] void Exec() const {
    ::execve(args_[0].c_str(), argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// The first "TAG[PID]: " mark of `line` at its start or right after a '|'
// (a syslog line's fields), with the pid as "PID".  By hand: libstdc++'s
// <regex> does not build warning-free under the sanitizers.
std::string MaskPidInLine(const std::string& line) {
  const auto tag_byte = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) == 0 && c != '[' && c != ']' && c != '|' &&
           c != '<';
  };
  for (std::size_t p = 0; p < line.size(); ++p) {
    if (p != 0 && line[p - 1] != '|') continue;
    std::size_t i = p;
    while (i < line.size() && tag_byte(line[i])) ++i;
    if (i == p || i >= line.size() || line[i] != '[') continue;
    const std::size_t digits = i + 1;
    std::size_t end = digits;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // When the digits run to the end of the line, end equals line.size() and the compare sees an
    // empty piece, so it fails without reading past the end. A number with a leading zero is not
    // taken for a pid. "x|app[123]: hi" becomes "x|app[PID]: hi", while "app[012]: hi" stays as it
    // is.
    if (end == digits || line[digits] == '0' || line.compare(end, 3, "]: ") != 0) continue;
    return line.substr(0, digits) + "PID" + line.substr(end);
  }
  return line;
}

}  // namespace

std::string MaskPids(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The piece includes its newline, so line ends survive the masking and a last line without one
    // gains none.
    end = end == std::string::npos ? text.size() : end + 1;
    out += MaskPidInLine(text.substr(start, end - start));
    start = end;
  }
  return out;
}

Tool::Tool(std::vector<std::string> args, const std::vector<std::string>& env,
           const char* program) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the spare pipe ends out of the program. If it inherited the write end of
  // its own input, it would never see end of file there. The copies dup2 makes on 0, 1 and 2 do
  // not carry the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    std::abort();
  const ExecLine line(program, std::move(args), env);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    DieWithParent(parent);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    line.Exec();
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Tool::~Tool() {
  if (pid_ > 0) {
    // WaitChild kills it if it does not end.
    ::kill(pid_, SIGTERM);
    WaitChild(pid_, std::chrono::seconds(10));
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// A change "NAME=value" replaces the variable, and a bare "NAME" removes it. Matching on the name
// plus '=' keeps a change to "A" from touching "AB=1".
std::vector<std::string> Tool::Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }),
              env.end());
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// Ignoring SIGPIPE, which then holds for the whole process, turns a write to a child that has
// closed its input into an error that ends the loop. Short writes continue where they stopped.
void Tool::Input(const std::string& data) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Tool::CloseInput() {
  ::close(in_);
  in_ = -1;
}

void Tool::CloseOutput() {
  ::close(out_);
  out_ = -1;
}

// The text gathered by earlier calls counts too, since `done` sees all of out_text_ and is asked
// before anything is read. At end of file or on a read error its last verdict is the result.
bool Tool::ReadUntil(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out_text_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return done(out_text_);
    out_text_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

Result Tool::Finish(std::chrono::milliseconds limit) {
  if (in_ >= 0) CloseInput();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Result r;
  // Reading comes before the wait, because a child blocked on a full pipe could not exit. Both
  // steps share one deadline.
  ReadToEnd({{&out_, &out_text_}, {&err_, &r.err}}, deadline);
  r.status = WaitChildUntil(pid_, deadline);
  // The destructor must not signal this pid again, as the system may have given it to another
  // process.
  pid_ = -1;
  r.out = out_text_;
  return r;
}

Result RunTool(const std::vector<std::string>& args, const std::string& input,
               const std::vector<std::string>& env) {
  Tool t(args, env);
  if (!input.empty()) t.Input(input);
  return t.Finish();
}

Result SendLines(const std::string& channel, const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  return RunTool({"send", "-c", channel}, input);
}

Result RunOnTerminal(const std::vector<std::string>& tool_args, const std::vector<std::string>& env,
                     const std::function<void()>& while_running) {
  Result r;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
  std::string slave_name = ::ptsname(master);
  const ExecLine line(kCli, tool_args, env);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    DieWithParent(parent);
    ::setsid();
    // The setsid above has to come first: only a session leader without a terminal can acquire one
    // by opening it.
    int slave = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) ::_exit(126);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    line.Exec();
  }
  // The 30 seconds below start only after this callback returns, and the terminal is not read
  // while it runs.
  while_running();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) break;
    // Polling in slices of 100 ms lets a quiet terminal be interrupted by a check whether the
    // child has ended.
    if (::poll(&p, 1, 100) <= 0) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // A child ended by a signal gets 128 plus its number, so SIGTERM (15) gives 143.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        // Whatever is still buffered in the terminal.
        char buf[4096];
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        // With the descriptor non-blocking, this loop ends once the buffer is empty, even if
        // another process still holds the terminal open.
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
          r.out.append(buf, static_cast<std::size_t>(n));
        break;
      }
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: every holder of the terminal's other side is gone
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  // The child is not reaped yet if the loop ended on a read or on the deadline. The 1 ms floor
  // keeps the limit positive once the deadline has passed.
  if (pid > 0)
    r.status = WaitChild(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::max(deadline - std::chrono::steady_clock::now(),
                                           std::chrono::steady_clock::duration(1ms))));
  ::close(master);
  return r;
}

bool FindChannel(const std::string& name, ravelin::ChannelInfo* out) {
  struct Ctx {
    const std::string* name;
    ravelin::ChannelInfo* out;
    bool found;
  } ctx{&name, out, false};
  // The lambda captures nothing, so its state travels through the void pointer. Without a match
  // *out stays untouched.
  ravelin::ListChannels(
      [](const ravelin::ChannelInfo& info, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (info.name == *c->name) {
          *c->out = info;
          c->found = true;
        }
      },
      &ctx);
  return ctx.found;
}

bool WaitAttached(const std::string& name) {
  return WaitUntil([&] {
    ravelin::ChannelInfo info;
    return FindChannel(name, &info) && info.listener_alive && info.reader_flag;
  });
}

std::unique_ptr<Tool> StartViewer(const std::string& channel, std::vector<std::string> options,
                                  const std::vector<std::string>& env) {
  std::vector<std::string> args = {"view", channel, "--duration", "60"};
  args.insert(args.end(), options.begin(), options.end());
  auto viewer = std::make_unique<Tool>(args, env);
  // A failed expectation does not stop here: the caller gets the Tool either way, and its
  // destructor ends the process.
  EXPECT_TRUE(WaitAttached(channel)) << "the viewer did not attach to " << channel;
  return viewer;
}

}  // namespace ravelin::test
