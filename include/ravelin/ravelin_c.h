/* Ravelin's C API: trace channels for C and for other languages' FFIs.
 *
 * The same channels as the C++ class CTraceObject (ravelin/ravelin.h), behind
 * plain C functions with unmangled names: a program in C, or any language
 * that calls C (Python's ctypes, Rust, Go), writes into, reads, clears and
 * listens to the channels that C++ processes use, and prints into
 * "DebugOutput".  C99 or later; the header is also valid C++.
 *
 * Conventions:
 *  - Every function that can fail returns an int result: RAVELIN_OK (0), or
 *    one of the negative RAVELIN_E_* codes, or, from ravelin_clear only, the
 *    positive RAVELIN_S_CLEAR_NOMEMORY.  `rc < 0` tests for failure.
 *  - Out-parameters are set (to 0 or NULL) before anything else, so a failure
 *    always reports zero counts.  Out-parameters for counts and flags may be
 *    NULL when the caller does not want them.
 *  - Nothing is logged, nothing aborts; a NULL handle is a failure
 *    (RAVELIN_E_FAIL), not a crash.
 */
#ifndef RAVELIN_RAVELIN_C_H
#define RAVELIN_RAVELIN_C_H

#include <stddef.h>

#if defined(RAVELIN_STATIC_DEFINE)
#define RAVELIN_C_API
#else
#define RAVELIN_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: the 32-bit values 0x80004005, 0x8007000E and 0x80045F69 read
 * as signed, the same values as E_FAIL, E_OUTOFMEMORY and E_SHAREDMEMORY of
 * the C++ API. */
#define RAVELIN_OK 0
/* The channel is not usable (its objects could not be opened or created, the
 * name is null, empty or too long, another live listener holds the channel),
 * or its mutex could not be taken in time. */
#define RAVELIN_E_FAIL (-2147467259)
/* Memory could not be allocated, or no listener slot is free. */
#define RAVELIN_E_OUTOFMEMORY (-2147024882)
/* A length out of range: a record longer than the channel's capacity, or a
 * read buffer smaller than what the channel holds. */
#define RAVELIN_E_SHAREDMEMORY (-2147197079)
/* ravelin_clear only: its drain buffer could not be allocated.  Positive, as
 * the C++ API's Clear returns it: a test for `rc < 0` takes it for success. */
#define RAVELIN_S_CLEAR_NOMEMORY 8

/* Capacity of every channel, in data bytes. */
#define RAVELIN_CAPACITY 131072

/* Debug print options (bits of ravelin_set_debug_options). */
#define RAVELIN_DBGOPT_FILE 0x01
#define RAVELIN_DBGOPT_LINE 0x02
#define RAVELIN_DBGOPT_TIME 0x04
#define RAVELIN_DBGOPT_PID 0x08
#define RAVELIN_DBGOPT_TID 0x10
#define RAVELIN_DBGOPT_ALL 0x1F

/* Delivery modes of a listener. */
#define RAVELIN_SPLIT 0 /* each NUL-terminated string, without its NUL */
#define RAVELIN_RAW 1   /* each drained block whole, NUL bytes included */

/* Most listeners one process can run at once through this API. */
#define RAVELIN_MAX_LISTENERS 256

/* The library's version, "major.minor.patch". */
RAVELIN_C_API const char* ravelin_version(void);

/* ------------------------------------------------------------------------
 * Channels */

typedef struct ravelin_channel ravelin_channel; /* opaque */

/* Longest channel name that is always usable, counted as ravelin_name_usable
 * counts (RAVELIN_MAX_PLAIN_NAME of the C++ API). */
#define RAVELIN_MAX_NAME_LENGTH 232

/* Whether `name` (a NUL-terminated byte string) can name a channel, as the
 * library decides it when a channel or listener is opened, but without
 * opening or creating anything: a name that is not empty and takes at most
 * RAVELIN_MAX_NAME_LENGTH bytes in the file names of the channel's objects,
 * where ASCII letters, digits, '_', '-' and a '.' that is not the first byte
 * take one byte each and every other byte three ("%XX").  1 when it can, 0
 * when it cannot (NULL included).  *encoded_length, when not NULL, receives
 * the bytes the name takes there (0 for NULL), also for a name too long, so
 * that a program can say by how much. */
