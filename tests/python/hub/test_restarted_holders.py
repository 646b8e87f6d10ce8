"""A daemon killed (SIGKILL) between a write() and the close() of a counter
file it holds "exclusive" (by its open, or by a byte-range lock of its
first bytes), and started again on its folder, as users meet it with
daemons in processes of their own on the hub-backed kelsum: a machine that
loses power, an OOM kill. Meanwhile the hub's collector frees the dead
daemon's lock, and daemon B increments the counter under its own
"exclusive" opens, each increment acknowledged by its close. The dead run's
write was never acknowledged (its close never returned): the restarted
daemon's next "exclusive" open reads B's newest value, and nothing of the
dead write ever reaches the hub over it. Killed at once, or once its
background synchronisation has had its turns (the period is a second)
between the truncation and the kill, the dead daemon leaves what a local
disk leaves after a crash: its changes up to some point of its own order,
the counter as it was or cut to nothing, never a state it never had (its
new size without its bytes). A holder that keeps its lock keeps none of its
other changes back: a file it writes beside reaches B while the lock is
still held.

Each trial waits for the collector (a few seconds) and for a restart: the
file runs TRIALS trials (2 unless ORVIK_RESTARTED_HOLDER_TRIALS says)."""

import os
import uuid

import pytest

from daemons import RemoteError, wait_until

TRIALS = int(os.environ.get("ORVIK_RESTARTED_HOLDER_TRIALS", "2"))
# The hub's collector frees a dead holder's locks after its silence and a
# sweep; B's opens wait at the hub about 4 s each before a refusal.
TAKE_DEADLINE = 60
INCREMENTS = 3
# Not 0, which a counter cut to nothing reads as too.
START = 5
DEAD = b"999999"
# What a daemon's synchronisation logs as it pushes what it holds unsent.
PUSHED = "UpdateRemote with ourLimit"


def increment(daemon, path):
    """The value the daemon read and raised by one under an "exclusive" open
    (in a tuple: 0 is a reading too), None while another daemon's lock
    holds."""
    try:
        return (daemon.worker("increment_exclusive", path),)
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None


def read_exclusive(daemon, path):
    """The file's bytes as the daemon reads them under an "exclusive" open (in
    a tuple: an empty file is a reading too), None while another daemon's
    lock holds."""
    try:
        handle = daemon.fs("open", path, "r", "exclusive")
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None
    try:
        return (daemon.fs("read", handle),)
    finally:
        daemon.fs("close", handle)


def hold(daemon, path, lock):
    """A handle of the file that holds it "exclusive", by its open or by a
    byte-range lock of its first bytes."""
    if lock == "open":
        return daemon.fs("open", path, "r+", "exclusive")
    handle = daemon.fs("open", path, "r+")
    assert daemon.fs("lock_byte_range", handle, 0, 64, "exclusive")
    return handle


@pytest.mark.parametrize("lock", ["open", "range"])
@pytest.mark.parametrize("before_kill", ["at-once", "after-sync-turns"])
def test_a_restarted_holder_reads_the_newest_acknowledged_value_and_sends_nothing_of_its_dead_write(
        daemon_processes, before_kill, lock):
    b = daemon_processes("b").start_linked()
    a = daemon_processes("a").start_linked()
    for trial in range(TRIALS):
        path = f"/counter-{uuid.uuid4().hex[:8]}.db"
        b.write_file(path, str(START).encode())
        b.fs("sync_all")
        wait_until(lambda: a.fs("file_exists", path), f"trial {trial}: {path} reaches a")
        held = hold(a, path, lock)
        a.fs("set_end_of_file_by_handle", held, 0)
        pushes = a.logs().count(PUSHED)
        a.fs("write", held, DEAD, 0)
        if before_kill == "after-sync-turns":
            # a's background synchronisation sends what it holds of the
            # half-made change: the cut, the new size.
            wait_until(lambda: a.logs().count(PUSHED) > pushes, f"trial {trial}: a pushes after its write",
                       pause=0.2)
        a.kill()

        (seen,) = wait_until(lambda: read_exclusive(b, path), f"trial {trial}: b takes the lock a held",
                             deadline=TAKE_DEADLINE, pause=0.2)
        # The counter as a found it, or cut to nothing: a's order up to its
        # truncation. Never its new size without its bytes, nor its write.
        assert seen in (str(START).encode(), b""), f"trial {trial}: b reads {seen!r} after a's unacknowledged write"
        first = int(seen.decode() or "0")
        for expected in range(first, first + INCREMENTS):
            assert increment(b, path) == (expected,), f"trial {trial}"

        a.start_linked()
        (read,) = wait_until(lambda: increment(a, path), f"trial {trial}: the restarted a takes the lock",
                             deadline=TAKE_DEADLINE, pause=0.2)
        last = first + INCREMENTS
        assert read == last, f"trial {trial}: the restarted a reads {read}, not b's {last}"
        a.fs("sync_all")
        (after,) = wait_until(lambda: increment(b, path), f"trial {trial}: b takes the lock again",
                              deadline=TAKE_DEADLINE, pause=0.2)
        assert after == last + 1, f"trial {trial}: b reads {after} after the restarted a's increment"


def test_a_lock_kept_open_holds_none_of_the_daemons_other_changes_back(daemon_processes):
    b = daemon_processes("b").start_linked()
    a = daemon_processes("a").start_linked()
    path = f"/counter-{uuid.uuid4().hex[:8]}.db"
    beside = f"/beside-{uuid.uuid4().hex[:8]}"
    b.write_file(path, str(START).encode())
    b.write_file(beside, b"before")
    b.fs("sync_all")
    wait_until(lambda: a.fs("file_exists", path) and a.fs("file_exists", beside), "the files reach a")
    held = a.fs("open", path, "r+", "exclusive")
    a.fs("set_end_of_file_by_handle", held, 0)
    a.fs("write", held, DEAD, 0)
    # No make and no lock: only a's background synchronisation sends it.
    a.worker("write_through_open", beside, "r+", b"after!", 0)
    wait_until(lambda: b.worker("read_file", beside) == b"after!", f"{beside} reaches b while a holds {path}",
               deadline=30)
    a.fs("close", held)
    (read,) = wait_until(lambda: increment(b, path), f"b takes the lock a let go", deadline=TAKE_DEADLINE, pause=0.2)
    assert read == int(DEAD), f"b reads {read}, not the write a's close acknowledged"
