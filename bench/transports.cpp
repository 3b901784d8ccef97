/*
 * Carries the same records over several channels behind one Transport interface: Ravelin, a pipe,
 * a datagram socket, a POSIX queue and a Boost queue are implemented here, and the rest come from
 * other factories. MakeTransport builds an object that fixes any channel name at once, so
 * processes forked later agree on it. The reader's end has to be opened before the writers', since
 * writers attach to something that already exists. Senders pass whole records, while the reader
 * feeds a Counter until that has seen all the end markers or StopCheck gives up.
 */
#include "transports.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mqueue.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <cstdio>
#include <fstream>

#include <ravelin/ravelin.h>

#include "ceilings.h"
#include "lttng_transport.h"
#include "spdlog_transport.h"

namespace ravelin::bench {

// Decides when a reader may stop although end markers are missing. Once all writers are done,
// records may still be in transit, so the count of strings must also stand still for more than
// kQuietNs. The object keeps the last count and its time between calls, so one instance has to
// serve the whole loop.
bool StopCheck::Done() {
  if (counter_->AllEnded()) return true;
  if (c_->stop.load(std::memory_order_relaxed)) return true;
  if (c_->writers_done.load(std::memory_order_acquire) < c_->writers) return false;
  const std::uint64_t s = c_->reader.strings.load(std::memory_order_relaxed);
  const std::int64_t now = NowNs();
  // Any progress since the previous look restarts the quiet period, so a slow reader with a
  // backlog is not cut off.
  if (s != last_strings_) {
    last_strings_ = s;
    last_change_ = now;
    return false;
  }
  return now - last_change_ > kQuietNs;
}

// Process 4242 with serial 3 gets "rvbench-4242-3". As the pid is part of it, the tag must be made
// once before forking and inherited; a child calling this itself would get another name.
std::string UniqueTag(int serial, const char* prefix) {
  std::string tag = prefix;
  tag += "rvbench-";
  tag += std::to_string(::getpid());
  tag += '-';
  tag += std::to_string(serial);
  return tag;
}

namespace {

// ---------------------------------------------------------------------------
// Ravelin: a listener in split mode; the writers' records are NUL-terminated
// strings, so each delivered string is one record.

Counter* g_counter = nullptr;
// The listener's callback is a plain function without a context argument, so the counter and
// control block reach it through these globals. That allows one listener per reader process.
Control* g_control = nullptr;
// Address of the string delivered last, by which CountString recognises a new drain; null before
// the first one.
const char* g_last_string = nullptr;

// Runs on the listener's notification thread, once per delivered string. Strings at offsets 0,
// 100, 200 and then 0 count as two blocks; the test includes equality because two drains of one
// string each deliver the same address.
long CountString(char* p, long n) {
  // Every drain fills the listener's buffer from its start: an address at
  // or below the previous one begins a new drain.
  if (p <= g_last_string || g_last_string == nullptr) {
    auto& blocks = g_control->reader.blocks;
    // A separate load and store do instead of an atomic increment only as long as a single thread
    // changes blocks.
    blocks.store(blocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Experiment (--listener-pause-us): hold the notification thread a
    // moment after each drain, so that the next drain takes a bigger batch.
    if (g_control->listener_pause_ns > 0) {
      // Spins instead of sleeping, so the pause is not stretched by the time a wake-up takes.
      const std::int64_t until = NowNs() + g_control->listener_pause_ns;
      while (NowNs() < until) {
      }
    }
  }
  g_last_string = p;
  g_counter->OnString(p, static_cast<std::size_t>(n));
  return 0;
}

// The same class serves both ends: a reader process fills listener_ and a writer process writer_,
// joined by the channel name set in the constructor.
class RavelinTransport : public Transport {
 public:
  explicit RavelinTransport(int serial) : channel_(UniqueTag(serial)) {}
  const char* name() const override { return "ravelin"; }
  Role role() const override { return Role::kRavelin; }
  const char* label() const override {
    return "a Ravelin channel, read by a split-mode listener in another process";
  }

  bool ReaderOpen(Control* c, Counter* counter, std::string* error) override {
    // The callback may run as soon as the listener exists.
    g_counter = counter;
    // Both globals must be set before the listener is constructed, as CountString dereferences
    // them without a check.
    g_control = c;
    listener_ = std::make_unique<CTraceObject>(channel_.c_str(), 1, 0u, &CountString);
    long size = 0;
    // A constructor returns no status, so a call to Size shows whether the object is usable; the
    // size itself is not used.
    if (listener_->Size(&size) != 0) {
      *error = "cannot construct the listener on " + channel_;
      return false;
    }
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    // The notification thread does the counting; this thread sleeps until
    // the counter reports the last end marker, looking at the run now and
    // then in case markers were lost.
    StopCheck check(c, counter);
    while (!check.Done()) {
      timespec ts{0, static_cast<long>(kReaderPollNs)};
      // Sleeps only while finished is still 0. If it changed just before the call, the kernel
      // returns at once, so the wake-up cannot be missed. The timeout goes into tv_nsec alone, so
      // kReaderPollNs must stay below one second. FUTEX_WAIT without the private flag also works
      // on memory shared between processes.
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&c->reader.finished), FUTEX_WAIT, 0, &ts,
              nullptr, 0);
    }
  }
  void ReaderClose() override { listener_.reset(); }

