"""Writes racing their handle's close on other threads of the program, as
users meet them with daemons in processes of their own on the hub-backed
kelsum. A call on a handle whose close has begun is EBADF, as `os` has it,
and the close waits for the calls on the handle already under way: every
write through it either fails so or is acknowledged before the close
returns and carried by the close's barrier, so daemon B, the lock's next
holder once daemon A is killed (SIGKILL) right after its close returned,
reads every line A's writes acknowledged.

Two cases: a write held on its way to the stores (a debug point) while the
program's main thread closes its handle, which must wait for it; and
threads appending through one "exclusive" open while the main thread
closes it. Each trial waits for the hub's collector to free the killed
holder's lock (a few seconds): the file runs TRIALS trials of each (2
unless ORVIK_RACING_CLOSE_TRIALS says)."""

import errno
import os

from daemons import RemoteError, shared_file, wait_until

TRIALS = int(os.environ.get("ORVIK_RACING_CLOSE_TRIALS", "2"))
THREADS = 6
# Writes acknowledged before the main thread begins the close, and the size
# of each.
BEFORE_CLOSE = 30
LINE = 256 * 1024
# The hub's collector frees a dead holder's locks after its silence and a
# sweep; B's opens wait at the hub about 4 s each before a refusal.
TAKE_DEADLINE = 60
# What the module logs as a close waits for the calls on its handle.
CLOSE_WAITS = "calls on it under way"
UNDER_WAY, HOLD = "PythonFileSystem.Write.UnderWay", "DebugPoint.Hold"


def read_exclusive(daemon, path):
    """The file's bytes read under an "exclusive" open (in a tuple), None
    while another daemon holds it."""
    try:
        handle = daemon.fs("open", path, "r", "exclusive")
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None
    try:
        return (daemon.fs("read", handle),)
    finally:
        daemon.fs("close", handle)


def next_holder_reads(b, path, trial):
    (got,) = wait_until(lambda: read_exclusive(b, path), f"trial {trial}: b takes the lock a held",
                        deadline=TAKE_DEADLINE, pause=0.2)
    return got


def test_a_close_waits_for_a_write_on_its_way_and_the_next_holder_reads_it(daemon_processes):
    b = daemon_processes("b").start_linked()
    for trial in range(TRIALS):
        a = daemon_processes(f"a{trial}", debug=True).start_linked()
        path = shared_file(b, a, "held-write", b"", ".log")
        handle = a.fs("open", path, "a", "exclusive")
        a.fs("write", handle, b"first\n")
        fired = a.times_fired(UNDER_WAY)
        a.set_condition(HOLD)
        a.arm(UNDER_WAY, "Hold")
        try:
            a.worker("call_in_thread", "write", handle, b"raced\n")
            wait_until(lambda: a.times_fired(UNDER_WAY) > fired, f"trial {trial}: a's write is on its way")
            waits = a.logs().count(CLOSE_WAITS)
            # Killed as soon as the close's answer is out.
            a.send("worker", "then_signal", "SIGKILL", "close_handle", handle)
            wait_until(lambda: a.has_answer() or a.logs().count(CLOSE_WAITS) > waits,
                       f"trial {trial}: a's close waits for the write, or returns")
            assert not a.has_answer(), f"trial {trial}: the close returned while a write on its handle was on its way"
        finally:
            # A close that did not wait has ended the process.
            if a.alive():
                a.reset_condition(HOLD)
        assert a.receive() is None
        a.kill()
        assert next_holder_reads(b, path, trial) == b"first\nraced\n", f"trial {trial}"
        a.remove_directories()


def test_every_write_racing_its_handles_close_fails_or_reaches_the_next_holder(daemon_processes):
    b = daemon_processes("b").start_linked()
    for trial in range(TRIALS):
        a = daemon_processes(f"a{trial}").start_linked()
        path = shared_file(b, a, "racing-close", b"", ".log")
        # Killed as soon as its answer is out.
        outcome = a.worker("then_signal", "SIGKILL", "writes_racing_a_close", path, THREADS, BEFORE_CLOSE, LINE)
        a.kill()
        late = [name for name, when in outcome["acknowledged"] if when > outcome["close_returned"]]
        assert not late, f"trial {trial}: acknowledged after the close returned: {late[:5]}"
        assert set(outcome["failures"]) == {f"OSError {errno.EBADF}"}, f"trial {trial}: {outcome['failures']}"
        read = {line.split(b" ", 1)[0].decode() for line in next_holder_reads(b, path, trial).splitlines()}
        missing = [name for name, when in outcome["acknowledged"] if name not in read]
        assert not missing, (f"trial {trial}: {len(missing)} of {len(outcome['acknowledged'])} acknowledged "
                             f"lines missing at the next holder: {missing[:5]}")
        a.remove_directories()
