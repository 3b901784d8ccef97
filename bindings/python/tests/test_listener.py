"""Listener: callbacks with their own state, raw blocks, records from other
processes, failures, errors inside the callback, and closing."""
import os
import subprocess
import sys
import threading
import time

import pytest

import ravelin
from conftest import wait_until


class Inbox:
    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def __call__(self, data):
        with self.lock:
            self.items.append(data)

    def wait(self, count):
        return wait_until(lambda: len(self.items) >= count)


def test_each_callback_gets_its_own_channel(name):
    names = [name + "-%d" % i for i in range(4)]
    inboxes = [Inbox() for _ in names]
    listeners = [ravelin.Listener(n, box) for n, box in zip(names, inboxes)]
    try:
        for n in names:
            with ravelin.Channel(n) as channel:
                for k in range(10):
                    channel.write("%s/%d" % (n, k))
        for n, box in zip(names, inboxes):
            assert box.wait(10)
            assert box.items == [("%s/%d" % (n, k)).encode() for k in range(10)]
    finally:
        for listener in listeners:
            listener.close()


def test_raw_mode_delivers_blocks_whole(name):
    box = Inbox()
    with ravelin.Listener(name, box, raw=True), ravelin.Channel(name) as channel:
        channel.write(b"a\0b\0")
        channel.write(b"\0\0c")
        assert wait_until(lambda: len(b"".join(box.items)) >= 7)
        assert b"".join(box.items) == b"a\0b\0\0\0c"


def test_records_from_other_processes(name, child_env, cli):
    box = Inbox()
    with ravelin.Listener(name, box):
        script = "import ravelin, sys; ravelin.Channel(sys.argv[1]).write('from python')"
        subprocess.run([sys.executable, "-c", script, name], env=child_env, check=True,
                       timeout=60)
        subprocess.run([cli, "send", "--channel", name, "from c++"], check=True, timeout=60)
        assert box.wait(2)
    assert box.items == [b"from python", b"from c++"]


def test_a_second_listener_raises_naming_the_holder(name):
    with open("/proc/self/comm") as f:
        command = f.read().rstrip("\n")
    with ravelin.Listener(name, lambda data: None):
        with pytest.raises(ravelin.Error) as info:
            ravelin.Listener(name, lambda data: None)
        assert info.value.code == ravelin.E_FAIL
        holder = 'channel "%s" already has a listener: pid %d (%s)' % (name, os.getpid(), command)
        assert info.value.reason == holder
        assert holder in str(info.value)
    # The channel is free again.
    ravelin.Listener(name, lambda data: None).close()


def test_an_exception_in_the_callback_is_reported_and_delivery_goes_on(name, capfd):
    box = Inbox()

    def callback(data):
        if data == b"boom":
            raise ValueError("boom in the callback")
        box(data)

    with ravelin.Listener(name, callback), ravelin.Channel(name) as channel:
        for text in ("before", "boom", "after"):
            channel.write(text)
        assert box.wait(2)
    assert box.items == [b"before", b"after"]
    err = capfd.readouterr().err
    assert "ValueError: boom in the callback" in err


def test_no_call_after_close_and_close_from_inside(name):
    box = Inbox()
    listener = ravelin.Listener(name, box)
    channel = ravelin.Channel(name)
    channel.write("one")
    assert box.wait(1)
    listener.close()
    assert listener.closed
    channel.write("two")
    time.sleep(0.2)
    assert box.items == [b"one"]
    channel.clear()

    calls = []
    closed = threading.Event()

    def closing(data):
        calls.append(data)
        holder[0].close()
        closed.set()

    holder = [None]
    # The first write may arrive before the constructor returns: the
    # listener is in place before the channel gets anything.
    holder[0] = ravelin.Listener(name, closing)
    channel.write(b"a\0b\0")
    assert closed.wait(20)
    time.sleep(0.2)
    assert calls == [b"a"]
    channel.close()


class Probe(Inbox):
    """An inbox that notes the thread of each call and any overlap."""

    def __init__(self):
        super().__init__()
        self.threads = []
        self.inside = 0
        self.overlapped = False

    def __call__(self, data):
        with self.lock:
            self.inside += 1
            self.overlapped = self.overlapped or self.inside > 1
        time.sleep(0.0005)
        with self.lock:
            self.items.append(data)
            self.threads.append(threading.get_ident())
            self.inside -= 1


def test_close_delivers_what_the_channel_held_on_the_closing_thread(name):
    # Only a process's first listener drains as it starts: after this one,
    # bytes written before a listener starts wait for a write that wakes it,
    # and close() is what delivers them.
    ravelin.Listener(name + "-first", lambda data: None).close()
    with ravelin.Channel(name) as channel:
        channel.write("one")
        channel.write("two")
        probe = Probe()
        listener = ravelin.Listener(name, probe)
        listener.close()
        assert probe.items == [b"one", b"two"]
        assert probe.threads == [threading.get_ident()] * 2
        assert channel.read().data == b""


@pytest.mark.parametrize("closing", ["close", "with"])
def test_a_record_written_just_before_close_is_delivered(name, closing):
    # However the race with the notification thread goes, each record
    # arrives once, in order, and no two calls overlap.
    for round in range(20):
        probe = Probe()
        channel_name = "%s-%d" % (name, round)
        with ravelin.Channel(channel_name) as channel:
            if closing == "close":
                listener = ravelin.Listener(channel_name, probe)
                for i in range(10):
                    channel.write(str(i))
                listener.close()
            else:
                with ravelin.Listener(channel_name, probe):
                    for i in range(10):
                        channel.write(str(i))
        assert probe.items == [str(i).encode() for i in range(10)], "round %d" % round
        assert not probe.overlapped


def test_a_callback_that_outlives_close(name):
    entered = threading.Event()
    calls = []

    def slow(data):
        calls.append(data)
        entered.set()
        time.sleep(4)

    listener = ravelin.Listener(name, slow)
    with ravelin.Channel(name) as channel:
        channel.write(b"slow\0after\0")
        assert entered.wait(20)
        # Not deliverable at close without overlapping the running call.
        channel.write("kept")
        start = time.monotonic()
        listener.close()
        assert time.monotonic() - start < 3.5, "close() waited for the callback"
        time.sleep(4)
        assert channel.read().data == b"kept\0"
    assert calls == [b"slow"]
    # Another listener works as before.
    box = Inbox()
    with ravelin.Listener(name + "-next", box), ravelin.Channel(name + "-next") as channel:
        channel.write("next")
        assert box.wait(1)
    assert box.items == [b"next"]


def test_the_callback_learns_which_delivery_follows_a_loss(name):
    held = threading.Event()
    release = threading.Event()
    losses = []

    def callback(data):
        losses.append(ravelin.delivery_follows_loss())
        if data == b"hold":
            held.set()
            release.wait(30)

    with ravelin.Listener(name, callback), ravelin.Channel(name) as channel:
        channel.write("hold")
        assert held.wait(20)
        # Twice the capacity while the listener cannot drain: the oldest go.
        wrapped = [channel.write("r" * 1000).wrapped for _ in range(2 * ravelin.CAPACITY // 1000)]
        assert any(wrapped)
        assert not ravelin.delivery_follows_loss(), "true outside a callback"
        release.set()
        assert wait_until(lambda: len(losses) >= 2)
    assert losses[0] is False
    assert losses[1] is True
