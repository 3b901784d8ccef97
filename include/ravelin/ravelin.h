// Ravelin: machine-wide named trace channels.
//
// A channel is a 131072-byte circular buffer in named shared memory, shared
// by every process of the user that opens the same channel name.  Writers
// append records to it under the channel's named mutex; one listener per
// channel runs a notification thread that drains the channel whenever a
// writer signals it and hands the bytes to a callback, either as one raw
// block or split at NUL bytes into the strings the writers stored.
//
// On top of the channels, printf-style debug functions write every message
// as one NUL-terminated record into the channel "DebugOutput", so that one
// viewer (`ravelin view`) sees the debug output of every process.
//
// Conventions of this API:
//  * Every operation that can fail returns a result code: 0 for success, a
//    negative value for a failure (E_FAIL, E_OUTOFMEMORY, E_SHAREDMEMORY),
//    and, from Clear only, the positive value 8 when its buffer cannot be
//    allocated.  The codes are negative whatever the width of `long`.
//  * Counts and flags are 32-bit values passed through out-parameters, which
//    every operation sets to 0 before anything else.
//  * Nothing throws, nothing is logged.
#ifndef RAVELIN_RAVELIN_H
#define RAVELIN_RAVELIN_H

#include <cstdint>
#include <cstdio>
#include <string>

#include <ravelin/version.h>

#if defined(RAVELIN_STATIC_DEFINE)
#define RAVELIN_API
#else
#define RAVELIN_API __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// Result codes.  They are the 32-bit values 0x80004005, 0x8007000E and
// 0x80045F69 read as signed, so `rc < 0` tests for failure on every platform.

inline constexpr long E_FAIL = static_cast<long>(static_cast<std::int32_t>(0x80004005u));
inline constexpr long E_OUTOFMEMORY = static_cast<long>(static_cast<std::int32_t>(0x8007000Eu));
inline constexpr long E_SHAREDMEMORY = static_cast<long>(static_cast<std::int32_t>(0x80045F69u));
// Clear's result when its drain buffer cannot be allocated.  Positive: a test
// for negative results takes it for success.
inline constexpr long RAVELIN_CLEAR_NOMEMORY = 8;

// Capacity of every channel, in data bytes.
inline constexpr long RAVELIN_CHANNEL_CAPACITY = 0x20000;

// The channel the debug functions write into.
inline constexpr char RAVELIN_DEBUG_CHANNEL[] = "DebugOutput";

// Longest channel name that is always usable.  A name is a byte string that
// ends up in file names: ASCII letters, digits, '_', '-' and a '.' that is
// not the first byte take one byte there, every other byte three ("%XX"),
// and the longest suffix of a channel's objects adds 23.  A name of up to
// 232 such plain bytes (fewer when some are escaped) is representable; a
// longer one yields an object without region.
inline constexpr long RAVELIN_MAX_PLAIN_NAME = 232;

// ---------------------------------------------------------------------------
// Debug print options (bits of _SetDebugOptions).  Whatever the bits, the
// prefix items stand in the order Time, Delta, Pid, Tid, File, Line.

inline constexpr long DBGOPT_FILE = 0x01;  // "File: <base name> "
inline constexpr long DBGOPT_LINE = 0x02;  // "Line: <n> "
inline constexpr long DBGOPT_TIME = 0x04;  // "Time: <ms> Delta: <us> "
inline constexpr long DBGOPT_PID = 0x08;   // "Pid: <pid> "
inline constexpr long DBGOPT_TID = 0x10;   // "Tid: <tid> "
inline constexpr long DBGOPT_ALL = 0x1F;

class CSharedMemory;

// The notification callback: the first byte delivered and the number of bytes
// delivered.  The bytes are not NUL-terminated and stay valid only until the
// callback returns.  In split mode a non-zero result stops the delivery of
// the rest of the drained block.
using RavelinNotifyFn = long (*)(char*, long);

