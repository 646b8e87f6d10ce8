"""A daemon whose kelsum folder (the local metadata store and the data
cache) lies on a small disk of its own writes a file of several blocks,
whose pages wait in the cache (its upload delay is long); then the disk runs
full and the close flushes them. The pages upload at once, side by side,
while the folder holding the metadata store has no room left. A flush then
either fails, or what it flushed is on the hub whole; it never answers for
blocks that no stored layout holds. Once the disk has room again the cache
stores the pages anew, and a second daemon, which reads only what the
bucket and the hub hold, reads the file whole.

A full disk makes the metadata store wait for room rather than fail its
commits; the second test has the store fail them, as a disk that refuses the
writes fails them, while the file's pages upload side by side: no page whose
layout was not stored is forgotten, each is uploaded again."""

import random

from daemons import RemoteError, wait_until
from small_disk import mounted_tmpfs

# Milliseconds: no pass of the write-back's own takes the pages before the
# test's flush.
UPLOAD_DELAY = 600000
# Several blocks of the kelsum, so that one file's pages upload side by side.
FILE_BYTES = 4 * (1 << 20) + 777
# Each trial on a new path; a few, as every trial fills and frees the disk.
TRIALS = 3
# The metadata store's commits fail, with the error a store raises when its
# disk refuses the write. Every one while armed: the store's own background
# work commits too, and would take a single failure away from the layouts.
COMMIT_FAILS = ("ConsistentKeyStore.BeforeCommit", "RaiseKeyStoreCommitException")
COMMIT_TRIALS = 3


def flushed(daemon):
    """None when sync_all succeeded, else its error."""
    try:
        daemon.fs("sync_all")
        return None
    except RemoteError as error:
        return error


def test_a_write_back_whose_metadata_cannot_be_stored_is_never_answered_as_stored(daemon_processes, tmp_path):
    rng = random.Random(20261231)
    with mounted_tmpfs(tmp_path / "small", "64m") as disk:
        a = daemon_processes("a")
        a.settings["rootPath"] = str(disk.place)
        a.settings["DataCache.UploadDelay"] = str(UPLOAD_DELAY)
        a.start_linked()
        b = daemon_processes("b").start_linked()
        for trial in range(TRIALS):
            path = f"/full-write-back-{trial}.bin"
            data = rng.randbytes(FILE_BYTES)
            handle = a.fs("create", path)
            assert a.fs("write", handle, data, 0) == len(data)
            disk.fill()
            try:
                a.fs("close", handle)
            except RemoteError:
                pass  # the bytes stay in the cache
            outcome = flushed(a)
            if outcome is None:
                # Answered as stored: the hub holds every byte of it.
                b.fs("sync_all")
                assert b.content(path) == data, f"trial {trial}: a flush on a full disk answered success"
            disk.free()
            # Room again: the cache stores the pages it still holds, and the
            # next flush succeeds.
            wait_until(lambda: flushed(a) is None, f"trial {trial}: a flushes once the disk has room", pause=0.2)
            b.fs("sync_all")
            assert b.content(path) == data, f"trial {trial}: the file did not reach the hub whole"
        b.close()
        a.close()


def test_pages_whose_metadata_commits_failed_are_uploaded_again(daemon_processes):
    rng = random.Random(20270101)
    a = daemon_processes("a", debug=True)
    a.settings["DataCache.UploadDelay"] = str(UPLOAD_DELAY)
    a.start_linked()
    written = {}
    for trial in range(COMMIT_TRIALS):
        path = f"/failed-commit-{trial}.bin"
        data = rng.randbytes(FILE_BYTES)
        handle = a.fs("create", path)
        assert a.fs("write", handle, data, 0) == len(data)
        # The file stays open: its close writes metadata of its own, which it
        # retries while the commits fail.
        a.arm(*COMMIT_FAILS, times=0)
        assert flushed(a) is not None, f"trial {trial}: a flush answered success while no commit was stored"
        a.disarm(COMMIT_FAILS[0])
        a.fs("close", handle)
        # The cache kept every page no stored layout holds and writes it back
        # again; then it may let the pages go, as they are in the bucket.
        wait_until(lambda: flushed(a) is None, f"trial {trial}: a flushes once commits are stored", pause=0.2)
        written[path] = data
    # A daemon with a cache of its own reads only what the bucket and the hub
    # hold, as the writer would once its cache dropped the pages.
    b = daemon_processes("b").start_linked()
    b.fs("sync_all")
    damaged = [path for path, data in written.items() if b.content(path) != data]
    assert not damaged, f"answered as stored, but not in any committed layout: {damaged}"
    b.close()
    a.close()
