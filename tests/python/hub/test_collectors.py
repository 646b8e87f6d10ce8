"""The hub's collectors at work on the hub-backed kelsum, as users meet them:
daemons in processes of their own, one killed with SIGKILL while it holds
file locks, which the hub then gives to another daemon; one that lives on
keeps its locks however long it holds them; and the objects of deleted and
overwritten files leave the bucket once the hub has collected them, while
every live file still reads back whole from a daemon that starts afresh.
The hub's periods are those the session's hub runs with (conftest's
HUB_COLLECTORS)."""

import os
import re
import time
import uuid

import pytest

from conftest import BUCKET, HUB_COLLECTORS
from daemons import shared_file, wait_until
from lock_waits import WAITS

# How long after its holder died a lock must be free again: the silence
# period and one sweep, with room for a loaded machine.
RELEASE_DEADLINE = (HUB_COLLECTORS["file-lock-silence"] + HUB_COLLECTORS["file-lock-sweep"]) / 1000 + 20
# How long the objects of deleted files may stay: two layout passes (a
# marker is examined by the pass after the one that first finds it), the
# daemons' pushes, and room for a loaded machine.
COLLECT_DEADLINE = 2 * HUB_COLLECTORS["layout-gc-period"] / 1000 + 60
# Files of the tree a test deletes; ORVIK_COLLECT_FILES runs more.
TREE_FILES = int(os.environ.get("ORVIK_COLLECT_FILES", "200"))
# Kill-and-take-over trials; ORVIK_LOCK_TRIALS runs more.
LOCK_TRIALS = int(os.environ.get("ORVIK_LOCK_TRIALS", "1"))

UUID_KEY = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def layout_objects(peers):
    """The layout objects in the kelsum's bucket (keys that are object ids),
    read from s3rver's data directory."""
    suffix = "._S3rver_object"
    found = set()
    for name in os.listdir(os.path.join(peers.s3_data, BUCKET)):
        if name.endswith(suffix) and UUID_KEY.match(name[:-len(suffix)]):
            found.add(name[:-len(suffix)])
    return found


def wait_for_objects(peers, before, what):
    """The objects the bucket gained since `before`, once the daemons'
    writes have all arrived (the set no longer grows)."""
    last = None
    end = time.monotonic() + 120
    while True:
        now = layout_objects(peers) - before
        if now and now == last:
            return now
        assert time.monotonic() < end, f"the objects of {what} never stopped arriving"
        last = now
        time.sleep(1.5)


def try_lock(daemon, handle):
    return daemon.fs("lock_byte_range", handle, 0, 10, "exclusive", False)


@pytest.mark.parametrize("hold", sorted(WAITS))
def test_the_locks_of_a_killed_daemon_go_to_another_daemon_once_the_hub_sweeps(daemon_processes, hold):
    b = daemon_processes("b").start_linked()
    for trial in range(LOCK_TRIALS):
        a = daemon_processes(f"a{trial}").start_linked()
        path = shared_file(a, b, f"locked-{hold}", b"l" * 100)
        # Each way a daemon holds a file's lock: the whole file by its open,
        # or a byte range of an open handle.
        WAITS[hold](a, path).hold()
        theirs = WAITS[hold](b, path)
        assert theirs.take() is False, f"b gets {path} while a holds it"

        a.kill()
        killed = time.monotonic()
        wait_until(theirs.take, f"the hub releases the killed daemon's lock on {path}", deadline=RELEASE_DEADLINE,
                   pause=0.2)
        waited = time.monotonic() - killed
        # Not before the silence period: the hub waits for a holder that may
        # only be slow.
        assert waited >= HUB_COLLECTORS["file-lock-silence"] / 1000 - 1, waited
        theirs.give_back()
        theirs.end()


def test_a_live_daemon_keeps_its_renewed_locks_however_long_it_holds_them(daemon_processes):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "held", b"h" * 100)
    mine = a.fs("open", path, "r+")
    assert a.fs("lock_byte_range", mine, 0, 100, "exclusive") is True
    theirs = b.fs("open", path, "r+")
    # Two silence periods and many sweeps: a holder that renews keeps it.
    end = time.monotonic() + 2 * HUB_COLLECTORS["file-lock-silence"] / 1000
    while time.monotonic() < end:
        assert try_lock(b, theirs) is False, "the hub released the locks of a daemon that renews them"
        time.sleep(0.25)
    assert a.alive()
    a.fs("unlock_byte_range", mine, 0, 100)
    wait_until(lambda: try_lock(b, theirs) is True, "b gets the lock a gave up")