// ---------------------------------------------------------------------------
// CTraceObject: one process's handle on one trace channel.
//
// Construction never fails visibly: an object whose channel cannot be opened
// exists without region; Size, Write, Read and Clear on it return E_FAIL and
// Dump writes nothing.  `Size` is the cheap way to learn whether the channel
// is usable.
//
// Thread safety: Write, Read, Clear, Size, Notify and Dump may be called from
// any number of threads at once, on one object or on many; the channel mutex
// serialises every access to the shared ring.  Destroy, assignment and
// destruction must not run concurrently with other calls on the same object
// (as with any C++ object); copies are independent objects that share the
// region and may be used and destroyed in any order.
//
// The data members are public for compatibility with existing callers; treat
// them as read-only.
class RAVELIN_API CTraceObject {
 public:
  // name: the channel name, a NUL-terminated byte string (copied); see
  //   RAVELIN_MAX_PLAIN_NAME for its length.
  // listener: only the low 8 bits count (256 makes a writer); non-zero makes
  //   a listener, which starts a notification thread that drains the channel
  //   whenever a writer signals it and delivers the drained block to
  //   `callback`.  The first listener of a process also drains once as it
  //   starts, so that what the channel already holds arrives at once (unless
  //   it is stopped before that drain; later listeners wait all the same).
  //   The child of a fork is a process of its own: its first listener drains
  //   at once too, whatever listeners its parent ran before.  Only one live
  //   listener per channel is accepted: a second one on a channel whose
  //   listener is alive (in any process) is left without region and without
  //   thread, but keeps its callback and raw flag, so Notify on it works.
  // raw: non-zero in any of its 32 bits delivers each drained block whole;
  //   zero splits it at NUL bytes and delivers each non-empty string without
  //   its NUL.
  // callback: called on the notification thread, one call at a time, never
  //   while the channel mutex is held.  Ignored for a writer; a listener
  //   without callback drains and discards.
  // The object is left without region for a null, empty or too long name,
  // for a name held by a live object of another kind (an event or mutex of
  // some other channel), when the user's channel folder or one of the
  // channel's files is refused (another owner, group or other permissions,
  // a link), and for a listener whose thread cannot start.
  // A listener's constructor returns once its notification thread runs; it
  // waits at most 250 ms for the channel mutex (a stopped process may own
  // it) to set the reader flag, and otherwise sets it without.
  CTraceObject(const char* name, int listener = 0, unsigned int raw = 0,
               long (*callback)(char*, long) = nullptr);

  // Copies share the source's region: it stays usable until the last copy
  // that refers to it is destroyed.  A copy of a listener carries the
  // listener flag but has no notification thread: destroying the copy does
  // not stop the source's thread.  Assigning to a listener first stops its
  // own notification thread.
  CTraceObject(const CTraceObject& other);
  CTraceObject& operator=(const CTraceObject& other);

  // A listener signals its notification thread to end and waits for it for
  // at most 1000 ms; a thread still inside a slow callback then finishes on
  // its own, with everything it uses kept alive until it returns.  From the
  // stop on the thread makes no callback call after the one in progress:
  // the rest of the drained block is dropped, so that once the destructor
  // has returned, the callback is never entered again.  Once the
  // destructor has returned, the channel accepts a new listener at once, in
  // any process: the old thread drains nothing more and leaves the new
  // listener's reader flag and lock alone, whenever it ends.  A stopped
  // process that owns the channel mutex does not lengthen the stop: the
  // destructor returns within about 1000 ms in every case, and sooner when
  // no callback is running.  Destroying a listener whose set-up failed takes
  // those 1000 ms, since no thread answers.
  virtual ~CTraceObject();

  // Releases this object's hold on the region; afterwards the object behaves
  // as one whose set-up failed.  A second call does nothing.  On a listener
  // it also ends the listening: the channel accepts a new listener at once
  // (in any process), and the thread drains nothing more; a callback call
  // that runs meanwhile finishes, no other follows it (the rest of the
  // drained block is dropped), and the thread ends after it, without
  // disturbing the next listener.  The destructor then waits for that end
  // as usual, at most 1000 ms.
  void Destroy();