RAVELIN_C_API int ravelin_name_usable(const char* name, size_t* encoded_length);

/* Opens the channel `name` (a NUL-terminated byte string), creating it when it
 * does not exist, and stores the handle in *channel.  RAVELIN_E_FAIL when the
 * channel cannot be used (*channel is then NULL), RAVELIN_E_OUTOFMEMORY. */
RAVELIN_C_API int ravelin_open(const char* name, ravelin_channel** channel);

/* Appends the `length` bytes at `data` as one record, never interleaved with
 * another writer's; by convention a record is a string written with its NUL.
 * *written receives the bytes stored (length or 0), *wrapped 1 when the
 * channel has overwritten bytes that nobody drained since the last drain.
 * Waits for the channel mutex as CTraceObject::Write does (at most 250 ms in
 * all, and not at all while an owner that outlasted such a wait still holds
 * it), and for a live listener to drain a full channel at most 250 ms.
 * RAVELIN_E_SHAREDMEMORY for a length above RAVELIN_CAPACITY, RAVELIN_E_FAIL
 * for a NULL handle or data (with a non-zero length), an unusable channel or
 * a mutex not had in time (nothing written). */
RAVELIN_C_API int ravelin_write(ravelin_channel* channel, const void* data, size_t length,
                                size_t* written, int* wrapped);

/* Drains every byte the channel holds, oldest first, into `buffer` of `size`
 * bytes, all or nothing: a buffer smaller than what the channel holds moves
 * nothing and gives RAVELIN_E_SHAREDMEMORY.  A buffer of RAVELIN_CAPACITY
 * bytes always suffices.  *read receives the bytes drained (0 for an empty
 * channel, a success), *wrapped 1 when bytes were lost since the last drain.
 * Waits at most 250 ms for the mutex (RAVELIN_E_FAIL when it runs out). */
RAVELIN_C_API int ravelin_read(ravelin_channel* channel, void* buffer, size_t size, size_t* read,
                               int* wrapped);

/* Drains the channel and discards what it held; ravelin_read's result, or
 * RAVELIN_S_CLEAR_NOMEMORY. */
RAVELIN_C_API int ravelin_clear(ravelin_channel* channel);

/* Lets go of the handle; NULL does nothing.  The channel itself lives on while
 * any process holds it. */
RAVELIN_C_API void ravelin_close(ravelin_channel* channel);

/* ------------------------------------------------------------------------
 * Listeners */

typedef struct ravelin_listener ravelin_listener; /* opaque */

/* Called on the listener's notification thread (and, for what the channel
 * still holds at the close, on the thread that calls ravelin_listener_close),
 * one call at a time, never while the channel mutex is held, with the context
 * given to ravelin_listener_open.  The bytes are not NUL-terminated and stay
 * valid only until the callback returns.  In split mode a non-zero result
 * drops the rest of the drained block; in raw mode the result does not
 * matter. */
typedef int (*ravelin_callback)(void* context, const char* data, size_t length);

/* Called exactly once when the listener no longer uses `context`: after the
 * last callback call has returned. */
typedef void (*ravelin_release)(void* context);

/* Starts the one listener of the channel `name`: a notification thread that
 * drains the channel whenever a writer signals it and hands the bytes to
 * `callback` (NULL drains and discards), split at NUL bytes or raw (`mode`,
 * RAVELIN_SPLIT or RAVELIN_RAW).  What the channel already holds arrives at
 * once for the process's first listener; a later one gets it with the next
 * write (an empty one will do) or at ravelin_listener_close().  Returns once
 * the thread runs.
 *
 * RAVELIN_E_FAIL when the channel cannot be used or already has a live
 * listener in any process (ravelin_failure_text() says which and, for a
 * listener, names its process); RAVELIN_E_OUTOFMEMORY when
 * memory or a listener slot runs out (RAVELIN_MAX_LISTENERS at a time).  On
 * failure *listener is NULL, nothing was called and `release` will not be
 * called: the context stays the caller's. */
