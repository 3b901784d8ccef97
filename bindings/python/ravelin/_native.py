"""The C API of libravelin through ctypes: loading and the prototypes."""

import ctypes
import ctypes.util
import os

# Result codes, as ravelin/ravelin_c.h defines them.
OK = 0
E_FAIL = -2147467259
E_OUTOFMEMORY = -2147024882
E_SHAREDMEMORY = -2147197079
S_CLEAR_NOMEMORY = 8

CAPACITY = 131072
SPLIT = 0
RAW = 1

MESSAGES = {
    E_FAIL: "channel not usable: it could not be opened or created (bad name, refused files, "
    "another live listener), or its mutex was not free in time",
    E_OUTOFMEMORY: "out of memory, or no listener slot free",
    E_SHAREDMEMORY: "length out of range: a record longer than the channel's capacity, or a read "
    "buffer smaller than what the channel holds",
    S_CLEAR_NOMEMORY: "channel not cleared: no memory for the drain buffer",
}

_SONAME = "libravelin.so.0"

# callback(context, data, length) -> int; release(context).  The data is a
# plain pointer: the bytes may hold NULs and are not NUL-terminated.
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def _candidates():
    explicit = os.environ.get("RAVELIN_LIBRARY")
    if explicit:
        # Named on purpose: no other library is tried.
        return [explicit]
    names = []
    found = ctypes.util.find_library("ravelin")
    if found:
        names.append(found)
    names.append(_SONAME)  # the loader's own search: LD_LIBRARY_PATH, the cache
    return names


def load():
    errors = []
    for name in _candidates():
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
            continue
        _declare(lib)
        return lib
    raise ImportError(
        "ravelin: cannot load the Ravelin library (install Ravelin, or set RAVELIN_LIBRARY to "
        "the path of libravelin.so): " + "; ".join(errors))


def _declare(lib):
    c_int, c_long, c_size_t = ctypes.c_int, ctypes.c_long, ctypes.c_size_t
    c_void_p, c_char_p = ctypes.c_void_p, ctypes.c_char_p
    p_void = ctypes.POINTER(ctypes.c_void_p)
    p_size = ctypes.POINTER(ctypes.c_size_t)
    p_int = ctypes.POINTER(ctypes.c_int)
    protos = {
        "ravelin_version": (c_char_p, []),
        "ravelin_open": (c_int, [c_char_p, p_void]),
        "ravelin_write": (c_int, [c_void_p, c_char_p, c_size_t, p_size, p_int]),
        "ravelin_read": (c_int, [c_void_p, c_void_p, c_size_t, p_size, p_int]),
        "ravelin_clear": (c_int, [c_void_p]),
        "ravelin_close": (None, [c_void_p]),
        "ravelin_listener_open": (c_int, [c_char_p, c_int, CALLBACK, c_void_p, RELEASE, p_void]),
        "ravelin_listener_close": (None, [c_void_p]),
        "ravelin_failure_text": (c_char_p, []),
        "ravelin_delivery_follows_loss": (c_int, []),
        "ravelin_debug_text": (c_int, [c_char_p]),
        "ravelin_debug_text_ex": (c_int, [c_char_p, c_long, c_char_p]),
        "ravelin_debug_on": (None, []),
        "ravelin_debug_off": (None, []),
        "ravelin_debug_toggle": (None, []),
        "ravelin_set_debug_options": (None, [c_long]),
    }
    for name, (restype, argtypes) in protos.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