  // *size = 131072 and 0 with a region; *size = 0 and E_FAIL without.
  long Size(long* size);

  // Appends the `length` bytes at `data` as one record, never interleaved
  // with another writer's; by convention a record is a string written with
  // its NUL.  *written receives the bytes stored (length or 0), *wrapped 1
  // when the channel has overwritten bytes that nobody drained since the
  // last drain.  Waits for the channel mutex at most 250 ms in all, the
  // re-takes after a pause for the listener included (a mutex whose owner
  // died is taken over), and then fails with E_FAIL, nothing written: a
  // process stopped while it owns the mutex (Ctrl-Z, a debugger) does not
  // hang its writers.  Once a write has waited that long for an owner,
  // later writes of this process on the channel (through any object) fail
  // at once while that owner still holds the mutex, and succeed again as
  // soon as it has let go.  Signals the listener after every write that got
  // the mutex, also one that refused its record.  A record that would
  // overwrite undrained bytes while a live listener is attached first wakes
  // the listener and pauses until it has drained, at most 250 ms in all;
  // then the newest bytes win.  Results: 0; E_FAIL without region or mutex,
  // or when the mutex was not had in time; E_SHAREDMEMORY for a length
  // above the capacity or below 0, at once, without a pause.
  long Write(void* data, long length, long* written, int* wrapped);

  // Drains every byte the channel holds, oldest first, into `buffer` of
  // `length` bytes, all or nothing: with a buffer smaller than what the
  // channel holds it moves nothing and returns E_SHAREDMEMORY.  A buffer of
  // 131072 bytes always suffices.  *read receives the bytes drained (0 for
  // an empty channel, which is a success), *wrapped 1 when bytes were lost
  // since the last drain.  Waits at most 250 ms for the channel mutex
  // (E_FAIL when it runs out).  On a channel with a listener, what Read
  // takes never reaches the listener.
  long Read(unsigned char* buffer, long length, long* read, int* wrapped);

  // Drains the channel and discards what it held.  Does not wake the
  // listener.  Returns Read's result, or 8 when its buffer cannot be
  // allocated.
  long Clear();

  // Delivers a block to the callback, raw or split at NUL bytes (see the
  // constructor).  Split mode returns the first non-zero callback result, or
  // the result of the last call when the block ends inside a string, or 0.
  // Without a callback (every writer) nothing is called and the result is 0.
  long Notify(char* block, long length);

  // Writes the region object, the shared header and the held bytes as text
  // to `stream`; the title line is left out when `title` is null.  Writes
  // nothing at all for an object without region.  Takes no lock.
  void Dump(FILE* stream, const char* title);

  std::string m_strName;                // channel name; also the region's name
  std::string m_strMutexName;           // name + "_SharedMutex"
  std::string m_strLaunchEventName;     // name + "_ThreadLaunchEvent"
  std::string m_strTerminateEventName;  // name + "_ThreadTerminationEvent"
  std::string m_strReadEventName;       // name + "_ReadActivationEvent"
  std::string m_strFinishEventName;     // name + "_FinishEvent"
  std::string m_strWaitStateEventName;  // name + "_WaitStateEvent"
  std::uint32_t m_bRawNotify;           // non-zero: raw delivery
  std::uint8_t m_bNotify;               // non-zero: this object is a listener
  CSharedMemory* m_pSharedMemory;       // the region object; null without region
  std::int32_t m_lBufferSize;           // 131072 once the names are built
  long (*m_pfnNotify)(char*, long);     // a listener's callback
};

// ---------------------------------------------------------------------------
// Debug output into the channel "DebugOutput".
//
// Each message is formatted into 1024 bytes and written as one record, a
// NUL-terminated string: at most 1023 characters, longer text is cut without
// report (a NUL that the format itself produces ends the message there).
// The first message printed creates the process's writer on "DebugOutput";
// it is kept for the life of the process.  Results: 0 while printing is off
// (nothing is written, nothing created), E_OUTOFMEMORY when the writer
// cannot be allocated (the next message tries again), otherwise the result
// of the channel write (0, or E_FAIL when "DebugOutput" cannot be opened).
// All six functions may be called from any thread, and from the child of a
// fork, whose messages carry its own process and thread ids.

