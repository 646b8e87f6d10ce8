"""A daemon cut off from the hub for longer than the hub's collector waits
while it holds a file "exclusive" by its open, as users meet it with daemons
in processes of their own on the hub-backed kelsum. Daemon A reaches the hub
(and the bucket) through an HTTP proxy of its own, its "proxy" setting,
which the test ends and starts again; daemon B stays in touch. The hub takes
A's lock back and B opens the file "exclusive" and writes it. A, still cut
off, stops trusting its lock on its own; once it is back, every write
through its handle fails with a clear error and nothing of them reaches the
file. The program closes that handle; when B lets go, A's new open takes
the lock anew at the hub, where it keeps B out, and writes under it.

Each trial waits for A to stop trusting its lock, which it does only 25 s
after the last renewal the hub heard (the client's margin under a deployed
hub's 30 s; the hub of these tests collects after 4 s), so a trial takes
about half a minute: the file runs TRIALS of them (3 unless
ORVIK_CUT_OFF_LOCK_TRIALS says), and ctest runs twenty as ten sessions of
two side by side, each with peers of its own, to stay within about a minute
on a loaded machine."""

import errno
import os

import pytest

from conftest import HUB_COLLECTORS
from daemons import RemoteError, shared_file, wait_until
from tinyproxy import TinyProxy

TRIALS = int(os.environ.get("ORVIK_CUT_OFF_LOCK_TRIALS", "3"))
# The hub gives a silent holder's locks away after its silence period and
# one sweep; B's opens wait at the hub about 4 s each before a refusal.
RELEASE_DEADLINE = (HUB_COLLECTORS["file-lock-silence"] + HUB_COLLECTORS["file-lock-sweep"]) / 1000 + 30
# A drops its locks 25 s after the last renewal the hub heard.
DROP_DEADLINE = 60
# A reconnects to the hub and the hub lets B's lingering lock go.
RETAKE_DEADLINE = 90
DROPPED = "No renewal of the file locks was heard for too long"
OLD, B_DATA, LOST, AGAIN = b"o" * 100, b"b" * 100, b"x" * 100, b"a" * 100


def take(daemon, path, reconnecting=False):
    """The handle of an "exclusive" open of `path`, None while another
    daemon holds the file, or, `reconnecting`, while the daemon is not yet
    back in touch with the hub."""
    try:
        return daemon.fs("open", path, "r+", "exclusive")
    except RemoteError as error:
        if reconnecting and error.kind == "ConnectionError":
            return None
        assert "Locking exception" in error.message, error
        return None


@pytest.fixture
def proxy(tmp_path):
    running = TinyProxy(tmp_path / "proxy")
    yield running
    running.stop()


def test_a_daemon_cut_off_past_the_collectors_time_writes_nothing_more_and_takes_its_lock_anew(
        daemon_processes, proxy):
    a = daemon_processes("a")
    a.settings["proxy"] = proxy.uri
    a.start_linked()
    b = daemon_processes("b").start_linked()
    for trial in range(TRIALS):
        path = shared_file(a, b, "cut-off", OLD)
        mine = a.fs("open", path, "r+", "exclusive")
        assert take(b, path) is None, f"trial {trial}: b opens {path} while a holds it"

        dropped = a.logs().count(DROPPED)
        proxy.cut()
        theirs = wait_until(lambda: take(b, path), f"trial {trial}: the hub gives a's lock on {path} to b",
                            deadline=RELEASE_DEADLINE, pause=0.2)
        b.fs("write", theirs, B_DATA, 0)
        b.fs("sync_all")
        wait_until(lambda: a.logs().count(DROPPED) > dropped, f"trial {trial}: a stops trusting its lock",
                   deadline=DROP_DEADLINE, pause=0.2)
        proxy.restore()

        # Every write through A's handle fails, not only the first.
        for attempt in range(2):
            with pytest.raises(RemoteError) as lost:
                a.fs("write", mine, LOST, 0)
            assert "lock was lost" in lost.value.message, (trial, attempt, lost.value)
        assert b.read_file(path) == B_DATA, f"trial {trial}"
        # The program gives up the handle: its close says the lock was lost
        # before anything of it could be flushed, and closes it all the same.
        with pytest.raises(RemoteError) as lost:
            a.fs("close", mine)
        assert "lock was lost" in lost.value.message and lost.value.errno == errno.ENOLCK, (trial, lost.value)
        with pytest.raises(RemoteError) as gone:
            a.fs("close", mine)
        assert gone.value.errno == errno.EBADF, (trial, gone.value)

        b.fs("close", theirs)
        again = wait_until(lambda: take(a, path, reconnecting=True), f"trial {trial}: a takes {path} anew at the hub",
                           deadline=RETAKE_DEADLINE, pause=0.2)
        assert take(b, path) is None, f"trial {trial}: b opens {path} while a holds it anew"
        a.fs("write", again, AGAIN, 0)
        a.fs("sync_all")
        wait_until(lambda: b.content(path) == AGAIN, f"trial {trial}: a's write under its new lock reaches b")
        a.fs("close", again)