  bool WriterOpen(Control*, int, std::string* error) override {
    writer_ = std::make_unique<CTraceObject>(channel_.c_str());
    long size = 0;
    if (writer_->Size(&size) != 0) {
      *error = "cannot open the channel " + channel_;
      return false;
    }
    return true;
  }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    long written = 0;
    int wr = 0;
    long rc = writer_->Write(const_cast<char*>(data), static_cast<long>(length), &written, &wr);
    *wrapped = wr != 0;
    // A partly written record counts as failed. A wrap is reported separately and does not make
    // the send fail.
    return rc == 0 && written == static_cast<long>(length);
  }
  void WriterClose() override { writer_.reset(); }

 private:
  std::string channel_;
  std::unique_ptr<CTraceObject> listener_;
  std::unique_ptr<CTraceObject> writer_;
};

// ---------------------------------------------------------------------------
// A pipe that every writer inherits; writes of up to PIPE_BUF bytes are
// atomic, so records never interleave.  The reader sees a byte stream and
// splits it at the NULs.

class PipeTransport : public Transport {
 public:
  const char* name() const override { return "pipe"; }
  const char* label() const override {
    return "one pipe shared by every writer (default 64 KiB), read by another process";
  }
  bool Supports(const Control& c, std::string* why) const override {
    // A single writer has nobody to interleave with, so it may send records of any size.
    if (c.writers > 1 && c.record_size > kPipeAtomic) {
      *why = "writes above PIPE_BUF interleave when several writers share a pipe";
      return false;
    }
    return true;
  }
  bool Prepare(std::string* error) override {
    if (::pipe(fds_) != 0) {
      *error = "pipe failed";
      return false;
    }
    return true;
  }
  // For a process that neither reads nor writes: a write end left open there would keep the reader
  // from ever seeing the end of the stream.
  void AfterFork() override { CloseBoth(); }
  void Cleanup() override { CloseBoth(); }