extern "C" {
// Prints the prefix items selected by _SetDebugOptions, then the text:
//   "Time: <ms> Delta: <us> Pid: <pid> Tid: <tid> File: <base name> Line: <n> <text>"
// Time counts the milliseconds since the first _DebugPrintEx of the
// process, Delta the microseconds since the previous one ended (in any
// thread; _DebugPrint does not count).  Both are 32-bit: they wrap after
// 2^31 microseconds (about 35 minutes).  Tid is the kernel thread id.
// The base name is what follows the last backslash of `file`, scanned in the
// thread's locale (a forward slash does not separate); a null `file` counts
// as empty.  A prefix longer than 1022 bytes (a very long file name) is cut
// there, so the text always keeps room for at least one character.
RAVELIN_API long _DebugPrintEx(const char* file, long line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Prints the text alone.
RAVELIN_API long _DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The switch: on at start; toggling turns any non-zero state off.  A change
// applies to the messages that start after it.
RAVELIN_API void _DebugPrintOn();
RAVELIN_API void _DebugPrintOff();
RAVELIN_API void _DebugPrintToggle();
// Sets the option bits (DBGOPT_*; DBGOPT_ALL at start).  The low 32 bits
// are kept as they are, sign included; only the five item bits have an
// effect.  0 prints the text alone, as _DebugPrint does.
RAVELIN_API void _SetDebugOptions(long options);
}

// Prints a message with the caller's source file and line in the prefix:
//   RAVELIN_DEBUG("parsed %d items", n);
// The file is __FILE__ as the compiler spells it; only a backslash
// separates the base name, so on Linux the File item shows the whole path.
#define RAVELIN_DEBUG(...) ::_DebugPrintEx(__FILE__, __LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Listing the user's channels, for viewers and diagnostics.
namespace ravelin {

// One channel as it exists at the moment of listing.  The counters are read
// from the shared header without the channel mutex: a snapshot.
struct ChannelInfo {
  std::string name;             // the channel name
  long bytes_held = 0;          // bytes the channel holds (not yet drained)
  long wrap_count = 0;          // overflowing writes since the last drain
  bool reader_flag = false;     // the header's reader-active flag is set
  bool listener_alive = false;  // a live listener (in any process) is attached
  bool stale = false;           // no live process holds it: a leftover of crashed processes
  // A file at the name that is no whole object (cut short, or a header
  // Ravelin never wrote), of a region or of a channel's mutex or event; the
  // counters are 0.  Stale as well when no live process holds it: the next
  // open of the name replaces it.
  bool damaged = false;
};

// Calls fn once per channel of the user, in no particular order, without
// opening, creating or changing any of them.  0, or E_FAIL when the user's
// channel folder cannot be read (it must belong to the user and carry no
// group or other permission).  No channel at all is a success.
RAVELIN_API long ListChannels(void (*fn)(const ChannelInfo& info, void* ctx), void* ctx);

// Why the calling thread's last attempt to open a channel (a CTraceObject
// left without region) or to list the channels failed, as a sentence for a
// person, when the library can tell: "/dev/shm is full", "the channel
// belongs to an incompatible Ravelin version", the process that holds the
// channel's listener ("channel "x" already has a listener: pid 1234
// (viewer)"), the channel folder or object file that was refused and what
// stands there (a link, a FIFO, a file of another user, group or other
// permissions), a channel held by the most processes it can have, a name
// that cannot be used.  Null after a success, and when the library cannot
// tell.  The text stays valid until the thread's next call.
RAVELIN_API const char* ChannelFailureText();

// Called from a listener's callback: true when the drain whose bytes are
// being delivered found that bytes had been lost since the previous drain
// (writers overwrote what nobody had drained), so that a viewer can say so
// before the torn oldest record.  False on any other thread.
RAVELIN_API bool DeliveryFollowsLoss();

}  // namespace ravelin

#endif  // RAVELIN_RAVELIN_H
