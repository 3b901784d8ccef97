// Ravelin for modern C++ (C++17 or later): owning handles on trace channels.
//
//   ravelin::Listener listener("my-app", [&](std::string_view s) { lines.push_back(...); });
//   ravelin::Channel channel("my-app");
//   if (auto r = channel.write("hello"); !r) std::cerr << r.error.message() << '\n';
//
// A layer over the C API (ravelin/ravelin_c.h), header only, on the same
// channels as CTraceObject.  `Channel` and `Listener` are RAII handles:
// non-copyable, movable, and closed by their destructors.  A listener takes
// any callable, with whatever it captures, and receives the bytes as
// std::string_view.  Results are std::error_code values of the category
// ravelin::category(); errc names them.
//
// Nothing here throws once an object exists: only the constructors without
// an std::error_code& argument throw, std::system_error, when the channel
// cannot be used; the other constructors report through `ec` and leave an
// object that is not open.  Calls on an object that is not open (default
// constructed, moved from, closed, failed) return errc::fail.
#ifndef RAVELIN_RAVELIN_HPP
#define RAVELIN_RAVELIN_HPP

#include <ravelin/ravelin_c.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#define RAVELIN_HAS_SPAN 1
#endif

namespace ravelin {

// The library's result codes.  Each value is the C API's code.
enum class errc : int {
  fail = RAVELIN_E_FAIL,  // the channel is not usable, or its mutex not free in time
  out_of_memory = RAVELIN_E_OUTOFMEMORY,       // memory (or a listener slot) ran out
  shared_memory = RAVELIN_E_SHAREDMEMORY,      // a length out of range for the channel
  clear_no_memory = RAVELIN_S_CLEAR_NOMEMORY,  // clear found no memory for its buffer
};

namespace detail {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ravelin"; }

  std::string message(int code) const override {
    switch (code) {
      case 0: return "success";
      case static_cast<int>(errc::fail):
        return "channel not usable: it could not be opened or created (bad name, refused "
               "files, another live listener), or its mutex was not free in time";
      case static_cast<int>(errc::out_of_memory): return "out of memory, or no listener slot free";
      case static_cast<int>(errc::shared_memory):
        return "length out of range: a record longer than the channel's capacity, or a read "
               "buffer smaller than what the channel holds";
      case static_cast<int>(errc::clear_no_memory):
        return "channel not cleared: no memory for the drain buffer";
      default: return "unknown ravelin result " + std::to_string(code);
    }
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case static_cast<int>(errc::out_of_memory):
      case static_cast<int>(errc::clear_no_memory): return std::errc::not_enough_memory;
      case static_cast<int>(errc::shared_memory): return std::errc::message_size;
      default: return std::error_condition(code, *this);
    }
  }
};

}  // namespace detail

// The category of Ravelin's result codes.
inline const std::error_category& category() noexcept {
  static const detail::Category instance;
  return instance;
}

inline std::error_code make_error_code(errc e) noexcept {
  return std::error_code(static_cast<int>(e), category());
}

// A C API result as an error code: success (0) is the empty code, and every
// other value, the positive clear_no_memory included, is an error.
inline std::error_code to_error_code(int result) noexcept {
  return result == RAVELIN_OK ? std::error_code() : std::error_code(result, category());
}

}  // namespace ravelin

namespace std {
template <>
struct is_error_code_enum<ravelin::errc> : true_type {};
}  // namespace std

namespace ravelin {

// Capacity of every channel, in data bytes.
inline constexpr std::size_t kCapacity = RAVELIN_CAPACITY;

struct WriteResult {
  std::size_t written = 0;  // bytes stored: all of the record, or 0
  bool wrapped = false;     // undrained bytes have been overwritten since the last drain
  std::error_code error;
  explicit operator bool() const noexcept { return !error; }
};

struct ReadResult {
  std::size_t read = 0;  // bytes drained
  bool wrapped = false;  // bytes were lost since the last drain
  std::error_code error;
  explicit operator bool() const noexcept { return !error; }
};

namespace detail {

// The text (a name, a message) as a NUL-terminated string; false when it
// cannot be allocated.
inline bool CopyString(std::string_view text, std::string* out) noexcept {
  try {
    out->assign(text.data(), text.size());
    return true;
  } catch (...) {
    return false;
  }
}

// `what`, with the library's reason for the calling thread's last failed
// open when it has one.
inline std::string FailureWhat(const char* what) {
  const char* why = ravelin_failure_text();
  return why != nullptr ? std::string(what) + " (" + why + ")" : std::string(what);
}

}  // namespace detail

// Why the calling thread's last failed open of a channel or listener failed,
// as a sentence for a person, when the library can tell; null otherwise.
inline const char* failure_text() noexcept { return ravelin_failure_text(); }

// Called from a listener's callable: true when the drain being delivered
// found bytes lost since the previous one (the oldest record may be torn).
inline bool delivery_follows_loss() noexcept { return ravelin_delivery_follows_loss() != 0; }

// One process's handle on a channel, for writing, draining and clearing.
// Any number of threads may use one Channel at once; moving, assigning and
// destroying it must not run concurrently with other calls on it.
class Channel {
 public:
  Channel() noexcept = default;

