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


# A delete of a file the daemon holds under a lock frees the file's data and
# cannot be dropped once made, should the lock go before the delete reaches
# the hub: with the hub away it is refused before anything is removed, and
# the file stays as it was, for the daemon and for the lock's next holder.
def test_a_delete_under_a_lock_while_the_hub_is_away_deletes_nothing(daemon_processes, hub_link):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "deleted-hub-away", b"o" * 100)
    held = a.fs("open", path, "r+", "exclusive")
    offline = a.logs().count(OFFLINE)
    hub_link.cut()
    wait_until(lambda: a.logs().count(OFFLINE) > offline, "a's metadata store goes offline")
    with pytest.raises(RemoteError) as refused:
        a.fs("delete", path)
    assert a.read_file(path) == b"o" * 100, refused.value
    hub_link.restore()
    a.sync_all_once_back()
    a.fs("close", held)
    b.sync_all_once_back()
    for daemon in (a, b):
        assert daemon.content(path) == b"o" * 100, f"{daemon.name}: {refused.value}"


# The hub goes away between the grant of the directory's lock for a make and
# the make's push: the push sends nothing and says nothing, and a make that
# returned would reach the hub only later, over a name the lock's next holder
# may have made meanwhile. The make fails and is undone: the name stands on
# neither daemon, and B's make of it afterwards is the only one.
def test_a_make_under_a_directory_lock_while_the_hub_went_away_makes_nothing(daemon_processes, hub_link):
    a = daemon_processes("a", debug=True).start_linked()
    b = daemon_processes("b").start_linked()
    directory = shared_dir(a, b, "made-hub-away")
    path = f"{directory}/new"
    point, condition = "FileSystem.LockedMake.Push", "DebugPoint.Hold"
    fired = a.times_fired(point)
    a.set_condition(condition)
    a.arm(point, "Hold")
    a.send("fs", "create_dir", path)
    try:
        wait_until(lambda: a.times_fired(point) > fired, "a's make reaches its push")
        offline = a.logs().count(OFFLINE)
        hub_link.cut()
        wait_until(lambda: a.logs().count(OFFLINE) > offline, "a's metadata store goes offline")
    finally:
        a.reset_condition(condition)
    with pytest.raises(RemoteError) as refused:
        a.receive()
    assert refused.value.kind == "ConnectionError" and "did not reach the hub" in refused.value.message, \
        refused.value
    assert not a.fs("dir_exists", path), refused.value
    hub_link.restore()
    a.sync_all_once_back()
    b.sync_all_once_back()
    b.fs("create_dir", path)
    b.fs("sync_all")
    a.fs("sync_all")
    # a's listing takes b's make a few seconds after a's own was undone.
    for daemon in (a, b):
        wait_until(lambda daemon=daemon: sorted(daemon.names(directory)) == ["new"],
                   f"{daemon.name} lists b's make alone", deadline=30)
    assert a.fs("dir_exists", path)
