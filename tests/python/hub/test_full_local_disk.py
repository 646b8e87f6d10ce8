"""A daemon whose kelsum folder (the daemon's "rootPath": the epoch file, the
local metadata store and the data cache; its log stays elsewhere) lies on a
small disk of its own, which runs full while the daemon writes files and
pushes them to the hub: before the write, before the sync's pull, after the
push saved its epoch and before it was sent, and after the hub answered it
and before the epoch was acknowledged, with nothing, one page or a few left
free. Each call's outcome tells the truth: a write that succeeded is read
back, a sync that succeeded put the file on the hub (a second daemon in a
process of its own reads it), a sync that failed said so clearly and put
nothing there. Once the disk has room again the daemon goes on without a
restart, and after a SIGKILL it starts on the same folder and agrees with
the hub: nothing lost, nothing doubled. A push whose epoch gains a digit, so
that the epoch file's text grows, succeeds on a full disk as well. On such a
disk the data cache keeps its smallest size, so a write of a file several
times larger than the whole cache goes through its pages again and again,
waiting for write-back to free them; it completes with every byte in place."""

import glob
import itertools
import json
import os
import random

import pytest

from daemons import RemoteError, wait_until
from small_disk import mounted_tmpfs

# Where the disk runs full: a step of the writing daemon's own (the write, the
# sync) or a debug point of its push, which holds it there meanwhile.
BEFORE_WRITE = "before the write"
BEFORE_PULL = "before the pull"
EPOCH_SAVED = "MetaStoreProxy.Apply.EpochSaved"
ANSWERED = "MetaStoreProxy.Apply.Answered"
FILL_POINTS = [BEFORE_WRITE, BEFORE_PULL, EPOCH_SAVED, ANSWERED]
# Pages left free once the disk is full.
LEFT_PAGES = [0, 1, 4]
# Bytes written: within one block, and over several blocks of the data cache.
SIZES = [3000, 400000]
ROUNDS = int(os.environ.get("ORVIK_FULL_DISK_ROUNDS", "1"))

# What a failed call may say: the module's error for a file of the folder
# that could not be written, with its text.
CLEAR_FAILURES = {("OSError", "Unable to write the epoch file")}


def failure(text):
    """(type name, text) of an error that `write_file_steps` reports as
    "type: text"."""
    kind, _, message = text.partition(": ")
    return kind, message


def attempt(daemon, target, method, *args):
    """The call's answer, or the error it raised (type name and text)."""
    try:
        return {"ok": daemon.call(target, method, *args), "error": None}
    except RemoteError as error:
        return {"ok": None, "error": (error.kind, error.message)}


def received(daemon):
    try:
        return {"ok": daemon.receive(), "error": None}
    except RemoteError as error:
        return {"ok": None, "error": (error.kind, error.message)}


def written(steps, data):
    """What the file holds after `write_file_steps` answered `steps`: the
    bytes once the write succeeded, nothing of them when it failed, no file
    when the create failed."""
    if "write" in steps["done"]:
        return data
    return b"" if "create" in steps["done"] else None


def write_and_sync(a, disk, point, left, path, data):
    """Writes `path` and syncs on `a`, the disk running full at `point`;
    (the write's steps, the sync's outcome)."""
    if point == BEFORE_WRITE:
        disk.fill(left)
    if point in (EPOCH_SAVED, ANSWERED):
        # Armed before the write, so that the first push to pass the point
        # carries it: the create's own, which a make under its directory's
        # lock sends before it returns. The disk runs full while it is held;
        # the create then tells whether the name was made, and the sync
        # pushes what else the write left.
        fired = a.times_fired(point)
        a.set_condition("DebugPoint.Hold")
        a.arm(point, "Hold")
        a.send("worker", "write_file_steps", path, data)
        wait_until(lambda: a.times_fired(point) > fired, f"a push reaches {point}")
        disk.fill(left)
        a.reset_condition("DebugPoint.Hold")
        return a.receive(), attempt(a, "fs", "sync_all")
    steps = a.worker("write_file_steps", path, data)
    if point == BEFORE_PULL:
        disk.fill(left)
    return steps, attempt(a, "fs", "sync_all")


def present(expected):
    """The paths that hold a file, as `tree` lists them."""
    return sorted(path for path, content in expected.items() if content is not None)


def stored_epoch(disk):
    """(epoch, acknowledged) as the daemon's epoch file on `disk` holds it."""
    (path,) = glob.glob(os.path.join(str(disk.place), "*", "epoch.cfg"))
    with open(path) as stream:
        stored = json.load(stream)
    return stored["clientEpoch"], stored["acknowledged"]


def hub_view(b, paths):
    """What the second daemon reads of `paths` once it pulled from the hub."""
    b.fs("sync_all")
    return {path: b.content(path) for path in paths}


