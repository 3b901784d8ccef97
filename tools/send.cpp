// ravelin send and ravelin run: writing messages into a channel.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ravelin/ravelin.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/escape.h"
#include "tools/line_records.h"
#include "tools/unique_fd.h"

namespace ravelin::tools {
namespace {

// A writer on one channel that counts the writes that overwrote bytes
// nobody had drained, so that the command can say so when it ends.
class ChannelWriter {
 public:
  // Records marked "TAG[PID]: " with this process's pid, until MarkAs.
  explicit ChannelWriter(const std::string& channel, std::string tag)
      : channel_(channel),
        tag_(std::move(tag)),
        records_(tag_, ::getpid(), kCapacity),
        held_before_(HeldNow(channel)),
        writer_(channel.c_str()) {}

  // The exit status for a channel that cannot be opened (with the message
  // printed), kExitOk for one that can.
  int Open(const char* what) {
    if (int rc = CheckOpened(channel_, what, &writer_); rc != kExitOk) return rc;
    // Nothing keeps a channel that no other process held before we opened
    // it: it goes away with this process, and what we sent with it.
    if (!held_before_)
      PrintError("warning: no process holds channel '" + EscapeText(channel_) +
                 "'; what is sent is lost when this command ends");
    return kExitOk;
  }

  // The records from now on name process `pid` as their writer.
  void MarkAs(pid_t pid) { records_ = LineRecords(tag_, pid, kCapacity); }

  // The bytes of text one record holds beside the tag and the NUL.
  std::size_t Room() const { return records_.Room(); }

  // One message in the records of line_records.h: each with the tag, a NUL
  // inside the text escaped, text that does not fit in the channel cut.
  bool WriteMessage(std::string_view text) {
    return records_.Cut(
        text, [&](std::string_view record) { return WriteRecord(record.data(), record.size()); });
  }

  // The bytes as they are, as one record.
  bool WriteRecord(const char* data, std::size_t length) {
    long written = 0;
    int wrapped = 0;
    long rc = writer_.Write(const_cast<char*>(data), static_cast<long>(length), &written, &wrapped);
    ++writes_;
    if (wrapped != 0) ++overwrites_;
    if (rc == 0) return true;
    std::string why =
        rc == E_SHAREDMEMORY && length > static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY)
            ? " (the record of " + std::to_string(length) + " bytes is longer than the channel)"
            : "";
    PrintError("writing to channel '" + EscapeText(channel_) + "' failed: " + ResultName(rc) + why);
    return false;
  }

  // "N of M writes overwrote ..." on standard error, when any did.
  void ReportOverwrites() const {
    if (overwrites_ == 0) return;
    PrintError(std::to_string(overwrites_) + " of " + std::to_string(writes_) +
               " writes to channel '" + EscapeText(channel_) +
               "' overwrote bytes that nobody had drained yet: they are lost");
  }

 private:
  static bool HeldNow(const std::string& channel) {
    ChannelInfo info;
    return FindChannel(channel, &info) && !info.stale;
  }

  static constexpr std::size_t kCapacity = static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY);

  std::string channel_;
  std::string tag_;
  LineRecords records_;
  bool held_before_;  // some live process held the channel before us
  CTraceObject writer_;
  unsigned long long writes_ = 0;
  unsigned long long overwrites_ = 0;
};

std::string StdinReadError() {
  return std::string("cannot read standard input: ") + std::strerror(errno);
}

// Cuts a stream of bytes into its lines, line ends dropped.  A line longer
// than `room` goes out in pieces of `room` bytes as it comes, the records
// it would be cut into anyway, so that input that never ends a line is
// never held whole.
class LineCutter {
 public:
  explicit LineCutter(std::size_t room) : room_(room) {}

