"""A daemon stopped (SIGSTOP) for longer than the hub's collector waits while
it holds a file "exclusive" by its open, and then resumed, as users meet it
with daemons in processes of their own on the hub-backed kelsum: a program
paused in a debugger, a suspended container. Meanwhile the hub takes its lock
back and daemon B opens the file "exclusive" and writes it. The resumed
daemon must find at its first call that its lock is gone: its write and its
close fail with ENOLCK, and B's bytes stay the file's, however the two calls
come (the write first, or the close alone after a write that only the local
stores had taken: never acknowledged by a close, it is dropped, and never
reaches the hub over B's).

This hub tells its clients the collector's wait (10 s, the shortest a
client can honour), so each trial waits about 12 s: the file runs TRIALS
trials of each order (1 unless ORVIK_PAUSED_HOLDER_TRIALS says)."""

import errno
import os
import signal

import pytest

import kelsum_peers
from conftest import STOPPED_HOLDERS_SILENCE_MS as SILENCE_MS, _daemons_on, _stopped_holders_kelsum
from daemons import RemoteError, shared_file, wait_until

TRIALS = int(os.environ.get("ORVIK_PAUSED_HOLDER_TRIALS", "1"))
# The hub gives a silent holder's lock away after its silence and a sweep;
# B's opens wait at the hub about 4 s each before a refusal.
RELEASE_DEADLINE = SILENCE_MS / 1000 + 30
OLD, MINE, THEIRS, LATE = b"o" * 100, b"m" * 100, b"t" * 100, b"x" * 100


@pytest.fixture(scope="module")
def paused_root(tmp_path_factory):
    return tmp_path_factory.mktemp("peers-paused")


@pytest.fixture(scope="module")
def paused_peers(paused_root):
    with _stopped_holders_kelsum(paused_root) as running:
        yield running


@pytest.fixture
def daemons(tmp_path, paused_peers):
    with _daemons_on(tmp_path, paused_peers) as make:
        yield lambda name: make(name, paused_peers.token)


def take(daemon, path):
    """The handle of an "exclusive" open of `path`, None while another
    daemon holds the file."""
    try:
        return daemon.fs("open", path, "r+", "exclusive")
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None


def assert_lost(call, what):
    with pytest.raises(RemoteError) as lost:
        call()
    assert lost.value.errno == errno.ENOLCK and "lock was lost" in lost.value.message, (what, lost.value)


# "close alone": the write before the pause was made under a lock that was
# still trusted, and its upload may be under way when the daemon wakes.
@pytest.mark.parametrize("order", ["write then close", "close alone"])
def test_a_holder_paused_past_the_collectors_wait_writes_and_closes_nothing(daemons, order):
    a = daemons("a")
    b = daemons("b")
    for trial in range(TRIALS):
        path = shared_file(a, b, "paused", OLD)
        mine = a.fs("open", path, "r+", "exclusive")
        if order == "close alone":
            # Acknowledged locally, not yet flushed: the close would send it.
            a.fs("write", mine, MINE, 0)

        os.kill(a.process.pid, signal.SIGSTOP)
        try:
            theirs = wait_until(lambda: take(b, path), f"trial {trial}: the hub gives a's lock on {path} to b",
                                deadline=RELEASE_DEADLINE, pause=0.2)
            b.fs("write", theirs, THEIRS, 0)
            b.fs("close", theirs)
            b.fs("sync_all")
        finally:
            os.kill(a.process.pid, signal.SIGCONT)

        if order == "write then close":
            assert_lost(lambda: a.fs("write", mine, LATE, 0), f"trial {trial}: the write after the pause")
        assert_lost(lambda: a.fs("close", mine), f"trial {trial}: the close after the pause")
        a.fs("sync_all")
        b.fs("sync_all")
        assert b.read_file(path) == THEIRS, f"trial {trial}"
        wait_until(lambda: a.read_file(path) == THEIRS, f"trial {trial}: b's write reaches a")



# A close under a lock uploads the file's data, looks at the lease and
# pushes the change to the hub. A daemon stopped in its upload or before its
# push past the collector's wait (held at the point, then stopped) wakes
# with B's change at the hub and its locks dropped: its push must not go out
# with the stale copy, which the hub would meet with B's (and a merge of the
# two could keep a's bytes). Each close fails, and the file ends as B wrote
# it. Stopped right after its push answered, the change reached the hub
# while the lock was still a's: B's grant reads it, and the close succeeds,
# since a failure would say that nothing of it was left behind.
@pytest.mark.parametrize("point, b_reads, closes", [("Cache.CacheUpdater.beginProcessUpdates", OLD, False),
                                                    ("FileSystem.LockedFlush.Push", OLD, False),
                                                    ("MetaStoreProxy.Apply.Answered", MINE, True),
                                                    ("FileSystem.LockedFlush.Pushed", MINE, True)],
                         ids=["in its upload", "before its push", "as its push is answered", "after its push"])