@pytest.mark.parametrize("round_", range(ROUNDS))
def test_calls_on_a_full_kelsum_folder_tell_the_truth(daemon_processes, tmp_path, round_):
    with mounted_tmpfs(tmp_path / "small", "16m") as disk:
        a = daemon_processes("a", debug=True)
        a.settings["rootPath"] = str(disk.place)
        a.start_linked()
        # The session's kelsum is shared: each round writes a folder of its own.
        folder = f"/full-{round_}"
        a.fs("create_dir", folder)
        a.fs("sync_all")
        b = daemon_processes("b").start_linked()
        expected = {}
        outcomes = []
        for number, (point, left, size) in enumerate(itertools.product(FILL_POINTS, LEFT_PAGES, SIZES)):
            path = f"{folder}/{number}"
            data = (f"file {number}, full at {point} with {left} pages left;".encode() * size)[:size]
            steps, synced = write_and_sync(a, disk, point, left, path, data)
            outcome = (point, left, size, steps, synced["error"])
            outcomes.append(outcome)
            content = written(steps, data)
            assert steps["error"] is None or failure(steps["error"]) in CLEAR_FAILURES, outcome
            # Still full: the writer reads what its write said, and the hub
            # holds the file exactly when the sync said it does.
            assert a.content(path) == content, outcome
            if synced["error"] is None:
                assert hub_view(b, [path]) == {path: content}, outcome
            else:
                assert synced["error"] in CLEAR_FAILURES, outcome
                assert hub_view(b, [path]) == {path: None}, outcome
            expected[path] = content

            # Room again: the same daemon pushes what it holds, and what it
            # writes now.
            disk.free()
            a.fs("sync_all")
            assert hub_view(b, expected) == expected, outcome
            a.write_file(f"{path}-after", data)
            a.fs("sync_all")
            assert hub_view(b, [f"{path}-after"]) == {f"{path}-after": data}, outcome
            expected[f"{path}-after"] = data
            # Killed and started again on the same folder, it agrees with the
            # hub and goes on.
            a.kill()
            a.start_linked()
            assert a.tree(folder) == b.tree(folder) == present(expected), outcome
            assert {path: a.content(path) for path in expected} == expected, outcome
        # Nothing was lost or doubled on the way: a daemon linked now reads
        # exactly the files whose writes succeeded.
        c = daemon_processes("c").start_linked()
        assert {path: c.content(path) for path in expected} == expected, outcomes
        assert c.tree(folder) == present(expected), outcomes
        a.close()


def test_a_push_whose_epoch_gains_a_digit_on_a_full_folder_succeeds(daemon_processes, tmp_path):
    with mounted_tmpfs(tmp_path / "small", "16m") as disk:
        a = daemon_processes("a")
        a.settings["rootPath"] = str(disk.place)
        a.start_linked()
        a.fs("create_dir", "/digits")
        a.fs("sync_all")
        # Pushes until the last epoch used is one below a power of ten, every
        # push acknowledged: the next one has a digit more, so its epoch text
        # is longer than the file.
        a.write_file("/digits/before", b"")
        a.fs("sync_all")
        for number in itertools.count():
            epoch, acknowledged = stored_epoch(disk)
            if acknowledged and len(str(epoch + 1)) > len(str(epoch)):
                break
            assert number < 1000, epoch
            # One file written again: a new name would cost its make a push
            # of its own, and the epochs would pass the boundary two at a time.
            again = a.fs("open", "/digits/before", "w")
            a.fs("write", again, f"a file to push, {number}".encode(), 0)
            a.fs("close", again)
            a.fs("sync_all")
        disk.fill()
        data = b"written on a full disk" * 100
        full = a.fs("open", "/digits/before", "w")
        a.fs("write", full, data, 0)
        a.fs("close", full)
        a.fs("sync_all")
        assert stored_epoch(disk) == (epoch + 1, True)
        b = daemon_processes("b").start_linked()
        assert b.content("/digits/before") == data
        a.close()


def data_cache_files(disk):
    """The data cache's page file on `disk`, as the daemon laid it out."""
    return glob.glob(os.path.join(str(disk.place), "*", "k", "*", "cache", "store"))


def test_a_write_several_times_larger_than_the_data_cache_completes(daemon_processes, tmp_path):
    with mounted_tmpfs(tmp_path / "small", "16m") as disk:
        a = daemon_processes("a")
        a.settings["rootPath"] = str(disk.place)
        a.start_linked()
        # Bytes that differ from block to block and do not compress: a block
        # read from the wrong page, or a page reused before its upload ended,
        # changes what is read.
        data = random.Random(20261230).randbytes(4 * (1 << 20) + 1000)
        (cache,) = data_cache_files(disk)
        # The disk leaves the cache no room to grow: its pages hold a third
        # of the file at most, so the write waits for uploads to free them.
        assert os.path.getsize(cache) * 3 < len(data), os.path.getsize(cache)
        assert a.write_file("/larger-than-the-cache", data) == len(data)
        assert os.path.getsize(cache) * 3 < len(data), os.path.getsize(cache)
        assert a.content("/larger-than-the-cache") == data
        a.fs("sync_all")
        b = daemon_processes("b").start_linked()
        assert b.content("/larger-than-the-cache") == data
        a.close()
