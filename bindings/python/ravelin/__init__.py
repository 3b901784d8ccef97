"""Ravelin's machine-wide trace channels for Python.

A channel is a named 131072-byte ring in shared memory that every process of
the user reaches by its name: C++, C and Python programs alike.  Writers
append records; the one listener of a channel receives what they store on a
notification thread; the debug functions write into the channel
"DebugOutput", which ``ravelin view`` shows.

    ravelin.Channel("my-app").write("hello")
    listener = ravelin.Listener("my-app", print)
    ravelin.debug_print("parsed %d items", 12)
    logging.getLogger().addHandler(ravelin.Handler())

Failures raise ravelin.Error, whose ``code`` is the library's result code.
Calls into the library release the GIL while they run.
"""

import atexit
import ctypes
import itertools
import logging
import os
import sys
import threading
import traceback
from typing import Callable, NamedTuple, Optional, Union

from . import _native
from ._native import (CAPACITY, E_FAIL, E_OUTOFMEMORY, E_SHAREDMEMORY, OK,
                      S_CLEAR_NOMEMORY)

# The release this package belongs to: the library's version
# (ravelin_version()), which the tests hold it to.  pyproject.toml reads it
# from here.
__version__ = "0.3.0"

__all__ = [
    "CAPACITY", "Channel", "DBGOPT_ALL", "DBGOPT_FILE", "DBGOPT_LINE", "DBGOPT_PID",
    "DBGOPT_TID", "DBGOPT_TIME", "DEBUG_CHANNEL", "E_FAIL", "E_OUTOFMEMORY", "E_SHAREDMEMORY",
    "Error", "Handler", "Listener", "OK", "ReadResult", "S_CLEAR_NOMEMORY", "WriteResult",
    "debug_off", "debug_on", "debug_print", "debug_toggle", "delivery_follows_loss",
    "library_version",
    "set_debug_options",
]

_lib = _native.load()

DEBUG_CHANNEL = "DebugOutput"

DBGOPT_FILE = 0x01
DBGOPT_LINE = 0x02
DBGOPT_TIME = 0x04
DBGOPT_PID = 0x08
DBGOPT_TID = 0x10
DBGOPT_ALL = 0x1F

Bytes = Union[bytes, bytearray, memoryview]


class Error(OSError):
    """A Ravelin call failed.

    ``code`` is the library's result code; ``reason``, for a channel or
    listener that could not be opened, the library's own sentence on why
    (such as "/dev/shm is full") when it can tell, else None.
    """

    def __init__(self, code: int, what: str, reason: Optional[str] = None):
        self.code = code
        self.reason = reason
        text = _native.MESSAGES.get(code, "unknown ravelin result %d" % code)
        if reason:
            text += " (%s)" % reason
        super().__init__("%s: %s" % (what, text))


def _failure_reason() -> Optional[str]:
    # The reason is the calling thread's: ctypes runs each call on the
    # thread that makes it.
    why = _lib.ravelin_failure_text()
    return why.decode("utf-8", "replace") if why else None


class WriteResult(NamedTuple):
    written: int  # bytes stored: the whole record
    wrapped: bool  # undrained bytes have been overwritten since the last drain


class ReadResult(NamedTuple):
    data: bytes  # every byte the channel held, oldest first
    wrapped: bool  # bytes were lost since the last drain


def _encode(text: Union[str, bytes]) -> bytes:
    if isinstance(text, str):
        return text.encode("utf-8", "backslashreplace")
    return bytes(text)


def _check(rc: int, what: str) -> None:
    if rc != OK:
        raise Error(rc, what)


def library_version() -> str:
    """The version of the loaded libravelin."""
    return _lib.ravelin_version().decode()


