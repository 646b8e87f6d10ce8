"""What a daemon closed under an "exclusive" open, the next holder of the
lock reads, whatever becomes of the daemon right after its close, as users
meet it with daemons in processes of their own on the hub-backed kelsum:
daemon A appends a line under the lock, closes, and is killed (SIGKILL) at
once; daemon B takes the lock once the hub's collector has freed A's and
reads the file. A close under a lock returns only once the file's changes
are at the hub.

Each trial starts a daemon A of its own and waits for the collector (a few
seconds): the file runs TRIALS trials (3 unless ORVIK_CLOSED_UNDER_LOCK_TRIALS
says). Every other trial appends several blocks of random bytes rather than a
line, so that the close must also have the file's data in the bucket, not in
A's data cache alone, before it returns."""

import errno
import os
import uuid

import pytest

from daemons import RemoteError, shared_dir, shared_file, wait_until

TRIALS = int(os.environ.get("ORVIK_CLOSED_UNDER_LOCK_TRIALS", "3"))
# The hub's collector frees a dead holder's locks after its silence and a
# sweep; B's opens wait at the hub about 4 s each before a refusal.
TAKE_DEADLINE = 60
# More than two of the data cache's blocks.
BLOCKS_BYTES = 9 * 1024 * 1024 + 12345
# What a daemon's metadata store logs when it loses the hub.
OFFLINE = "Switched to offline mode."


def test_a_line_closed_under_a_lock_reaches_the_next_holder_after_a_kill(daemon_processes):
    b = daemon_processes("b").start_linked()
    path = f"/closed-under-lock-{uuid.uuid4().hex[:8]}.log"
    b.write_file(path, b"")
    b.fs("sync_all")
    expected = b""
    for trial in range(TRIALS):
        a = daemon_processes(f"a{trial}").start_linked()
        wait_until(lambda: a.fs("file_exists", path), f"trial {trial}: {path} reaches a")
        line = f"a {trial:03d} {uuid.uuid4().hex}\n".encode()
        if trial % 2 == 1:
            line += os.urandom(BLOCKS_BYTES)
        a.worker("append_exclusive", path, line)
        a.kill()
        expected += line

        def read():
            """The file's bytes as B reads them under the lock (in a tuple: an
            empty file is a reading too), None while A's lock holds."""
            try:
                return (b.worker("read_locked", path),)
            except RemoteError as error:
                assert "Locking exception" in error.message, error
                return None

        (got,) = wait_until(read, f"trial {trial}: b takes the lock a held", deadline=TAKE_DEADLINE, pause=0.2)
        assert got == expected, (
            f"trial {trial}: b reads {len(got)} bytes, {got[:64]!r}..., of {len(expected)}; "
            f"lost from {os.path.commonprefix([got, expected]).__len__()}"
        )


@pytest.fixture
def hub_link(peers):
    """The link of the session's daemons to the hub, restored after the test
    whatever it did."""
    yield peers.hub_link
    peers.hub_link.restore()


# The hub goes away between A's write under the lock and its close: the
# close cannot bring the change to the hub, so it says so and drops the
# change instead of returning as if the next holder could read it (the
# synchronisation it waits for ends at once without the hub). A killed
# next, B would read the file without the change; A started again would
# send it after its old lock went.
def test_a_close_under_a_lock_while_the_hub_is_away_does_not_return_success(daemon_processes, hub_link):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "closed-hub-away", b"o" * 100)
    held = a.fs("open", path, "r+", "exclusive")
    a.fs("write", held, b"m" * 100, 0)
    offline = a.logs().count(OFFLINE)
    hub_link.cut()
    # A's stores have noticed that the hub is gone.
    wait_until(lambda: a.logs().count(OFFLINE) > offline, "a's metadata store goes offline")
    with pytest.raises(RemoteError) as refused:
        a.fs("close", held)
    assert "did not reach the hub" in refused.value.message, refused.value


# A delete of a file the daemon holds under a lock is a change under that
# lock: with the hub away it is made in the local stores, as a write is, and
# the close of the locked handle, the lock's barrier, returns once the hub
# holds it, the hub back before the lease lapsed. The file's data stays until
# then, and goes after.
def test_a_delete_under_a_lock_while_the_hub_is_away_reaches_it_at_the_close(daemon_processes, hub_link):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "deleted-hub-away", b"o" * 100)
    held = a.fs("open", path, "r+", "exclusive")
    offline = a.logs().count(OFFLINE)
    hub_link.cut()
    wait_until(lambda: a.logs().count(OFFLINE) > offline, "a's metadata store goes offline")
    a.fs("delete", path)
    assert not a.fs("file_exists", path)
    hub_link.restore()
    a.sync_all_once_back()
    a.fs("close", held)
    wait_until(lambda: b.content(path) is None, "b meets a's delete once a's close returned")
    assert a.content(path) is None


# The hub goes away after the daemon took the directory's lock: a make under
# that lock is made in the local stores and returns, and reaches the hub with
# the daemon's synchronisation once the hub is back, while the lock is still
# the daemon's; B's make of the same name afterwards meets it.
def test_a_make_under_a_directory_lock_while_the_hub_is_away_reaches_it_once_back(daemon_processes, hub_link):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    directory = shared_dir(a, b, "made-hub-away")
    # The directory's lock is a's from here on, kept after the make.
    a.fs("create_dir", f"{directory}/first")
    offline = a.logs().count(OFFLINE)
    hub_link.cut()
    wait_until(lambda: a.logs().count(OFFLINE) > offline, "a's metadata store goes offline")
    path = f"{directory}/new"
    a.fs("create_dir", path)
    assert a.fs("dir_exists", path)
    hub_link.restore()
    a.sync_all_once_back()
    b.sync_all_once_back()
    wait_until(lambda: b.fs("dir_exists", path), f"{path} reaches b once a is back")
    with pytest.raises(RemoteError) as refused:
        b.fs("create_dir", path)
    assert refused.value.errno == errno.EEXIST, refused.value
    for daemon in (a, b):
        wait_until(lambda daemon=daemon: sorted(daemon.names(directory)) == ["first", "new"],
                   f"{daemon.name} lists a's makes alone", deadline=30)
