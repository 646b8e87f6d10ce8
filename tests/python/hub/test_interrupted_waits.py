"""Ctrl-C during a call that waits for a lock, as a user at a terminal meets
it: daemon A, in a process of its own, holds a file's lock; daemon B, in
another, waits for it in the main thread of its program and gets SIGINT.
B's call raises KeyboardInterrupt while A still holds the lock (A lets go
only once B's answer is in), and B leaves nothing behind, not even when the
hub grants its request after the interrupt: once A has let go, B's next
request through the same handle or path is granted, and then A's again.
Each way of waiting: a blocking byte-range lock, and an exclusive open,
which waits at the hub before it is refused. And a sync_all that waits for
a hub that does not answer: interrupted, it loses nothing, and what it was
to push reaches the other daemon once the hub is back."""

import errno
import os
import signal
import time
import uuid

import pytest

from daemons import RemoteError, shared_file, wait_until
from lock_waits import WAITS

# Rounds of each case; ORVIK_INTERRUPT_TRIALS runs more.
TRIALS = int(os.environ.get("ORVIK_INTERRUPT_TRIALS", "1"))
# B's answer must come while A still holds the lock, which it does until
# then; with no answer by this bound the wait was not interrupted (a
# blocking lock waits more than two minutes before it gives up).
ANSWER_DEADLINE = 30
# How long taking a lock back may take: a lock the hub refuses is asked
# for over about 4 s, and the lingering client lock of the other daemon
# goes once the hub tells it someone waits (renewals once a second).
TAKE_DEADLINE = 60


def interrupt(daemon, what):
    """Sends the daemon's program SIGINT while its call waits: the call must
    raise KeyboardInterrupt within ANSWER_DEADLINE; prints how long after."""
    signalled = time.monotonic()
    daemon.process.send_signal(signal.SIGINT)
    with pytest.raises(RemoteError) as interrupted:
        daemon.receive(deadline=ANSWER_DEADLINE)
    latency = time.monotonic() - signalled
    assert interrupted.value.kind == "KeyboardInterrupt", interrupted.value
    print(f"{what}: KeyboardInterrupt {latency * 1000:.1f} ms after SIGINT")


@pytest.mark.parametrize("wait", sorted(WAITS))
def test_ctrl_c_ends_a_wait_for_a_lock_at_once_and_leaves_nothing_held(daemon_processes, wait):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    for trial in range(TRIALS):
        path = shared_file(a, b, f"interrupted-{wait}", b"i" * 100)
        mine, theirs = WAITS[wait](a, path), WAITS[wait](b, path)
        mine.hold()

        waiting = b.logs().count(theirs.WAITING)
        theirs.send_wait()
        # SIGINT only once B's call is inside the module and waits there:
        # its locking client has the request.
        wait_until(lambda: b.logs().count(theirs.WAITING) > waiting, f"b waits for {path}", pause=0.02)
        interrupt(b, f"{wait} trial {trial}")

        # Only now does A let go. The hub may still grant B's interrupted
        # request (it was under way there): B gives back what it got, so its
        # program's own next request, through the same handle or path, is
        # granted, and then so is A's.
        mine.give_back()
        wait_until(theirs.take, f"b takes {path} after the interrupt", deadline=TAKE_DEADLINE, pause=0.1)
        theirs.give_back()
        wait_until(mine.take, f"a takes {path} back from b", deadline=TAKE_DEADLINE, pause=0.1)
        mine.give_back()
        mine.end()
        theirs.end()


@pytest.fixture
def hub_link(peers):
    """The daemons' link to the hub, restored after the test whatever it did."""
    yield peers.hub_link
    peers.hub_link.restore()


def test_ctrl_c_ends_a_sync_that_waits_for_the_hub_and_loses_nothing(daemon_processes, hub_link):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    for trial in range(TRIALS):
        path = f"/unsynced-{uuid.uuid4().hex[:8]}"
        # Written just before the hub goes away: its push may not be through.
        a.write_file(path, b"made while the hub was away")
        hub_link.cut()
        requested = a.logs().count("Sync requested...")
        a.send("fs", "sync_all")
        wait_until(lambda: a.logs().count("Sync requested...") > requested, "a's sync waits", pause=0.02)
        interrupt(a, f"sync_all trial {trial}")

        hub_link.restore()
        a.sync_all_once_back()
        wait_until(lambda: b.content(path) == b"made while the hub was away", f"{path} reaches b")


def test_ctrl_c_ends_the_wait_for_a_close_which_goes_on_alone_and_loses_nothing(daemon_processes):
    """A close waits as long as its file's changes take to flush (seconds for
    a large file); held at its push to the hub, it answers SIGINT at once,
    and goes on alone once let go: the file reaches the other daemon whole,
    and the handle is gone for the program."""
    a = daemon_processes("a", debug=True).start_linked()
    b = daemon_processes("b").start_linked()
    path = f"/interrupted-close-{uuid.uuid4().hex[:8]}.bin"
    data = os.urandom(1 << 20)
    handle = a.fs("open", path, "w", "exclusive")
    assert a.fs("write", handle, data, 0) == len(data)
    point = "FileSystem.LockedFlush.Push"
    a.set_condition("DebugPoint.Hold")
    a.arm(point, "Hold")
    try:
        a.send("fs", "close", handle)
        wait_until(lambda: a.fired(point), "a's close reaches its push", pause=0.02)
        interrupt(a, "close")
    finally:
        a.reset_condition("DebugPoint.Hold")
    with pytest.raises(RemoteError) as gone:
        a.fs("close", handle)
    assert gone.value.errno == errno.EBADF, gone.value
    wait_until(lambda: (b.fs("sync_all"), b.content(path) == data)[1], f"{path} reaches b whole", pause=0.2)
