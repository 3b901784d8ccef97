// The ways of moving records from W writer processes to one reader process
// that the harness compares: a Ravelin channel; the ceilings that bound any
// design of it on this machine (ceilings.h); the IPC a Linux user would pick
// instead; and the tracing and logging tools such a user would pick instead
// (lttng_transport.h, spdlog_transport.h), which measure something else and
// say what.
//
// One Transport object is made in the parent for each run; the reader child
// and the writer children use their forked copies of it.
#ifndef RAVELIN_BENCH_TRANSPORTS_H
#define RAVELIN_BENCH_TRANSPORTS_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "records.h"

namespace ravelin::bench {

// What a transport is in the comparison: Ravelin's ratios are taken against
// the best peer and against the ceilings; the tools are shown beside them.
enum class Role { kRavelin, kCeiling, kPeer, kTool };

class Transport {
 public:
  virtual ~Transport() = default;
  virtual const char* name() const = 0;
  virtual Role role() const { return Role::kPeer; }
  // One line: what the figures of this transport measure.
  virtual const char* label() const = 0;

  // Parent, before anything else: false (and why) when the transport cannot
  // carry the run's records as records (the run is then left out).
  virtual bool Supports(const Control& c, std::string* why) const {
    (void)c;
    (void)why;
    return true;
  }
  // Parent, before any child is forked: whatever both sides inherit.
  virtual bool Prepare(std::string* error) {
    (void)error;
    return true;
  }
  // Parent, once every child is forked.
  virtual void AfterFork() {}
  // Parent, after the run: removes what the run left behind.
  virtual void Cleanup() {}

  // Reader child: open the receiving end (done before any writer starts),
  // then count everything that arrives until the run is over.  Records may
  // reach `counter` from the moment ReaderOpen starts.
  virtual bool ReaderOpen(Control* c, Counter* counter, std::string* error) = 0;
  virtual void ReaderRun(Control* c, Counter* counter) = 0;
  virtual void ReaderClose() {}

  // Writer child number `index` (0 to c->writers - 1).  Send returns false
  // when the record was refused; *wrapped tells whether the transport
  // reported that it dropped bytes.
  virtual bool WriterOpen(Control* c, int index, std::string* error) = 0;
  virtual bool Send(const char* data, std::size_t length, bool* wrapped) = 0;
  virtual void WriterClose() {}
};

// The transport names the harness knows, in table order: "ravelin" first,
// then the ceilings, the peers and the tools.
const std::vector<std::string>& TransportNames();
std::unique_ptr<Transport> MakeTransport(const std::string& name, int serial);
// The names of the transports whose role is `role`, in table order, among `names`.
std::vector<std::string> WithRole(const std::vector<std::string>& names, Role role);

// A name that no other run of any harness uses: prefix, "rvbench-", the
// process id and the run's serial.
std::string UniqueTag(int serial, const char* prefix = "");

// Readers that block in a receive wake up this often to look whether the
// run is over.  Readers that poll look that often too, by the clock.
inline constexpr std::int64_t kReaderPollNs = 100 * 1000000LL;
// After every writer has finished, a reader that has received nothing for
// this long stops although end markers are missing (records were lost).
inline constexpr std::int64_t kQuietNs = 300 * 1000000LL;

// Whether a reader should stop: every end marker seen, the parent's stop,
// or every writer done and nothing received for kQuietNs.
class StopCheck {
 public:
  StopCheck(Control* c, Counter* counter) : c_(c), counter_(counter) {}
  bool Done();

 private:
  Control* c_;
  Counter* counter_;
  std::uint64_t last_strings_ = ~std::uint64_t{0};
  std::int64_t last_change_ = 0;
};

}  // namespace ravelin::bench

#endif