def test_a_holder_stopped_inside_its_close_past_the_collectors_wait_closes_only_what_reached_the_hub(
        daemons, point, b_reads, closes):
    a = daemons("a")
    b = daemons("b")
    condition = "DebugPoint.Hold"
    for trial in range(TRIALS):
        path = shared_file(a, b, "paused-close", OLD)
        mine = a.fs("open", path, "r+", "exclusive")
        a.fs("write", mine, MINE, 0)
        fired = a.times_fired(point)
        a.set_condition(condition)
        a.arm(point, "Hold")
        a.send("fs", "close", mine)
        try:
            wait_until(lambda: a.times_fired(point) > fired, f"trial {trial}: a's close reaches {point}")
            os.kill(a.process.pid, signal.SIGSTOP)
            try:
                theirs = wait_until(lambda: take(b, path), f"trial {trial}: the hub gives a's lock on {path} to b",
                                    deadline=RELEASE_DEADLINE, pause=0.2)
                assert b.fs("read", theirs, len(OLD), 0) == b_reads, f"trial {trial}: b's grant"
                b.fs("write", theirs, THEIRS, 0)
                b.fs("close", theirs)
                b.fs("sync_all")
            finally:
                os.kill(a.process.pid, signal.SIGCONT)
        finally:
            a.reset_condition(condition)
        if closes:
            assert a.receive() is None, f"trial {trial}: the close stopped at {point}"
        else:
            assert_lost(a.receive, f"trial {trial}: the close stopped at {point}")
        a.fs("sync_all")
        b.fs("sync_all")
        assert b.read_file(path) == THEIRS, f"trial {trial}"
        wait_until(lambda: a.read_file(path) == THEIRS, f"trial {trial}: b's write reaches a")


def bucket_objects(root):
    """The names of the objects the S3 server holds in the kelsum's bucket."""
    objects = os.path.join(root, "s3", kelsum_peers.BUCKET)
    return {name for name in os.listdir(objects) if name.endswith("._S3rver_object")}


# A close stopped before its push has committed the rewrite's records, its
# mark of the file's old layout for collection among them. B rewrites the
# same layout meanwhile, marks it too, and the hub collects it (the old
# layout's objects go, then B's mark). A's close fails and drops what its
# lock covered, the mark with the file's records: a mark left behind met the
# collector's deletion at every later push of A, which A's store never takes
# in the markers' write-only space, and A's later changes waited behind it,
# while its next close under a lock returned as if its change had reached
# the hub.
def test_a_holder_stopped_in_a_rewrite_past_the_collectors_wait_sends_its_later_changes(daemons, paused_root):
    a = daemons("a")
    b = daemons("b")
    point, condition = "FileSystem.LockedFlush.Push", "DebugPoint.Hold"
    for trial in range(TRIALS):
        before = bucket_objects(paused_root)
        path = shared_file(a, b, "rewrite", OLD)
        old_layout = bucket_objects(paused_root) - before
        assert old_layout, f"trial {trial}: the file's first layout is in the bucket"
        mine = a.fs("open", path, "r+", "exclusive")
        a.fs("write", mine, MINE, 0)
        fired = a.times_fired(point)
        a.set_condition(condition)
        a.arm(point, "Hold")
        a.send("fs", "close", mine)
        try:
            wait_until(lambda: a.times_fired(point) > fired, f"trial {trial}: a's close reaches {point}")
            os.kill(a.process.pid, signal.SIGSTOP)
            try:
                theirs = wait_until(lambda: take(b, path), f"trial {trial}: the hub gives a's lock on {path} to b",
                                    deadline=RELEASE_DEADLINE, pause=0.2)
                b.fs("write", theirs, THEIRS, 0)
                b.fs("close", theirs)
                wait_until(lambda: not bucket_objects(paused_root) & old_layout,
                           f"trial {trial}: the hub collects the layout b replaced", pause=0.2)
            finally:
                os.kill(a.process.pid, signal.SIGCONT)
        finally:
            a.reset_condition(condition)
        assert_lost(a.receive, f"trial {trial}: the close stopped at {point}")

        later = wait_until(lambda: take(a, path), f"trial {trial}: a takes {path} again",
                           deadline=RELEASE_DEADLINE, pause=0.2)
        a.fs("write", later, LATE, 0)
        a.fs("close", later)
        b.fs("sync_all")
        assert b.read_file(path) == LATE, f"trial {trial}: a's close after the stop returned, b reads"
