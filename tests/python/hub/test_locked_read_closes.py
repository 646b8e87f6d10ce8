"""The close of a handle opened "r" with a lock is a barrier like the close
of any locked handle, as users meet it with daemons in processes of their
own: daemon A opens a file "r" with an "exclusive" or "shared" lock, changes
the file beside that handle (a `set_end_of_file` by path, or a write through
a second handle opened without a lock: the file is the lock's whichever call
changes it), closes the locked handle, and is killed (SIGKILL) or stopped
(SIGSTOP) right after the close returned, in its own process, before
anything else of the test comes between. Daemon B takes the file
"exclusive" once the hub has taken A's lock back and reads A's change.

This hub tells its clients the collector's wait (10 s, the shortest a
client can honour), so each trial waits about 12 s: the file runs TRIALS
trials of each case (1 unless ORVIK_LOCKED_READ_CLOSE_TRIALS says)."""

import os
import signal

import pytest

from conftest import STOPPED_HOLDERS_SILENCE_MS as SILENCE_MS, _daemons_on, _stopped_holders_kelsum
from daemons import RemoteError, shared_file, wait_until

TRIALS = int(os.environ.get("ORVIK_LOCKED_READ_CLOSE_TRIALS", "1"))
# The hub gives a silent holder's lock away after its silence and a sweep;
# B's opens wait at the hub about 4 s each before a refusal.
RELEASE_DEADLINE = SILENCE_MS / 1000 + 30
OLD = b"o" * 100
SIZE = 40


@pytest.fixture(scope="module")
def peers_of_stopped_holders(tmp_path_factory):
    with _stopped_holders_kelsum(tmp_path_factory.mktemp("peers-locked-read")) as running:
        yield running


@pytest.fixture
def daemons(tmp_path, peers_of_stopped_holders):
    with _daemons_on(tmp_path, peers_of_stopped_holders) as make:
        yield lambda name: make(name, peers_of_stopped_holders.token)


def read_exclusive(daemon, path):
    """The file's bytes read under an "exclusive" open "r" (in a tuple: an
    empty file is a reading too), None while another daemon holds it."""
    try:
        handle = daemon.fs("open", path, "r", "exclusive")
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None
    try:
        return (daemon.fs("read", handle),)
    finally:
        daemon.fs("close", handle)


@pytest.mark.parametrize("then, lock_type, how", [("SIGKILL", "exclusive", "set_end_of_file"),
                                                  ("SIGKILL", "shared", "second handle"),
                                                  ("SIGSTOP", "exclusive", "second handle"),
                                                  ("SIGSTOP", "shared", "set_end_of_file")])
def test_the_next_holder_reads_what_was_changed_under_a_read_lock_once_its_close_returned(daemons, then, lock_type,
                                                                                         how):
    b = daemons("b")
    expected = b"c" * SIZE + OLD[SIZE:] if how == "second handle" else OLD[:SIZE]
    for trial in range(TRIALS):
        a = daemons(f"a{trial}")
        path = shared_file(b, a, "locked-read", OLD)
        # Killed or stopped as soon as the close's answer is out.
        a.worker("then_signal", then, "change_under_a_read_lock", path, lock_type, how, SIZE)
        if then == "SIGKILL":
            a.kill()
        else:
            wait_until(a.stopped, f"trial {trial}: a stops itself")
        try:
            (got,) = wait_until(lambda: read_exclusive(b, path), f"trial {trial}: b takes the lock a held",
                                deadline=RELEASE_DEADLINE, pause=0.2)
        finally:
            if then == "SIGSTOP":
                os.kill(a.process.pid, signal.SIGCONT)
        assert got == expected, f"trial {trial}: {then}, {lock_type}, {how}: b reads {got!r}"
        a.close()
        a.remove_directories()