  bool ReaderOpen(Control*, Counter*, std::string*) override {
    ::close(fds_[1]);
    // Marked as closed, so that a later CloseBoth does not close a descriptor number that may have
    // been reused.
    fds_[1] = -1;
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    static char buf[65536];
    StopCheck check(c, counter);
    for (;;) {
      // Blocks without a timeout, so the loop normally ends with the last end marker or the end of
      // the stream; StopCheck is asked only after a signal has interrupted the read.
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) {
        // The flag is true for a byte stream, where a read may end in the middle of a record; the
        // readers of datagrams and queues pass false, since each receive there yields one whole
        // message.
        counter->OnBlock(buf, static_cast<std::size_t>(n), true);
        if (counter->AllEnded()) return;
      } else if (n == 0 || errno != EINTR || check.Done()) {
        return;  // every writer closed its end
      }
    }
  }
  bool WriterOpen(Control*, int, std::string*) override {
    ::close(fds_[0]);
    fds_[0] = -1;
    return true;
  }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    *wrapped = false;
    for (;;) {
      ssize_t n = ::write(fds_[1], data, length);
      if (n == static_cast<ssize_t>(length)) return true;
      // An interrupted write that returns -1 has written nothing, so repeating it cannot duplicate
      // a record. A short write is given up as failed.
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  void WriterClose() override { CloseBoth(); }

 private:
  void CloseBoth() {
    // Safe to call repeatedly: closed ends hold -1 and are skipped, so Cleanup after AfterFork
    // does nothing.
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int fds_[2] = {-1, -1};
};

// ---------------------------------------------------------------------------
// A UNIX datagram socket, the way syslog(3) talks to its daemon: the reader
// binds an address (abstract, so nothing stays in the file system), every
// writer connects to it and sends one datagram per record, blocking while
// the reader's queue is full.

class UnixDgramTransport : public Transport {
 public:
  explicit UnixDgramTransport(int serial) : tag_(UniqueTag(serial)) {}
  const char* name() const override { return "unix_dgram"; }
  const char* label() const override {
    return "a UNIX datagram socket, one datagram per record, as syslog(3) sends";
  }

  bool ReaderOpen(Control*, Counter*, std::string* error) override {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, Address(), AddressLength()) != 0) {
      *error = "cannot bind the datagram socket";
      return false;
    }
    // Lets recv fail after kReaderPollNs without data, so that ReaderRun gets to ask StopCheck
    // even when no datagram arrives.
    timeval tv{0, static_cast<suseconds_t>(kReaderPollNs / 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    // Has to be as large as the largest record, because recv discards whatever part of a datagram
    // does not fit.
    static char buf[65536];
    StopCheck check(c, counter);
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        counter->OnBlock(buf, static_cast<std::size_t>(n), false);
        if (counter->AllEnded()) return;
      } else if (check.Done()) {
        return;
      }
    }
  }
  void ReaderClose() override { ::close(fd_); }

  bool WriterOpen(Control*, int, std::string* error) override {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, Address(), AddressLength()) != 0) {
      *error = "cannot connect the datagram socket";
      return false;
    }
    return true;
  }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    *wrapped = false;
    for (;;) {
      ssize_t n = ::send(fd_, data, length, 0);
      // A datagram is sent whole or not at all, so a retry after EINTR cannot repeat part of a
      // record.
      if (n == static_cast<ssize_t>(length)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  void WriterClose() override { ::close(fd_); }

 private:
  const sockaddr* Address() {
    addr_.sun_family = AF_UNIX;
    addr_.sun_path[0] = '\0';  // abstract namespace
    // Writes behind the leading NUL. sun_path has 108 bytes on Linux, which leaves 106 characters
    // for the tag.
    std::snprintf(addr_.sun_path + 1, sizeof addr_.sun_path - 1, "%s", tag_.c_str());
    return reinterpret_cast<const sockaddr*>(&addr_);
  }
  socklen_t AddressLength() const {
    // In the abstract namespace each byte within the length belongs to the name, trailing zeros
    // too, so passing sizeof addr_ would name a different address. A 14-character tag gives 2 + 1
    // + 14 = 17.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tag_.size());
  }
  std::string tag_;
  sockaddr_un addr_{};
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// A POSIX message queue, as deep as the system lets an unprivileged user
// make one (fs.mqueue.msg_max, 10 by default).

long ReadProcLong(const char* path, long fallback) {
  std::ifstream in(path);
  long v = 0;
  return (in >> v) && v > 0 ? v : fallback;
}

// mq_timedreceive wants an absolute CLOCK_REALTIME time, not a duration; ns must not be negative.
timespec RealtimeIn(std::int64_t ns) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ns / 1000000000;
  ts.tv_nsec += ns % 1000000000;
  // One carry is enough, since both parts are below a second: 900000000 + 200000000 becomes one
  // more second and 100000000 ns.
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

// The reader creates the queue and the writers open it without O_CREAT, so WriterOpen fails unless
// ReaderOpen came first. The leading slash in the name is what mq_open requires.
class PosixMqTransport : public Transport {
 public:
  explicit PosixMqTransport(int serial) : name_(UniqueTag(serial, "/")) {}
  const char* name() const override { return "posix_mq"; }
  const char* label() const override {
    return "a POSIX message queue as deep as fs.mqueue.msg_max allows";
  }
  bool Supports(const Control& c, std::string* why) const override {
    const long max = ReadProcLong("/proc/sys/fs/mqueue/msgsize_max", 8192);
    // With a limit of 8192, records of 4096 bytes run and those of 16384 are skipped with a
    // reason.
    if (static_cast<long>(c.record_size) > max) {
      *why = "records above fs.mqueue.msgsize_max (" + std::to_string(max) + " bytes)";
      return false;
    }
    return true;
  }
  // The queue lives in the kernel until it is unlinked, even after each process has closed it.
  void Cleanup() override { ::mq_unlink(name_.c_str()); }

  bool ReaderOpen(Control* c, Counter*, std::string* error) override {
    mq_attr attr{};
    attr.mq_maxmsg = ReadProcLong("/proc/sys/fs/mqueue/msg_max", 10);
    attr.mq_msgsize = static_cast<long>(c->record_size);
    msgsize_ = attr.mq_msgsize;
    ::mq_unlink(name_.c_str());
    // O_EXCL makes sure the queue has the attributes set above; the unlink before it clears a
    // leftover of the same name, which would make the call fail.
    q_ = ::mq_open(name_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
    if (q_ == static_cast<mqd_t>(-1)) {
      *error = "mq_open failed: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    static char buf[kMaxRecord];
    StopCheck check(c, counter);
    timespec deadline = RealtimeIn(kReaderPollNs);
    for (;;) {
      ssize_t n =
          ::mq_timedreceive(q_, buf, static_cast<std::size_t>(msgsize_), nullptr, &deadline);
      if (n > 0) {
        counter->OnBlock(buf, static_cast<std::size_t>(n), false);
        if (counter->AllEnded()) return;
      } else if (n < 0 && errno == ETIMEDOUT) {
        if (check.Done()) return;
        // The deadline is renewed only after it has expired. A waiting message is delivered even
        // past the deadline, so a busy reader needs no clock read per record.
        deadline = RealtimeIn(kReaderPollNs);
      } else if (n < 0 && errno != EINTR) {
        return;
      }
    }
  }
  void ReaderClose() override { ::mq_close(q_); }

  bool WriterOpen(Control*, int, std::string* error) override {
    q_ = ::mq_open(name_.c_str(), O_WRONLY | O_CLOEXEC);
    if (q_ == static_cast<mqd_t>(-1)) {
      *error = "mq_open failed: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    *wrapped = false;
    for (;;) {
      // Blocks while the queue is full. All records get priority 0, and equal priorities are
      // delivered oldest first, which keeps each writer's order.
      if (::mq_send(q_, data, length, 0) == 0) return true;
      if (errno != EINTR) return false;
    }
  }
  void WriterClose() override { ::mq_close(q_); }

 private:
  std::string name_;
  mqd_t q_ = static_cast<mqd_t>(-1);
  long msgsize_ = 0;
};

// ---------------------------------------------------------------------------
// Boost.Interprocess message_queue: a queue in named shared memory guarded
// by a process-shared mutex and condition variables.  Sized to hold the same
// number of bytes as a Ravelin channel.

namespace bip = boost::interprocess;

class BoostMqTransport : public Transport {
 public:
  explicit BoostMqTransport(int serial) : name_(UniqueTag(serial)) {}
  const char* name() const override { return "boost_mq"; }
  const char* label() const override {
    return "Boost.Interprocess message_queue holding as many bytes as a Ravelin channel";
  }
  // The shared memory outlives the processes that used it, so it has to be removed by name.
  void Cleanup() override { bip::message_queue::remove(name_.c_str()); }

  bool ReaderOpen(Control* c, Counter*, std::string* error) override {
    try {
      bip::message_queue::remove(name_.c_str());
      // Rounds down, so the queue never holds more bytes of records than the channel; record_size
      // must not be zero.
      std::size_t depth = static_cast<std::size_t>(RAVELIN_CHANNEL_CAPACITY) / c->record_size;
      q_ = std::make_unique<bip::message_queue>(bip::create_only, name_.c_str(), depth,
                                                c->record_size);
      // Kept for ReaderRun, because timed_receive throws when the buffer it is given is smaller
      // than the queue's maximum message.
      msgsize_ = c->record_size;
    } catch (const std::exception& e) {
      *error = std::string("message_queue: ") + e.what();
      return false;
    }
    return true;
  }
  void ReaderRun(Control* c, Counter* counter) override {
    static char buf[kMaxRecord];
    StopCheck check(c, counter);
    auto deadline = Deadline();
    for (;;) {
      bip::message_queue::size_type n = 0;
      unsigned prio = 0;
      if (q_->timed_receive(buf, msgsize_, n, prio, deadline)) {
        counter->OnBlock(buf, n, false);
        if (counter->AllEnded()) return;
      } else {
        if (check.Done()) return;
        deadline = Deadline();
      }
    }
  }
  void ReaderClose() override { q_.reset(); }

  bool WriterOpen(Control*, int, std::string* error) override {
    try {
      // Attaches to the existing queue and throws if ReaderOpen has not created it; depth and
      // message size come from the creator.
      q_ = std::make_unique<bip::message_queue>(bip::open_only, name_.c_str());
    } catch (const std::exception& e) {
      *error = std::string("message_queue: ") + e.what();
      return false;
    }
    return true;
  }
  bool Send(const char* data, std::size_t length, bool* wrapped) override {
    *wrapped = false;
    try {
      // Blocks while the queue is full, and uses a single priority so that records stay in the
      // order they were sent.
      q_->send(data, length, 0);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  void WriterClose() override { q_.reset(); }

 private:
  // Boost's timed calls take an absolute time in UTC, so local time would shift the deadline by
  // the zone's offset.
  static boost::posix_time::ptime Deadline() {
    return boost::posix_time::microsec_clock::universal_time() +
           boost::posix_time::microseconds(kReaderPollNs / 1000);
  }
  std::string name_;
  std::unique_ptr<bip::message_queue> q_;
  std::size_t msgsize_ = 0;
};

}  // namespace

// Also the default list in Options, so the order here is the order in which it holds the
// transports. A name added here needs its branch in MakeTransport.
const std::vector<std::string>& TransportNames() {
  static const std::vector<std::string> names = {
      "ravelin",    "mutex_ring", "claim_ring", "writer_rings", "pipe",
      "unix_dgram", "posix_mq",   "boost_mq",   "lttng_ust",    "spdlog_async"};
  return names;
}

// Returns null for an unknown name, which the caller has to check. Transports that work under a
// system-wide name take the serial; the pipe has no name and spdlog makes a fresh folder.
std::unique_ptr<Transport> MakeTransport(const std::string& name, int serial) {
  if (name == "ravelin") return std::make_unique<RavelinTransport>(serial);
  if (name == "mutex_ring") return MakeMutexRing();
  if (name == "claim_ring") return MakeClaimRing();
  if (name == "writer_rings") return MakeWriterRings();
  if (name == "pipe") return std::make_unique<PipeTransport>();
  if (name == "unix_dgram") return std::make_unique<UnixDgramTransport>(serial);
  if (name == "posix_mq") return std::make_unique<PosixMqTransport>(serial);
  if (name == "boost_mq") return std::make_unique<BoostMqTransport>(serial);
  if (name == "lttng_ust") return MakeLttng(serial);
  if (name == "spdlog_async") return MakeSpdlog();
  return nullptr;
}

// Keeps the order and any duplicates of names, and drops unknown ones. Each transport is built
// just to ask its role, with serial 0 because its channel is not opened here; constructors should
// therefore acquire nothing.
std::vector<std::string> WithRole(const std::vector<std::string>& names, Role role) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::unique_ptr<Transport> t = MakeTransport(n, 0);
    if (t && t->role() == role) out.push_back(n);
  }
  return out;
}

}  // namespace ravelin::bench