  // Opens the channel `name`, creating it when it does not exist.  Throws
  // std::system_error when the channel cannot be used.
  explicit Channel(std::string_view name) {
    std::error_code ec;
    open(name, ec);
    if (ec) throw std::system_error(ec, detail::FailureWhat("ravelin: cannot open the channel"));
  }
  Channel(std::string_view name, std::error_code& ec) noexcept { open(name, ec); }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel(Channel&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Channel& operator=(Channel&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Channel() { close(); }

  bool is_open() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }

  // Writes `text` and a NUL after it as one record: the record convention,
  // under which a listener in split mode receives `text` as one string.
  // `written` counts the NUL too.  A text of kCapacity bytes or more gives
  // errc::shared_memory.
  WriteResult write(std::string_view text) noexcept {
    if (text.size() >= kCapacity) return Failed(errc::shared_memory);
    char small[256];
    char* record = small;
    std::unique_ptr<char[]> large;
    if (text.size() >= sizeof small) {
      large.reset(new (std::nothrow) char[text.size() + 1]);
      if (!large) return Failed(errc::out_of_memory);
      record = large.get();
    }
    if (!text.empty()) std::char_traits<char>::copy(record, text.data(), text.size());
    record[text.size()] = '\0';
    return write(record, text.size() + 1);
  }
  WriteResult write(const char* text) noexcept {
    return text != nullptr ? write(std::string_view(text)) : Failed(errc::fail);
  }
  WriteResult write(const std::string& text) noexcept { return write(std::string_view(text)); }

  // Writes the bytes as they are, as one record (no NUL is added).
  WriteResult write(const void* data, std::size_t size) noexcept {
    WriteResult r;
    int wrapped = 0;
    r.error = to_error_code(ravelin_write(handle_, data, size, &r.written, &wrapped));
    r.wrapped = wrapped != 0;
    return r;
  }
#if defined(RAVELIN_HAS_SPAN)
  WriteResult write(std::span<const std::byte> bytes) noexcept {
    return write(bytes.data(), bytes.size());
  }
#endif

  // Drains everything the channel holds into `buffer`, all or nothing (a
  // buffer smaller than what is held moves nothing: errc::shared_memory).
  // A buffer of kCapacity bytes always suffices.
  ReadResult read(void* buffer, std::size_t size) noexcept {
    ReadResult r;
    int wrapped = 0;
    r.error = to_error_code(ravelin_read(handle_, buffer, size, &r.read, &wrapped));
    r.wrapped = wrapped != 0;
    return r;
  }
  // Drains everything into `out`, which receives exactly the bytes drained.
  ReadResult read(std::string& out) noexcept {
    try {
      out.resize(kCapacity);
    } catch (...) {
      out.clear();
      ReadResult r;
      r.error = errc::out_of_memory;
      return r;
    }
    ReadResult r = read(&out[0], out.size());
    out.resize(r.read);
    return r;
  }

  // Drains the channel and discards what it held.
  std::error_code clear() noexcept { return to_error_code(ravelin_clear(handle_)); }

  void close() noexcept {
    ravelin_close(handle_);
    handle_ = nullptr;
  }

  ravelin_channel* native_handle() const noexcept { return handle_; }

 private:
  void open(std::string_view name, std::error_code& ec) noexcept {
    close();
    std::string copy;
    if (!detail::CopyString(name, &copy)) {
      ec = errc::out_of_memory;
      return;
    }
    ec = to_error_code(ravelin_open(copy.c_str(), &handle_));
  }
  static WriteResult Failed(errc e) noexcept {
    WriteResult r;
    r.error = e;
    return r;
  }

  ravelin_channel* handle_ = nullptr;
};

enum class Delivery {
  split,  // each NUL-terminated string, without its NUL, one call each
  raw,    // each drained block whole, NUL bytes included
};

// The one listener of a channel: a notification thread that hands what
// writers store to a callable, `void(std::string_view)`, with whatever the
// callable captures.  The callable runs on that thread, one call at a time,
// and for what the channel still holds at close() on the thread that closes;
// the view is valid only during the call.  An exception that leaves the
// callable is dropped there and delivery goes on.
//
// close() (and the destructor, and assigning over an open listener) delivers
// what the channel holds, then stops; see close().  The callable (and what it
// owns) is destroyed once no call of it runs any more: at close() when no
// call is running, otherwise when the running one returns.
class Listener {
 public:
  Listener() noexcept = default;