  template <typename Emit>
  void Feed(const char* data, std::size_t length, Emit emit) {
    std::size_t from = pending_.size();  // what is pending holds no line end
    pending_.append(data, length);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', from)) != std::string::npos;
         start = from = nl + 1)
      emit(std::string_view(pending_).substr(start, nl - start));
    for (; pending_.size() - start > room_; start += room_)
      emit(std::string_view(pending_).substr(start, room_));
    pending_.erase(0, start);
  }

  // The last line, when the stream did not end it.
  template <typename Emit>
  void Finish(Emit emit) {
    if (!pending_.empty()) emit(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::size_t room_;
  std::string pending_;
};

}  // namespace

int RunSend(const SendOptions& o) {
  ChannelWriter writer(o.channel, o.tag);
  if (int rc = writer.Open("send to"); rc != kExitOk) return rc;
  int status = kExitOk;
  if (!o.texts.empty()) {
    // The words of the command line are one message, as logger makes them.
    std::string text = o.texts.front();
    for (std::size_t i = 1; i < o.texts.size(); ++i) text += " " + o.texts[i];
    if (!writer.WriteMessage(text)) status = kExitFailure;
  } else if (o.raw) {
    // Records as large as the channel takes, so that a listener gets the
    // bytes in as few deliveries as possible.
    std::vector<char> buffer(static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY));
    std::size_t filled = 0;
    for (;;) {
      std::size_t n = std::fread(buffer.data() + filled, 1, buffer.size() - filled, stdin);
      filled += n;
      if (filled == buffer.size() || (n == 0 && filled > 0)) {
        if (!writer.WriteRecord(buffer.data(), filled)) {
          status = kExitFailure;
          break;
        }
        filled = 0;
      }
      if (n == 0) break;
    }
    if (status == kExitOk && std::ferror(stdin)) {
      PrintError(StdinReadError());
      status = kExitIoError;
    }
  } else {
    LineCutter cutter(writer.Room());
    auto emit = [&](std::string_view line) {
      // An empty string is no message.
      if (!line.empty() && status == kExitOk && !writer.WriteMessage(line)) status = kExitFailure;
    };
    // read(2), not stdio: a line typed at a terminal goes out as it is
    // entered, not once a buffer is full.
    std::vector<char> buffer(65536);
    while (status == kExitOk) {
      const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        PrintError(StdinReadError());
        status = kExitIoError;
        break;
      }
      if (n == 0) {
        cutter.Finish(emit);
        break;
      }
      cutter.Feed(buffer.data(), static_cast<std::size_t>(n), emit);
    }
  }
  writer.ReportOverwrites();
  return status;
}

// ---------------------------------------------------------------------------
// run

