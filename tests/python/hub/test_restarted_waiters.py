"""A daemon killed (SIGKILL) while its "exclusive" open of a file waits at
the hub for another daemon's lock, and started again on its folder, as users
meet it with daemons in processes of their own on a hub-backed kelsum of
their own. The hub's blocking lock calls poll a refused file for
HUB_WAIT_MS here, so the dead run's call is still waiting there when the new
run starts and when daemon A lets go of the file. Granted then, the lock
would be B's, whose new run knows nothing of it and renews it for as long as
it lives (here it holds another file meanwhile, as a daemon at work does):
every other daemon's open of the file would be refused. Daemon C's
"exclusive" open is granted once A has let go.

Each trial takes a few seconds (a restart and A's give-back); the file runs
TRIALS of them (2 unless ORVIK_RESTARTED_WAITER_TRIALS says), each on a file
of its own."""

import os
import threading
import uuid

import pytest

from conftest import _daemons_on, _lock_waiting_kelsum
from daemons import RemoteError, wait_until

TRIALS = int(os.environ.get("ORVIK_RESTARTED_WAITER_TRIALS", "2"))
# Well past B's restart and A's give-back of the file it closed.
HUB_WAIT_MS = 20000
# B's log line as its open sends its lock call to the hub.
ASKED = "InvokeLockFilesProc"
# C's opens are refused while the hub holds the file for another daemon.
TAKE_DEADLINE = 30


@pytest.fixture(scope="module")
def waiting_peers(tmp_path_factory):
    with _lock_waiting_kelsum(tmp_path_factory, "peers-restarted-waiters", HUB_WAIT_MS) as running:
        yield running


@pytest.fixture
def daemons(tmp_path, waiting_peers):
    with _daemons_on(tmp_path, waiting_peers) as make:
        yield lambda name: make(name, waiting_peers.token)


def open_exclusive(daemon, path):
    """The handle of the daemon's "exclusive" open, None while another
    daemon's lock holds the file."""
    try:
        return daemon.fs("open", path, "r+", "exclusive")
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None


def test_a_lock_call_of_a_killed_daemon_is_not_left_with_its_next_run(daemons):
    a = daemons("a")
    b = daemons("b")
    c = daemons("c")
    for trial in range(TRIALS):
        path = f"/restarted-waiter-{uuid.uuid4().hex[:8]}.db"
        other_path = f"/restarted-waiter-other-{uuid.uuid4().hex[:8]}.db"
        a.write_file(path, b"a" * 100)
        a.write_file(other_path, b"o" * 100)
        a.fs("sync_all")
        for daemon in (b, c):
            for name in (path, other_path):
                wait_until(lambda: daemon.fs("file_exists", name), f"trial {trial}: {name} reaches {daemon.name}")
        held = a.fs("open", path, "r+", "exclusive")

        asked = b.logs().count(ASKED)
        answers = []

        def wait_for_the_file():
            try:
                answers.append(b.fs("open", path, "r+", "exclusive"))
            except Exception as error:  # the call ends with its process
                answers.append(error)

        waiting = threading.Thread(target=wait_for_the_file)
        waiting.start()
        wait_until(lambda: b.logs().count(ASKED) > asked, f"trial {trial}: b asks the hub for the file")
        b.kill()
        waiting.join()
        assert len(answers) == 1 and isinstance(answers[0], Exception), f"trial {trial}: b answered {answers}"
        b.start_linked()
        # B's new run renews its locks from now on.
        other = b.fs("open", other_path, "r+", "exclusive")

        a.fs("close", held)
        taken = wait_until(lambda: open_exclusive(c, path), f"trial {trial}: c takes the file a let go of",
                           deadline=TAKE_DEADLINE, pause=0.2)
        c.fs("close", taken)
        b.fs("close", other)
        assert a.alive() and b.alive() and c.alive()