  // Starts the listener of `name`; throws std::system_error when it cannot
  // (errc::fail: the channel is not usable or has a live listener, whose
  // process the exception's text names).
  template <class F,
            class = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&, std::string_view>>>
  Listener(std::string_view name, F&& fn, Delivery mode = Delivery::split) {
    std::error_code ec;
    start(name, std::forward<F>(fn), mode, ec);
    if (ec) throw std::system_error(ec, detail::FailureWhat("ravelin: cannot start the listener"));
  }
  template <class F,
            class = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&, std::string_view>>>
  Listener(std::string_view name, F&& fn, Delivery mode, std::error_code& ec) noexcept {
    start(name, std::forward<F>(fn), mode, ec);
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Listener& operator=(Listener&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Listener() { close(); }

  bool is_open() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }

  // Delivers what the channel holds, then stops: the notification thread
  // ends once the call it is making returns, and what the channel then holds
  // (all it held when close() was called, and whatever came since) goes to
  // the callable on this thread before close() returns, so a record written
  // just before close() is delivered.  The calls never overlap the thread's
  // and come after them.  Bounded: at most about one second for the thread,
  // 250 ms for the channel mutex and one channel's worth (kCapacity bytes) of
  // calls.  When the thread is still in a call after that second (or close()
  // is called from inside the callable, which then takes about a second),
  // nothing more is delivered and what the channel holds stays there.  No call
  // of the callable starts after close() returns; is_open() is false during
  // the calls that close() makes.
  void close() noexcept { ravelin_listener_close(std::exchange(handle_, nullptr)); }

  ravelin_listener* native_handle() const noexcept { return handle_; }

 private:
  template <class Fn>
  struct State {
    Fn fn;
    static int Invoke(void* context, const char* data, std::size_t length) noexcept {
      try {
        std::invoke(static_cast<State*>(context)->fn, std::string_view(data, length));
      } catch (...) {
      }
      return 0;
    }
    static void Release(void* context) noexcept { delete static_cast<State*>(context); }
  };

  template <class F>
  void start(std::string_view name, F&& fn, Delivery mode, std::error_code& ec) noexcept {
    close();
    using S = State<std::decay_t<F>>;
    std::string copy;
    if (!detail::CopyString(name, &copy)) {
      ec = errc::out_of_memory;
      return;
    }
    S* state = nullptr;
    try {
      state = new S{std::forward<F>(fn)};
    } catch (...) {
      ec = errc::out_of_memory;
      return;
    }
    const int rc =
        ravelin_listener_open(copy.c_str(), mode == Delivery::raw ? RAVELIN_RAW : RAVELIN_SPLIT,
                              &S::Invoke, state, &S::Release, &handle_);
    ec = to_error_code(rc);
    // On failure the context stays ours.
    if (rc != RAVELIN_OK) delete state;
  }

  ravelin_listener* handle_ = nullptr;
};

// Debug output into "DebugOutput": the text as it is, one record, at most
// 1023 bytes (longer text is cut).  With a file and line, the prefix items
// chosen by set_debug_options come first.
inline std::error_code debug_print(std::string_view text) noexcept {
  std::string copy;
  if (!detail::CopyString(text, &copy)) return errc::out_of_memory;
  return to_error_code(ravelin_debug_text(copy.c_str()));
}
inline std::error_code debug_print(const char* file, long line, std::string_view text) noexcept {
  std::string copy;
  if (!detail::CopyString(text, &copy)) return errc::out_of_memory;
  return to_error_code(ravelin_debug_text_ex(file, line, copy.c_str()));
}

}  // namespace ravelin

#endif  // RAVELIN_RAVELIN_HPP
