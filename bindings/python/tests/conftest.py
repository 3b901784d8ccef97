"""Test set-up: the library under test, and a private /dev/shm.

The tests that read "DebugOutput" need the channel to themselves, while a
developer's viewer may be attached to it.  As root, the whole test process
(and every process it starts) moves into a mount namespace of its own with an
empty tmpfs on /dev/shm; elsewhere those tests skip.
"""
import ctypes
import os
import pathlib
import sys

import pytest

_PRIVATE_SHM_WHY = None


def _enter_private_shm():
    CLONE_NEWNS = 0x00020000
    MS_REC, MS_PRIVATE = 0x4000, 0x40000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "unshare: " + os.strerror(ctypes.get_errno())
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return "mount --make-rprivate /: " + os.strerror(ctypes.get_errno())
    if libc.mount(b"tmpfs", b"/dev/shm", b"tmpfs", 0, b"size=64m,mode=1777") != 0:
        return "mount tmpfs on /dev/shm: " + os.strerror(ctypes.get_errno())
    return None


def pytest_configure(config):
    global _PRIVATE_SHM_WHY
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        _PRIVATE_SHM_WHY = "not root: no private /dev/shm"
    else:
        _PRIVATE_SHM_WHY = _enter_private_shm()
    # The package from this source tree unless told otherwise.
    src = str(pathlib.Path(__file__).resolve().parent.parent)
    if src not in sys.path:
        sys.path.insert(0, src)


@pytest.fixture
def private_shm():
    """Skips a test that needs "DebugOutput" to itself where that cannot be had."""
    if _PRIVATE_SHM_WHY is not None:
        pytest.skip(_PRIVATE_SHM_WHY)


@pytest.fixture
def name(request):
    """A channel name no other test, here or in another process, uses."""
    tag = request.node.name.replace("[", "-").replace("]", "")[:40]
    name.counter = getattr(name, "counter", 0) + 1
    return "rvtest-py-%s-%d-%d" % (tag, os.getpid(), name.counter)


def wait_until(predicate, timeout=20.0):
    """Polls `predicate` until it holds or `timeout` seconds pass."""
    import time
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


@pytest.fixture
def cli():
    """The ravelin command of the build under test."""
    path = os.environ.get("RAVELIN_CLI")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("RAVELIN_CLI names no ravelin command")
    return path


@pytest.fixture
def child_env():
    """The environment for a Python child that imports this package."""
    env = dict(os.environ)
    src = str(pathlib.Path(__file__).resolve().parent.parent)
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    return env