class _Handle:
    """What Channel and Listener share: the library's handle, let go of once,
    by close() or at the end of a ``with`` block.  A subclass sets ``_lock``
    and ``_handle`` and says in ``_release`` how its handle is let go of."""

    def _release(self, handle) -> None:
        raise NotImplementedError

    def close(self) -> None:
        """Lets go of the handle; a second call does nothing."""
        # Under the lock, so that of two closes at once one lets go.
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            self._release(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Channel(_Handle):
    """One process's handle on a channel, for writing, draining and clearing.

    Opens the channel ``name`` (str or bytes), creating it when it does not
    exist; raises Error when it cannot be used.  Usable from any thread; a
    context manager that closes it.
    """

    def __init__(self, name: Union[str, bytes]):
        self.name = name
        self._lock = threading.Lock()
        handle = ctypes.c_void_p()
        rc = _lib.ravelin_open(_encode(name), ctypes.byref(handle))
        if rc != OK:
            raise Error(rc, "cannot open the channel %r" % (name,),
                        _failure_reason() if rc == E_FAIL else None)
        self._handle = handle

    def _get(self):
        if self._handle is None:
            raise Error(E_FAIL, "the channel %r is closed" % (self.name,))
        return self._handle

    def write(self, data: Union[str, Bytes]) -> WriteResult:
        """Writes one record.

        A str is encoded as UTF-8 and written with a NUL after it, as every
        Ravelin program writes text: a listener in split mode (and
        ``ravelin view``) receives it as one message.  Bytes are written as
        they are, NUL bytes included.
        """
        payload = _encode(data) + b"\0" if isinstance(data, str) else bytes(data)
        written = ctypes.c_size_t()
        wrapped = ctypes.c_int()
        with self._lock:
            rc = _lib.ravelin_write(self._get(), payload, len(payload), ctypes.byref(written),
                                    ctypes.byref(wrapped))
        _check(rc, "cannot write to the channel %r" % (self.name,))
        return WriteResult(written.value, bool(wrapped.value))

    def read(self) -> ReadResult:
        """Drains everything the channel holds (b"" when it is empty)."""
        buffer = ctypes.create_string_buffer(CAPACITY)
        got = ctypes.c_size_t()
        wrapped = ctypes.c_int()
        with self._lock:
            rc = _lib.ravelin_read(self._get(), buffer, CAPACITY, ctypes.byref(got),
                                   ctypes.byref(wrapped))
        _check(rc, "cannot read the channel %r" % (self.name,))
        return ReadResult(ctypes.string_at(buffer, got.value), bool(wrapped.value))

    def clear(self) -> None:
        """Drains the channel and discards what it held."""
        with self._lock:
            rc = _lib.ravelin_clear(self._get())
        _check(rc, "cannot clear the channel %r" % (self.name,))

    def _release(self, handle) -> None:
        _lib.ravelin_close(handle)

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            _lib.ravelin_close(self._handle)
            self._handle = None


# ---------------------------------------------------------------------------
# Listeners.  One pair of C callbacks serves every listener: the context the
# library hands back is a key into _callbacks, so that no ctypes callback
# object is ever freed while the notification thread may still run it.

_callbacks = {}
_callbacks_lock = threading.Lock()
_keys = itertools.count(1)
_open_listeners = set()


def _report(callback, exc: BaseException) -> None:
    # The notification thread must live on: the error goes to stderr, as an
    # exception that nobody can catch.
    try:
        print("Exception ignored in the ravelin listener callback %r:" % (callback,),
              file=sys.stderr)
        traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
    except BaseException:
        pass


@_native.CALLBACK
def _on_data(key, data, length):
    callback = _callbacks.get(key)
    if callback is None:
        return 1
    try:
        callback(ctypes.string_at(data, length))
    except BaseException as exc:  # noqa: B902 -- nothing may leave into C
        _report(callback, exc)
    return 0


@_native.RELEASE
def _on_release(key):
    with _callbacks_lock:
        _callbacks.pop(key, None)


class Listener(_Handle):
    """The one listener of the channel ``name``.

    Starts a notification thread that calls ``callback(data)`` with the bytes
    writers stored: each NUL-terminated string without its NUL (split mode),
    or each drained block whole with ``raw=True``.  What the channel already
    holds arrives at once for the process's first listener; a later one gets
    it with the next write or at ``close()``.  The callback runs on that
    thread, one call at a
    time (and, for what the channel still holds at ``close()``, on the thread
    that closes); an exception it raises is printed to stderr and delivery
    goes on.

    Raises Error(E_FAIL) when the channel cannot be used or already has a
    live listener in any process (its ``reason`` names that process).
    ``close()`` (or leaving the ``with`` block) delivers what the channel
    holds, then stops.  Like a thread, a listener runs until it is closed,
    referenced or not; those still open are closed at interpreter exit.
    """

    def __init__(self, name: Union[str, bytes], callback: Callable[[bytes], object],
                 raw: bool = False):
        if not callable(callback):
            raise TypeError("callback must be callable")
        self.name = name
        self.raw = raw
        self._lock = threading.Lock()
        self._handle = None
        encoded = _encode(name)
        key = next(_keys)
        with _callbacks_lock:
            _callbacks[key] = callback
        handle = ctypes.c_void_p()
        # The call releases the GIL: the thread may deliver before it returns.
        rc = _lib.ravelin_listener_open(encoded, _native.RAW if raw else _native.SPLIT,
                                        _on_data, key, _on_release, ctypes.byref(handle))
        if rc != OK:
            # A failed open never calls the release.
            with _callbacks_lock:
                _callbacks.pop(key, None)
            raise Error(rc, "cannot listen on the channel %r" % (name,),
                        _failure_reason() if rc == E_FAIL else None)
        self._handle = handle
        _open_listeners.add(self)

    def close(self) -> None:
        """Delivers what the channel holds, then stops the listener.

        The notification thread ends once the call it is making returns;
        what the channel then holds (all it held when close() was called,
        and whatever came since) goes to the callback on the calling thread
        before close() returns, so a record written just before close() is
        delivered.  The calls never overlap the thread's and come after them.
        Bounded: at most about a second for the thread, 250 ms for the
        channel, and one channel's worth (CAPACITY bytes) of calls.  When the
        thread is still in a call after that second, nothing more is
        delivered and what the channel holds stays there.  No callback call
        starts after close() returns; a second call does nothing.

        May be called from inside the callback; from the notification thread
        it then takes about a second and delivers nothing more."""
        super().close()

    def _release(self, handle) -> None:
        _open_listeners.discard(self)
        _lib.ravelin_listener_close(handle)


@atexit.register
def _close_listeners():
    # Before the interpreter goes: no notification thread may call into it
    # after that.
    for listener in list(_open_listeners):
        listener.close()


def delivery_follows_loss() -> bool:
    """Called from a listener's callback: True when the drain being delivered
    found bytes lost since the previous one (the oldest record may be torn)."""
    return _lib.ravelin_delivery_follows_loss() != 0


# ---------------------------------------------------------------------------
# Debug output into "DebugOutput".

def debug_print(text: str, *args, file: Optional[str] = None, line: int = 0) -> None:
    """Prints one message into "DebugOutput", as the C++ debug functions do.

    With ``args`` the text is formatted with ``%`` first, as logging does.
    With ``file`` the prefix items chosen by set_debug_options (time, delta,
    pid, tid, file, line) come first; without it the text stands alone.  At
    most 1023 bytes are kept.  Nothing is written while printing is off.
    Raises Error when "DebugOutput" cannot be written.
    """
    message = text % args if args else text
    data = _encode(message)
    if file is None:
        rc = _lib.ravelin_debug_text(data)
    else:
        rc = _lib.ravelin_debug_text_ex(_encode(file), int(line), data)
    _check(rc, "cannot print into %s" % DEBUG_CHANNEL)


def debug_on() -> None:
    _lib.ravelin_debug_on()


def debug_off() -> None:
    _lib.ravelin_debug_off()


def debug_toggle() -> None:
    _lib.ravelin_debug_toggle()


def set_debug_options(options: int) -> None:
    """Chooses the prefix items (DBGOPT_* bits) of the messages printed with a file."""
    _lib.ravelin_set_debug_options(int(options))


class Handler(logging.Handler):
    """A logging handler that writes every record into a Ravelin channel.

    Each record is one message, formatted by default as
    ``LEVEL: logger: message`` (Handler.DEFAULT_FORMAT), such as
    ``ERROR: app.db: connection lost``: the level word leads, where
    ``ravelin view --syslog`` reads the severity.  ``setFormatter`` changes
    the text as for any handler.

    By default into "DebugOutput" through the debug functions: the message
    comes after the prefix items chosen by set_debug_options (process and
    thread ids, and the record's file and line), next to the C++ processes'
    debug output in ``ravelin view``; debug_off() silences it.  Given another
    ``channel``, each message is written to that channel as one text record.
    A failed write goes to ``logging.Handler.handleError`` and never raises
    into the caller.
    """

    DEFAULT_FORMAT = "%(levelname)s: %(name)s: %(message)s"

    def __init__(self, channel: str = DEBUG_CHANNEL, level: int = logging.NOTSET):
        super().__init__(level)
        self.setFormatter(logging.Formatter(self.DEFAULT_FORMAT))
        self.channel_name = channel
        self._channel = None if channel == DEBUG_CHANNEL else Channel(channel)

    def emit(self, record: logging.LogRecord) -> None:
        try:
            message = self.format(record)
            if self._channel is None:
                debug_print(message, file=os.path.basename(record.pathname), line=record.lineno)
            else:
                self._channel.write(message)
        except Exception:
            self.handleError(record)

    def close(self) -> None:
        try:
            if self._channel is not None:
                self._channel.close()
        finally:
            super().close()
