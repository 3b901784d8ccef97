"""Channel: records, results and failures, and the same channel as other processes'."""
import os
import subprocess
import sys

import pytest

import ravelin


def test_text_goes_with_its_nul_and_bytes_as_they_are(name):
    with ravelin.Channel(name) as channel:
        assert channel.write("hello") == ravelin.WriteResult(6, False)
        assert channel.write("ünï").written == len("ünï".encode()) + 1
        assert channel.write(b"\x01\x00\x02").written == 3
        assert channel.write(bytearray(b"ba")).written == 2
        assert channel.write(memoryview(b"mv")).written == 2
        got = channel.read()
        assert got == ravelin.ReadResult("hello\0ünï\0".encode() + b"\x01\x00\x02bamv", False)
        assert channel.read() == ravelin.ReadResult(b"", False)


def test_overflow_is_reported_and_clear_discards(name):
    with ravelin.Channel(name) as channel:
        assert channel.write(b"w" * ravelin.CAPACITY).written == ravelin.CAPACITY
        assert channel.write("over").wrapped
        data, wrapped = channel.read()
        assert wrapped
        assert len(data) == ravelin.CAPACITY and data.endswith(b"over\0")
        channel.write("gone")
        channel.clear()
        assert channel.read().data == b""


@pytest.mark.parametrize("call, code", [
    (lambda c: c.write(b"x" * (ravelin.CAPACITY + 1)), ravelin.E_SHAREDMEMORY),
    (lambda c: c.write("x" * ravelin.CAPACITY), ravelin.E_SHAREDMEMORY),  # no room for the NUL
])
def test_failures_raise_with_the_code_and_what_it_means(name, call, code):
    with ravelin.Channel(name) as channel:
        with pytest.raises(ravelin.Error) as info:
            call(channel)
        assert info.value.code == code
        assert "length out of range" in str(info.value)
        assert channel.read().data == b"", "a failed write stored something"


def test_unusable_and_closed_channels_raise(name):
    for bad in ("", "x" * 300):
        with pytest.raises(ravelin.Error) as info:
            ravelin.Channel(bad)
        assert info.value.code == ravelin.E_FAIL
        assert "not usable" in str(info.value)
    channel = ravelin.Channel(name)
    channel.close()
    channel.close()
    assert channel.closed
    for call in (lambda: channel.write("x"), channel.read, channel.clear):
        with pytest.raises(ravelin.Error) as info:
            call()
        assert info.value.code == ravelin.E_FAIL


# A channel lives while some process holds it: the reader opens it first.
def test_another_process_reaches_the_same_channel(name, child_env):
    with ravelin.Channel(name) as channel:
        script = "import ravelin, sys; ravelin.Channel(sys.argv[1]).write('from the child')"
        subprocess.run([sys.executable, "-c", script, name], env=child_env, check=True,
                       timeout=60)
        assert channel.read().data == b"from the child\0"


def test_a_cpp_process_writes_what_python_reads(name, cli):
    with ravelin.Channel(name) as channel:
        subprocess.run([cli, "send", "--channel", name, "one", "two"], check=True, timeout=60)
        assert channel.read().data == b"one two\0"


def test_the_library_is_the_one_of_this_version():
    assert ravelin.library_version() == ravelin.__version__


def test_a_failed_open_carries_the_librarys_reason(name, private_shm):
    filler = "/dev/shm/python-test-filler"
    fd = os.open(filler, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
    try:
        vfs = os.statvfs("/dev/shm")
        os.posix_fallocate(fd, 0, vfs.f_bavail * vfs.f_frsize)
        for open_it in (lambda: ravelin.Channel(name + "-full"),
                        lambda: ravelin.Listener(name + "-full", lambda data: None)):
            with pytest.raises(ravelin.Error) as info:
                open_it()
            assert info.value.code == ravelin.E_FAIL
            assert info.value.reason == "/dev/shm is full"
            assert "(/dev/shm is full)" in str(info.value)
    finally:
        os.close(fd)
        os.unlink(filler)
    ravelin.Channel(name + "-room").close()
