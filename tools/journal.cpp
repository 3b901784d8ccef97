#include "tools/journal.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

// Without it sd_journal_sendv adds CODE_FILE, CODE_LINE and CODE_FUNC of
// this file: an entry's are the writer's, from its debug prefix.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tools/syslog_message.h"
#include "tools/unique_fd.h"

namespace ravelin::tools {
namespace {

// Wakes a sender blocked on a journald that does not read.  Ignored by
// default and used by nothing else of the command; its handler only has
// to exist, without SA_RESTART, for the blocked send to return EINTR.
constexpr int kWakeSignal = SIGURG;

void Woken(int) {}

// A queued entry is its fields, each as its length (4 bytes, this
// machine's order) and its bytes "NAME=value": one allocation per record.
void AppendField(std::string_view name, std::string_view value, std::string* entry) {
  const std::uint32_t length = static_cast<std::uint32_t>(name.size() + 1 + value.size());
  char bytes[sizeof length];
  std::memcpy(bytes, &length, sizeof length);
  entry->append(bytes, sizeof length);
  entry->append(name);
  entry->push_back('=');
  entry->append(value);
}

std::string Entry(const std::vector<std::string>& fields) {
  std::string entry;
  std::size_t size = 0;
  for (const std::string& f : fields) size += 4 + f.size();
  entry.reserve(size);
  for (const std::string& f : fields) {
    const std::size_t eq = f.find('=');
    AppendField(std::string_view(f).substr(0, eq), std::string_view(f).substr(eq + 1), &entry);
  }
  return entry;
}

std::vector<struct iovec> Fields(const std::string& entry) {
  std::vector<struct iovec> fields;
  std::size_t at = 0;
  while (at + 4 <= entry.size()) {
    std::uint32_t length;
    std::memcpy(&length, entry.data() + at, sizeof length);
    at += sizeof length;
    fields.push_back({const_cast<char*>(entry.data() + at), length});
    at += length;
  }
  return fields;
}

std::string Priority(Severity severity) {
  return "PRIORITY=" + std::to_string(static_cast<int>(severity));
}

bool SocketThere() { return ::access(kJournalSocket, F_OK) == 0; }

// Whether journald listens at its socket: a datagram socket connects.
std::string CheckListening() {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kJournalSocket, sizeof kJournalSocket);
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0)
    return {};
  return std::string("journald does not take entries at ") + kJournalSocket + ": " +
         std::strerror(errno);
}

}  // namespace

std::vector<std::string> JournalRecordFields(std::string_view channel, std::string_view text,
                                             const RecordFields& f, Severity most) {
  std::vector<std::string> fields;
  // The tag mark stays: journalctl shows no other place for the tag.
  fields.push_back("MESSAGE=" + RecordMessage(text, f, /*without_tag=*/false));
  fields.push_back(Priority(CapSeverity(static_cast<Severity>(f.level), most)));
  fields.push_back("SYSLOG_IDENTIFIER=" + SyslogTag(channel));
  fields.push_back("RAVELIN_CHANNEL=" + std::string(channel));
  if (f.pid) {
    fields.push_back("RAVELIN_PID=" + std::to_string(*f.pid));
    fields.push_back("SYSLOG_PID=" + std::to_string(*f.pid));
  }
  if (f.tid) fields.push_back("RAVELIN_TID=" + std::to_string(*f.tid));
  if (f.file) fields.push_back("CODE_FILE=" + *f.file);
  if (f.line) fields.push_back("CODE_LINE=" + std::to_string(*f.line));
  if (f.writer_ms) fields.push_back("RAVELIN_WRITER_TIME_MS=" + std::to_string(*f.writer_ms));
  if (f.writer_delta_us)
    fields.push_back("RAVELIN_WRITER_DELTA_US=" + std::to_string(*f.writer_delta_us));
  return fields;
}

JournalSink::JournalSink(std::string owner, LogQueue::WhenFull when_full, std::size_t max_bytes)
    : queue_(&journald_, {"the journal", "journald", std::move(owner)}, when_full, max_bytes) {}

JournalSink::~JournalSink() { Close(std::chrono::milliseconds(0)); }

std::string JournalSink::Connect(Severity most) {
  most_ = most;
  if (std::string why = CheckListening(); !why.empty()) return why;
  struct sigaction wake {};
  wake.sa_handler = &Woken;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;  // no SA_RESTART: the send returns
  if (::sigaction(kWakeSignal, &wake, nullptr) != 0)
    return std::string("cannot set up the journal bridge: ") + std::strerror(errno);
  return queue_.Start();
}

void JournalSink::Send(const std::string& channel, std::string_view text) {
  Send(channel, text, ReadRecordFields(text));
}

void JournalSink::Send(const std::string& channel, std::string_view text,
                       const RecordFields& fields) {
  queue_.Push(Entry(JournalRecordFields(channel, text, fields, most_)));
}

void JournalSink::SendNotice(const std::string& channel, std::string_view text, Severity severity) {
  queue_.Push(Entry({"MESSAGE=" + std::string(text), Priority(severity),
                     "SYSLOG_IDENTIFIER=" + SyslogTag(channel), "RAVELIN_CHANNEL=" + channel}));
}

void JournalSink::Close(std::chrono::milliseconds limit) { queue_.Close(limit); }

std::string JournalSink::LossSummary() const { return queue_.LossSummary(); }

LogQueue::Outcome JournalSink::Journald::Deliver(const std::string& entry,
                                                 const std::function<bool()>& giving_up) {
  const std::vector<struct iovec> fields = Fields(entry);
  for (;;) {
    int result = -ENOENT;
    if (SocketThere()) result = sd_journal_sendv(fields.data(), static_cast<int>(fields.size()));
    if (result == 0) return LogQueue::Outcome::kSent;
    // Gone or restarting (no socket, nobody reading it), or woken at Close:
    // tried again until the time is up.
    if (result == -ENOENT || result == -ECONNREFUSED || result == -ENOTCONN || result == -EINTR) {
      if (giving_up()) return LogQueue::Outcome::kStopped;
      if (result != -EINTR) ::poll(nullptr, 0, static_cast<int>(LogQueue::kRetry.count()));
      continue;
    }
    last_errno_ = -result;  // refused for itself (too large, bad field): this entry only
    return LogQueue::Outcome::kFailed;
  }
}

std::string JournalSink::Journald::Notice(std::string_view text) {
  return Entry(
      {"MESSAGE=" + std::string(text), Priority(Severity::kWarning), "SYSLOG_IDENTIFIER=ravelin"});
}

std::string JournalSink::Journald::RefusedWhy() const {
  std::string why = "journald refused them";
  if (last_errno_ != 0) why += std::string(": ") + std::strerror(last_errno_);
  return why;
}

int JournalSink::Journald::wake_signal() const { return kWakeSignal; }

}  // namespace ravelin::tools
