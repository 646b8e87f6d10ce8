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
between the truncation and the kill: nothing of the half-made change (the
counter cut to nothing, or its new size without its bytes) reaches B
either. A holder that keeps its lock keeps its other changes back only for
a while: a file it writes beside reaches B while the lock is still held.

Each trial waits for the collector (a few seconds) and for a restart: the
file runs TRIALS trials (2 unless ORVIK_RESTARTED_HOLDER_TRIALS says)."""

import os
import time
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
# Two periods of the background synchronisation: a push of what the open
# changed would have gone by then.
SYNC_TURNS = 2.5


def increment(daemon, path):
    """The value the daemon read and raised by one under an "exclusive" open
    (in a tuple: 0 is a reading too), None while another daemon's lock
    holds."""
    try:
        return (daemon.worker("increment_exclusive", path),)
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None


def hold(daemon, path, lock):
    """A handle of the file that holds it "exclusive", by its open or by a
    byte-range lock of its first bytes."""
    if lock == "open":
        return daemon.fs("open", path, "r+", "exclusive")
    handle = daemon.fs("open", path, "r+")
    assert daemon.fs("lock_byte_range", handle, 0, 64, "exclusive")
    return handle


@pytest.mark.parametrize("lock", ["open", "range"])
@pytest.mark.parametrize("before_kill", [0, SYNC_TURNS], ids=["at-once", "after-sync-turns"])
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
        a.fs("write", held, DEAD, 0)
        time.sleep(before_kill)
        a.kill()

        (first,) = wait_until(lambda: increment(b, path), f"trial {trial}: b takes the lock a held",
                              deadline=TAKE_DEADLINE, pause=0.2)
        assert first == START, f"trial {trial}: b reads {first} after a's unacknowledged write"
        for expected in range(START + 1, START + INCREMENTS):
            assert increment(b, path) == (expected,), f"trial {trial}"

        a.start_linked()
        (read,) = wait_until(lambda: increment(a, path), f"trial {trial}: the restarted a takes the lock",
                             deadline=TAKE_DEADLINE, pause=0.2)
        assert read == START + INCREMENTS, f"trial {trial}: the restarted a reads {read}, not b's {START + INCREMENTS}"
        a.fs("sync_all")
        (after,) = wait_until(lambda: increment(b, path), f"trial {trial}: b takes the lock again",
                              deadline=TAKE_DEADLINE, pause=0.2)
        assert after == START + INCREMENTS + 1, f"trial {trial}: b reads {after} after the restarted a's increment"


def test_a_lock_kept_open_holds_the_daemons_other_changes_back_only_for_a_while(daemon_processes):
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
