"""Debug output and logging into "DebugOutput" (on a private /dev/shm), and
logging into a channel of one's own, read by the C++ viewer and its bridge to
the system log."""
import inspect
import logging
import os
import re
import socket
import subprocess
import threading

import pytest

import ravelin


@pytest.fixture
def debug_output(private_shm):
    ravelin.debug_on()
    ravelin.set_debug_options(ravelin.DBGOPT_ALL)
    with ravelin.Channel(ravelin.DEBUG_CHANNEL) as channel:
        channel.clear()
        yield channel
    ravelin.debug_on()
    ravelin.set_debug_options(ravelin.DBGOPT_ALL)


def records(channel):
    data, wrapped = channel.read()
    assert not wrapped
    assert data == b"" or data.endswith(b"\0"), "a record without its NUL"
    return [r.decode() for r in data.split(b"\0")[:-1]]


def test_debug_print(debug_output):
    ravelin.debug_print("plain 100%")
    ravelin.debug_print("n=%d %s", 5, "five")
    ravelin.set_debug_options(ravelin.DBGOPT_PID | ravelin.DBGOPT_TID | ravelin.DBGOPT_LINE)
    ravelin.debug_print("with ids", file="tool.py", line=12)
    ravelin.debug_off()
    ravelin.debug_print("while off")
    ravelin.debug_toggle()
    ravelin.debug_print("x" * 2000)
    assert records(debug_output) == [
        "plain 100%",
        "n=5 five",
        "Pid: %d Tid: %d Line: 12 with ids" % (os.getpid(), threading.get_native_id()),
        "x" * 1023,
    ]


def test_logging_reaches_debug_output_with_the_callers_file_and_line(debug_output):
    logger = logging.getLogger("ravelin-test-debug")
    logger.propagate = False
    handler = ravelin.Handler()
    logger.addHandler(handler)
    try:
        ravelin.set_debug_options(ravelin.DBGOPT_FILE | ravelin.DBGOPT_LINE)
        line = inspect.currentframe().f_lineno + 1
        logger.warning("disk %d%% full", 93)
        handler.setFormatter(logging.Formatter("%(name)s said %(message)s"))
        logger.warning("formatted")
        ravelin.debug_off()
        logger.warning("silenced")
    finally:
        logger.removeHandler(handler)
        handler.close()
    assert records(debug_output) == [
        f"File: test_logging.py Line: {line} WARNING: ravelin-test-debug: disk 93% full",
        f"File: test_logging.py Line: {line + 2} ravelin-test-debug said formatted",
    ]


def test_logging_into_a_channel_shown_by_the_viewer(name, cli):
    # Held until the viewer is done: records written before its listener is
    # attached wait in the channel and arrive at the listener's start.
    holder = ravelin.Channel(name)
    viewer = subprocess.Popen([cli, "view", "--count", "2", "--duration", "30", name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        logger = logging.getLogger("ravelin-test-channel")
        logger.propagate = False
        handler = ravelin.Handler(channel=name)
        logger.addHandler(handler)
        logger.error("first")
        logger.error("second: %s", "with args")
        handler.close()
        logger.removeHandler(handler)
        out, err = viewer.communicate(timeout=60)
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait()
        holder.close()
    assert viewer.returncode == 0, err
    assert out.splitlines()[-2:] == ["ERROR: ravelin-test-channel: first",
                                     "ERROR: ravelin-test-channel: second: with args"]


def test_the_syslog_bridge_reads_the_level_of_each_record(name, cli, tmp_path):
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(str(tmp_path / "log"))
    log.settimeout(30)
    holder = ravelin.Channel(name)
    viewer = subprocess.Popen([cli, "view", "--syslog", "--syslog-socket", str(tmp_path / "log"),
                               "--count", "3", "--duration", "30", name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        logger = logging.getLogger("app.db")
        logger.propagate = False
        logger.setLevel(logging.DEBUG)
        handler = ravelin.Handler(channel=name)
        logger.addHandler(handler)
        try:
            logger.error("connection lost")
            logger.warning("slow query")
            logger.debug("retry %d", 2)
        finally:
            logger.removeHandler(handler)
            handler.close()
        got = [log.recv(65536).decode() for _ in range(3)]
        viewer.communicate(timeout=60)
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait()
        holder.close()
        log.close()
    assert viewer.returncode == 0
    expected = [(3, "ERROR: app.db: connection lost"), (4, "WARNING: app.db: slow query"),
                (7, "DEBUG: app.db: retry 2")]
    for datagram, (severity, text) in zip(got, expected):
        pri = re.match(r"<(\d+)>", datagram)
        assert pri and int(pri.group(1)) % 8 == severity, datagram
        assert datagram.endswith(": " + text), datagram


def test_a_failing_handler_never_raises_into_the_caller(name, capsys, monkeypatch):
    handler = ravelin.Handler(channel=name)
    handler._channel.close()  # every write now fails
    logger = logging.getLogger("ravelin-test-failing")
    logger.propagate = False
    logger.addHandler(handler)
    monkeypatch.setattr(logging, "raiseExceptions", True)
    try:
        logger.error("lost")  # must not raise
    finally:
        logger.removeHandler(handler)
    assert "ravelin.Error" in capsys.readouterr().err
