// The C API, built on the class API alone: a channel handle owns one
// CTraceObject writer, a listener handle one CTraceObject listener.
//
// A listener's callback carries a context, while the class API's callback is
// a plain `long (*)(char*, long)`.  The bridge is a fixed table of slots,
// each with a trampoline function of its own (generated from a template) that
// finds the callback and context in its slot.  A slot's state is a call
// gate (channel/call_gate.h): the trampolines take no lock (and a fork can
// happen at any moment), and the last call of a closed slot knows it.
#include "ravelin/ravelin_c.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <new>
#include <utility>

#include "channel/call_gate.h"
#include "channel/listener.h"
#include "debug/debug_state.h"
#include "platform/name_encoding.h"
#include "ravelin/ravelin.h"
#include "ravelin/version.h"

static_assert(RAVELIN_E_FAIL == E_FAIL);
static_assert(RAVELIN_E_OUTOFMEMORY == E_OUTOFMEMORY);
static_assert(RAVELIN_E_SHAREDMEMORY == E_SHAREDMEMORY);
static_assert(RAVELIN_S_CLEAR_NOMEMORY == RAVELIN_CLEAR_NOMEMORY);
static_assert(RAVELIN_CAPACITY == RAVELIN_CHANNEL_CAPACITY);
static_assert(RAVELIN_MAX_NAME_LENGTH == RAVELIN_MAX_PLAIN_NAME);
static_assert(RAVELIN_DBGOPT_ALL == DBGOPT_ALL && RAVELIN_DBGOPT_FILE == DBGOPT_FILE &&
              RAVELIN_DBGOPT_LINE == DBGOPT_LINE && RAVELIN_DBGOPT_TIME == DBGOPT_TIME &&
              RAVELIN_DBGOPT_PID == DBGOPT_PID && RAVELIN_DBGOPT_TID == DBGOPT_TID);

struct ravelin_channel {
  explicit ravelin_channel(const char* name) : object(name) {}
  CTraceObject object;
};