RAVELIN_C_API int ravelin_listener_open(const char* name, int mode, ravelin_callback callback,
                                        void* context, ravelin_release release,
                                        ravelin_listener** listener);

/* Delivers what the channel holds, then stops the listener and lets go of the
 * handle; NULL does nothing.
 *
 * The notification thread is stopped first: it ends once the delivery it is
 * making returns.  Once it has ended, what the channel then holds (all that it
 * held when ravelin_listener_close was called and the thread had not taken,
 * and whatever came since) is drained once and handed to the callback on the
 * calling thread, split or raw as the thread would, before the call returns:
 * a record written just before the close is delivered.  The calls never
 * overlap the thread's and come after all of them; ravelin_delivery_follows_loss
 * works in them as on the thread.  Bounded: the thread is waited for at most
 * about one second, the channel mutex at most 250 ms, and at most
 * RAVELIN_CAPACITY bytes are delivered; the call lasts that long plus what
 * the callback calls take.
 *
 * When the thread has not ended within that second (a callback call still
 * running, or ravelin_listener_close called from inside the callback, which
 * then takes about a second), nothing more is delivered: what the channel
 * holds stays in it, the call in progress finishes on its own, and no further
 * call is made.  A callback that calls ravelin_listener_close on its own
 * listener during the delivery at close gets an immediate return: the close in
 * progress completes.  `release` runs once no call is running any more:
 * before ravelin_listener_close returns when none is, or else on the
 * notification thread as the last call returns.  A listener whose thread did
 * not end within that second keeps its slot for the life of the process,
 * since its thread may still reach it: such slots count against
 * RAVELIN_MAX_LISTENERS. */
RAVELIN_C_API void ravelin_listener_close(ravelin_listener* listener);

/* Why the calling thread's last ravelin_open or ravelin_listener_open that
 * gave RAVELIN_E_FAIL failed, as a sentence for a person, when the library
 * can tell ("/dev/shm is full", "channel "x" already has a listener: pid
 * 1234 (viewer)", a refused folder or file and what stands there, ...; see
 * ravelin::ChannelFailureText); NULL otherwise.  Valid until the thread's
 * next call into the library. */
RAVELIN_C_API const char* ravelin_failure_text(void);

/* Called from a listener's callback: non-zero when the drain whose bytes are
 * being delivered found bytes lost since the previous drain (writers
 * overwrote what nobody had drained), so that the oldest record may be torn.
 * 0 on any other thread. */
RAVELIN_C_API int ravelin_delivery_follows_loss(void);

/* ------------------------------------------------------------------------
 * Debug output into the channel "DebugOutput", as _DebugPrint and
 * _DebugPrintEx of ravelin/ravelin.h do: each message is one NUL-terminated
 * record of at most 1023 characters (longer text is cut), after the prefix
 * items chosen with ravelin_set_debug_options.  Results: RAVELIN_OK (also
 * while printing is off: nothing is written), RAVELIN_E_OUTOFMEMORY,
 * RAVELIN_E_FAIL when "DebugOutput" cannot be opened. */

/* printf-style, the text alone (no prefix). */
RAVELIN_C_API int ravelin_debug_print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* printf-style, after the prefix with `file` (its part after the last
 * backslash) and `line`. */
RAVELIN_C_API int ravelin_debug_print_ex(const char* file, long line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* The same without a format, for callers that cannot pass C variadic
 * arguments (FFIs): `text` is printed as it is, '%' included. */
RAVELIN_C_API int ravelin_debug_text(const char* text);
RAVELIN_C_API int ravelin_debug_text_ex(const char* file, long line, const char* text);

/* The switch (on at start; toggling turns any non-zero state off) and the
 * option bits (RAVELIN_DBGOPT_ALL at start). */
RAVELIN_C_API void ravelin_debug_on(void);
RAVELIN_C_API void ravelin_debug_off(void);
RAVELIN_C_API void ravelin_debug_toggle(void);
RAVELIN_C_API void ravelin_set_debug_options(long options);

/* Prints a message with the caller's source file and line. */
#define RAVELIN_C_DEBUG(...) ravelin_debug_print_ex(__FILE__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* RAVELIN_RAVELIN_C_H */