namespace {

volatile sig_atomic_t g_child = 0;

// Passes a stop signal that another process sent (kill, systemd) on to the
// command, which decides how it ends; we end when its output does.  Ctrl-C
// and a hang-up come from the terminal, which signals the command itself.
void ForwardSignal(int signal, siginfo_t* info, void*) {
  const int saved = errno;  // the interrupted poll must see EINTR, not kill's error
  if (g_child > 0 && info != nullptr && info->si_code <= 0)
    ::kill(static_cast<pid_t>(g_child), signal);
  errno = saved;
}

// One of the command's output streams, cut into lines.
struct Stream {
  UniqueFd fd;   // the read end of the command's pipe; none once closed
  int echo_fd;   // where the bytes are shown too (not ours), or -1
  bool watched;  // echo_fd is a pipe or socket, whose reader leaving poll() reports
  LineCutter lines;
};

bool WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int RunCommand(const RunOptions& o) {
  ChannelWriter writer(o.channel, o.tag);
  if (int rc = writer.Open("run into"); rc != kExitOk) return rc;

  // The command's output and error, and the pipe on which a failed exec
  // reports its errno (a successful one closes it).
  UniqueFd out_read, out_write, err_read, err_write, exec_error_read, exec_error_write;
  if (!MakePipe(&out_read, &out_write) || !MakePipe(&err_read, &err_write) ||
      !MakePipe(&exec_error_read, &exec_error_write)) {
    PrintError(std::string("cannot set up the command's output: ") + std::strerror(errno));
    return kExitSoftware;
  }
  std::vector<char*> argv;
  for (const std::string& a : o.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Stop signals go to the command.  The command gets the dispositions we
  // were started with, as it would without us (a SIGPIPE ignored by whoever
  // started us stays ignored, a default one kills it at a closed pipe).
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  struct sigaction inherited[4];
  struct sigaction forward {};
  forward.sa_sigaction = &ForwardSignal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART | SA_SIGINFO;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int k = 0; k < 4; ++k)
    ::sigaction(kSignals[k], kSignals[k] == SIGPIPE ? &ignore : &forward, &inherited[k]);

  pid_t child = ::fork();
  if (child < 0) {
    PrintError(std::string("cannot start the command: ") + std::strerror(errno));
    return kExitSoftware;
  }
  if (child == 0) {
    for (int k = 0; k < 4; ++k) ::sigaction(kSignals[k], &inherited[k], nullptr);
    ::dup2(out_write.get(), STDOUT_FILENO);
    ::dup2(err_write.get(), STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    int e = errno;
    ssize_t ignored = ::write(exec_error_write.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(kExitNotFound);
  }
  g_child = child;
  // The lines are the command's: they name its pid, as its own debug
  // prefixes do, and the command name the readers look up for that pid is
  // the command's, not ours.
  writer.MarkAs(child);
  // The child's ends: the pipes end once the command and its children
  // have let go of theirs.
  out_write.reset();
  err_write.reset();
  exec_error_write.reset();

  int e = 0;
  ssize_t got;
  do got = ::read(exec_error_read.get(), &e, sizeof e);
  while (got < 0 && errno == EINTR);
  exec_error_read.reset();
  if (got == static_cast<ssize_t>(sizeof e)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    PrintError("cannot run '" + EscapeText(o.command[0]) + "': " + std::strerror(e));
    return e == ENOENT ? kExitNotFound : kExitCannotExecute;
  }

  auto stream = [&](UniqueFd fd, int echo_fd) {
    if (o.quiet) echo_fd = -1;
    return Stream{std::move(fd), echo_fd, echo_fd >= 0 && IsPipeOrSocket(echo_fd),
                  LineCutter(writer.Room())};
  };
  Stream streams[2] = {stream(std::move(out_read), STDOUT_FILENO),
                       stream(std::move(err_read), STDERR_FILENO)};
  bool failed = false;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && !failed && !writer.WriteMessage(line)) failed = true;
  };
  int open_streams = 2;
  auto close_stream = [&](Stream& s) {
    s.lines.Finish(emit);  // a last line without its line end
    s.fd.reset();
    s.echo_fd = -1;
    --open_streams;
  };
  while (open_streams > 0) {
    // The command's two pipes, and where their bytes are shown.
    struct pollfd fds[4];
    for (int k = 0; k < 2; ++k) {
      const Stream& s = streams[k];
      fds[k] = {s.fd.get(), POLLIN, 0};
      fds[2 + k] = {s.fd && s.watched ? s.echo_fd : -1, 0, 0};
    }
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      Stream& s = streams[k];
      if (!s.fd) continue;
      // The reader of what we show has gone (ravelin run -- yes | head -1):
      // the command's pipe is closed, so that its next write meets a closed
      // pipe (SIGPIPE or EPIPE) as it would without us in between.
      if ((fds[2 + k].revents & (POLLERR | POLLHUP)) != 0) {
        close_stream(s);
        continue;
      }
      if (fds[k].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_stream(s);
        continue;
      }
      // Shown as the command wrote it.
      const bool shown = s.echo_fd < 0 || WriteAll(s.echo_fd, buf, static_cast<std::size_t>(n));
      const int write_error = errno;
      s.lines.Feed(buf, static_cast<std::size_t>(n), emit);
      if (!shown && write_error == EPIPE)
        close_stream(s);  // as above, noticed by the write
      else if (!shown)
        s.echo_fd = -1;  // a failing terminal or file stops only the showing
    }
  }
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  writer.ReportOverwrites();
  if (failed) PrintError("some of the command's output did not reach the channel");
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return kExitFailure;
}

}  // namespace ravelin::tools