namespace {

struct Slot {
  // Open while the slot's listener delivers to its callback.
  ravelin::channel::CallGate gate;
  // Taken by a listener; a slot whose old thread may still call its
  // trampoline stays taken for good (see Close).
  std::atomic<bool> taken{false};
  // The release has run (or is not owed).
  std::atomic<bool> released{true};
  ravelin_callback callback = nullptr;
  void* context = nullptr;
  ravelin_release release = nullptr;
};

Slot g_slots[RAVELIN_MAX_LISTENERS];

// The listener whose close delivers on this thread: its callback may close
// it again, and that inner close leaves the work to the one in progress.
thread_local ravelin_listener* t_closing = nullptr;

void ReleaseOnce(Slot& slot) {
  if (slot.released.exchange(true, std::memory_order_acq_rel)) return;
  if (slot.release != nullptr) slot.release(slot.context);
}

long CallThrough(Slot& slot, char* data, long length) {
  // A closed slot drops the rest of the block: nothing reaches the context.
  long result = 1;
  if (slot.gate.Enter())
    result = slot.callback(slot.context, data, static_cast<size_t>(length)) != 0 ? 1 : 0;
  // The last call of a closed slot owes the release that Close could not do.
  if (slot.gate.Leave()) ReleaseOnce(slot);
  return result;
}

template <std::size_t N>
long Trampoline(char* data, long length) {
  return CallThrough(g_slots[N], data, length);
}

using NotifyFn = long (*)(char*, long);

template <std::size_t... N>
constexpr auto MakeTrampolines(std::index_sequence<N...>) {
  struct Table {
    NotifyFn fn[sizeof...(N)];
  };
  return Table{{&Trampoline<N>...}};
}

constexpr auto kTrampolines = MakeTrampolines(std::make_index_sequence<RAVELIN_MAX_LISTENERS>());

int ClaimSlot() {
  for (int i = 0; i < RAVELIN_MAX_LISTENERS; ++i) {
    bool expected = false;
    if (g_slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return i;
  }
  return -1;
}

void FreeSlot(Slot& slot) {
  slot.callback = nullptr;
  slot.context = nullptr;
  slot.release = nullptr;
  slot.taken.store(false, std::memory_order_release);
}

}  // namespace

struct ravelin_listener {
  CTraceObject* object = nullptr;
  int slot = -1;  // -1: no callback
};

extern "C" {

const char* ravelin_version(void) { return RAVELIN_VERSION_STRING; }

int ravelin_name_usable(const char* name, size_t* encoded_length) {
  if (encoded_length != nullptr) *encoded_length = 0;
  if (name == nullptr) return 0;
  const std::size_t length = ravelin::platform::EncodedLength(name);
  if (encoded_length != nullptr) *encoded_length = length;
  // The longest suffix of a channel's objects takes the rest of a file name:
  // the bound that a trace object's construction checks.
  return length > 0 && length <= static_cast<std::size_t>(RAVELIN_MAX_PLAIN_NAME) ? 1 : 0;
}

int ravelin_open(const char* name, ravelin_channel** channel) {
  if (channel == nullptr) return RAVELIN_E_FAIL;
  *channel = nullptr;
  if (name == nullptr) return RAVELIN_E_FAIL;
  auto* c = new (std::nothrow) ravelin_channel(name);
  if (c == nullptr) return RAVELIN_E_OUTOFMEMORY;
  long size = 0;
  if (c->object.Size(&size) != 0) {
    delete c;
    return RAVELIN_E_FAIL;
  }
  *channel = c;
  return RAVELIN_OK;
}

int ravelin_write(ravelin_channel* channel, const void* data, size_t length, size_t* written,
                  int* wrapped) {
  if (written != nullptr) *written = 0;
  if (wrapped != nullptr) *wrapped = 0;
  if (channel == nullptr || (data == nullptr && length != 0)) return RAVELIN_E_FAIL;
  if (length > static_cast<size_t>(RAVELIN_CAPACITY)) return RAVELIN_E_SHAREDMEMORY;
  char empty = 0;
  // Write stores the bytes and never changes them: the const goes only for
  // the class API's signature.
  void* bytes = data != nullptr ? const_cast<void*>(data) : &empty;
  long n = 0;
  int w = 0;
  const long rc = channel->object.Write(bytes, static_cast<long>(length), &n, &w);
  if (written != nullptr) *written = static_cast<size_t>(n);
  if (wrapped != nullptr) *wrapped = w != 0;
  return static_cast<int>(rc);
}

int ravelin_read(ravelin_channel* channel, void* buffer, size_t size, size_t* read, int* wrapped) {
  if (read != nullptr) *read = 0;
  if (wrapped != nullptr) *wrapped = 0;
  if (channel == nullptr || (buffer == nullptr && size != 0)) return RAVELIN_E_FAIL;
  // A channel never holds more than its capacity.
  if (size > static_cast<size_t>(RAVELIN_CAPACITY)) size = RAVELIN_CAPACITY;
  unsigned char empty = 0;
  auto* bytes = buffer != nullptr ? static_cast<unsigned char*>(buffer) : &empty;
  long n = 0;
  int w = 0;
  const long rc = channel->object.Read(bytes, static_cast<long>(size), &n, &w);
  if (read != nullptr) *read = static_cast<size_t>(n);
  if (wrapped != nullptr) *wrapped = w != 0;
  return static_cast<int>(rc);
}

int ravelin_clear(ravelin_channel* channel) {
  if (channel == nullptr) return RAVELIN_E_FAIL;
  return static_cast<int>(channel->object.Clear());
}

void ravelin_close(ravelin_channel* channel) { delete channel; }

int ravelin_listener_open(const char* name, int mode, ravelin_callback callback, void* context,
                          ravelin_release release, ravelin_listener** listener) {
  if (listener == nullptr) return RAVELIN_E_FAIL;
  *listener = nullptr;
  if (name == nullptr) return RAVELIN_E_FAIL;
  auto* l = new (std::nothrow) ravelin_listener;
  if (l == nullptr) return RAVELIN_E_OUTOFMEMORY;
  NotifyFn notify = nullptr;
  if (callback != nullptr) {
    l->slot = ClaimSlot();
    if (l->slot < 0) {
      delete l;
      return RAVELIN_E_OUTOFMEMORY;
    }
    Slot& slot = g_slots[l->slot];
    slot.callback = callback;
    slot.context = context;
    slot.release = release;
    slot.released.store(false, std::memory_order_relaxed);
    slot.gate.Open();  // publishes the fields above
    notify = kTrampolines.fn[l->slot];
  }
  l->object = new (std::nothrow) CTraceObject(name, 1, mode == RAVELIN_RAW ? 1u : 0u, notify);
  long size = 0;
  if (l->object == nullptr || l->object->Size(&size) != 0) {
    const int rc = l->object == nullptr ? RAVELIN_E_OUTOFMEMORY : RAVELIN_E_FAIL;
    // No thread ever ran for a listener without region: the trampoline was
    // never called, and the context goes back to the caller unreleased.
    // Nor is there a thread to answer a stop, whose finish wait would only
    // run out: the object goes as a writer's does.
    if (l->object != nullptr) l->object->m_bNotify = 0;
    delete l->object;
    if (l->slot >= 0) {
      Slot& slot = g_slots[l->slot];
      slot.gate.Close();
      slot.released.store(true, std::memory_order_relaxed);
      FreeSlot(slot);
    }
    delete l;
    return rc;
  }
  *listener = l;
  return RAVELIN_OK;
}

void ravelin_listener_close(ravelin_listener* listener) {
  if (listener == nullptr || listener == t_closing) return;
  // The stop first, which tells whether the thread ended (it waits at most
  // 1000 ms), and then what the channel still holds, delivered here through
  // the slot, still open; the object then has no listener left to stop.
  ravelin_listener* const outer = std::exchange(t_closing, listener);
  const bool finished = ravelin::channel::StopListenerAndDeliverHeld(listener->object);
  t_closing = outer;
  listener->object->m_bNotify = 0;
  delete listener->object;
  if (listener->slot >= 0) {
    Slot& slot = g_slots[listener->slot];
    const bool idle = slot.gate.Close();
    if (idle) ReleaseOnce(slot);
    // A thread that did not finish in time makes no call after the stop but
    // may still be on its way into one it began before: its slot is never
    // handed to another listener, which would receive this channel's bytes.
    if (finished && idle) FreeSlot(slot);
  }
  delete listener;
}

const char* ravelin_failure_text(void) { return ravelin::ChannelFailureText(); }

int ravelin_delivery_follows_loss(void) { return ravelin::DeliveryFollowsLoss() ? 1 : 0; }

int ravelin_debug_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const long rc = ravelin::debug::PrintV(format, args);
  va_end(args);
  return static_cast<int>(rc);
}

int ravelin_debug_print_ex(const char* file, long line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const long rc = ravelin::debug::PrintExV(file, line, format, args);
  va_end(args);
  return static_cast<int>(rc);
}

int ravelin_debug_text(const char* text) {
  return static_cast<int>(_DebugPrint("%s", text != nullptr ? text : ""));
}

int ravelin_debug_text_ex(const char* file, long line, const char* text) {
  return static_cast<int>(_DebugPrintEx(file, line, "%s", text != nullptr ? text : ""));
}

void ravelin_debug_on(void) { _DebugPrintOn(); }
void ravelin_debug_off(void) { _DebugPrintOff(); }
void ravelin_debug_toggle(void) { _DebugPrintToggle(); }
void ravelin_set_debug_options(long options) { _SetDebugOptions(options); }

}  // extern "C"