def test_the_objects_of_deleted_and_overwritten_files_leave_the_bucket_and_live_files_stay_whole(
        daemon_processes, peers):
    a = daemon_processes("a").start_linked()
    top = f"/collect-{uuid.uuid4().hex[:8]}"
    a.fs("create_dir", top)
    a.fs("create_dir", top + "/keep")
    a.fs("create_dir", top + "/doomed")

    # Files that stay, some of several blocks, then overwritten.
    kept = {f"{top}/keep/k{index}": os.urandom(1 + index * 700_000) for index in range(6)}
    before = layout_objects(peers)
    for path, data in kept.items():
        a.write_file(path, data)
    a.fs("sync_all")
    first_versions = wait_for_objects(peers, before, "the kept files")

    # A tree of small files, deleted whole.
    before = layout_objects(peers)
    for index in range(TREE_FILES):
        directory = f"{top}/doomed/d{index % 10}"
        if index < 10:
            a.fs("create_dir", directory)
        a.write_file(f"{directory}/f{index}", b"d%d-" % index * 50)
    a.fs("sync_all")
    doomed = wait_for_objects(peers, before, "the tree")
    assert len(doomed) >= TREE_FILES

    before = layout_objects(peers)
    rewritten = {path: os.urandom(len(data) // 2 + 1) for path, data in kept.items()}
    for path, data in rewritten.items():
        handle = a.fs("open", path, "w")
        try:
            a.fs("write", handle, data, 0)
        finally:
            a.fs("close", handle)
    for index in range(TREE_FILES):
        a.fs("delete", f"{top}/doomed/d{index % 10}/f{index}")
    a.fs("sync_all")
    wait_for_objects(peers, before, "the overwritten files")

    gone = doomed | first_versions
    wait_until(lambda: not (layout_objects(peers) & gone),
               "the hub collects the objects of deleted and overwritten files", deadline=COLLECT_DEADLINE,
               pause=0.5)

    # Collection never takes what a live file needs: a daemon with an empty
    # cache reads every live file from the bucket.
    b = daemon_processes("b").start_linked()
    wait_until(lambda: b.fs("file_exists", f"{top}/keep/k5"), "the kept files reach b")
    for path, data in rewritten.items():
        assert b.read_file(path) == data, path
    assert a.read_file(f"{top}/keep/k0") == rewritten[f"{top}/keep/k0"]
    assert b.names(f"{top}/doomed/d0") == []


def test_the_objects_of_a_file_whose_delete_lost_the_hub_leave_the_bucket_after_the_next_start(
        daemon_processes, peers):
    """A delete commits the removal of the entry's record first and frees the
    file's blocks after it. When the hub is out of reach for that second
    step the delete still succeeds, and the blocks are freed at the
    daemon's next start: the bucket ends as if nothing had failed."""
    a = daemon_processes("a", debug=True).start_linked()
    top = f"/release-{uuid.uuid4().hex[:8]}"
    a.fs("create_dir", top)
    files = {name: os.urandom(300_000 + index * 50_000) for index, name in enumerate(["lost", "plain", "kept"])}
    objects = {}
    for name, data in files.items():
        before = layout_objects(peers)
        a.write_file(f"{top}/{name}", data)
        a.fs("sync_all")
        objects[name] = wait_for_objects(peers, before, name)

    # A plain delete beside it, for what "as if nothing had failed" is.
    a.fs("delete", f"{top}/plain")
    point = "FileSystem.Delete.EntryRemoved"
    a.set_condition("DebugPoint.Hold")
    a.arm(point, "Hold")
    try:
        a.send("fs", "delete", f"{top}/lost")
        wait_until(lambda: a.fired(point), f"the delete reaches {point}")
        refused = peers.hub_link.refused
        peers.hub_link.cut()
        wait_until(lambda: peers.hub_link.refused > refused, "the daemon tries the hub again")
        a.reset_condition("DebugPoint.Hold")
        # The entry is gone whatever became of its blocks.
        a.receive()
    finally:
        a.reset_condition("DebugPoint.Hold")
        peers.hub_link.restore()
    assert not a.fs("file_exists", f"{top}/lost")
    a.sync_all_once_back()

    a.unlink()
    a.link()
    gone = objects["lost"] | objects["plain"]

    def collected():
        # The started client frees the data after its start, on its own:
        # what it wrote then reaches the hub with its next push.
        a.fs("sync_all")
        return not (layout_objects(peers) & gone)

    wait_until(collected, "the hub collects the objects of both deleted files", deadline=COLLECT_DEADLINE, pause=1)
    assert objects["kept"] <= layout_objects(peers)
    assert sorted(a.names(top)) == ["kept"]
    assert a.read_file(f"{top}/kept") == files["kept"]
