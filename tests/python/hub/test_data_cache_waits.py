"""A daemon whose data cache lies on a small disk of its own writes files
while the object store refuses every upload, so that the cache's pages fill
with writes that cannot be uploaded: the write that finds no page free waits
for one no longer than the file system's time-out ("FileSystem.IoTimeout",
given in the daemon's settings dictionary), then fails with TimeoutError, or
with OSError errno 28 where the cause is the disk's room. Nothing written
before it is lost: once the store answers again, the daemon started anew on
the same folders reads back whole every file whose write succeeded, and so
does another daemon that reaches the blocks only through the bucket."""

import errno
import random

from daemons import CALL_DEADLINE, RemoteError, wait_until
from small_disk import mounted_tmpfs
from test_data_cache_damage import SEED

# Seconds; the setting's smallest value is 1.
IO_TIMEOUT = 2
# Every upload fails while armed (times 0: every pass).
STORE_DOWN = ("ObjectStore.PutObject", "RaiseObjectStoreInjectedException")
# Within one block of the kelsum each, so that the first files find pages.
FILE_BYTES = 100 << 10
MOST_FILES = 64


def close_quietly(daemon, handle):
    try:
        daemon.fs("close", handle)
    except RemoteError as error:
        # The close's flush cannot reach the store; the bytes are in the
        # cache.
        assert "Object flushing" in error.message, error


def test_a_write_waiting_for_pages_ends_with_the_time_out_and_loses_nothing(daemon_processes, tmp_path):
    rng = random.Random(f"{SEED}-waits")
    with mounted_tmpfs(tmp_path / "disk", "64m"):
        a = daemon_processes("a", debug=True)
        a.settings["rootPath"] = str(tmp_path / "disk" / "root")
        a.settings["FileSystem.IoTimeout"] = str(IO_TIMEOUT)
        a.start_linked()
        a.arm(*STORE_DOWN, times=0)

        acknowledged = {}
        refused = None
        for index in range(MOST_FILES):
            path = f"/waits-{index}.bin"
            data = rng.randbytes(FILE_BYTES)
            handle = a.fs("create", path)
            try:
                # Bounded far below the harness's deadline: a wait without
                # an end fails here, not at the harness's limit.
                assert a.fs("write", handle, data, 0, deadline=min(CALL_DEADLINE, 30 * IO_TIMEOUT)) == len(data)
            except RemoteError as error:
                refused = error
                close_quietly(a, handle)
                break
            acknowledged[path] = data
            close_quietly(a, handle)
        assert refused is not None, f"{MOST_FILES} writes found pages: the cache never ran out of them"
        assert refused.kind == "TimeoutError" or (refused.kind in ("OSError", "FileNotFoundError") and
                                                  refused.errno == errno.ENOSPC), \
            f"{refused.kind} (errno {refused.errno}): {refused.message}"
        assert acknowledged, "the first write already waited: nothing was written before the wait"

        # The store answers again, to the daemon's next life on the same
        # folders.
        a.disarm(STORE_DOWN[0])
        a.close()
        a.start_linked()
        a.fs("sync_all")
        whole = [path for path, data in acknowledged.items() if a.read_file(path) == data]
        assert len(whole) == len(acknowledged), f"{len(whole)} of {len(acknowledged)} files read back whole"

        b = daemon_processes("b").start_linked()
        for path, data in acknowledged.items():
            wait_until(lambda: (b.fs("sync_all"), b.read_file(path) == data)[1], f"b reads {path} whole",
                       pause=0.2)
        b.close()
        a.close()
