"""A daemon writes and closes files while the object store refuses every
upload, so that their blocks live only in the data cache's dirty pages; it
stops (cleanly, or by SIGKILL), a few header bytes of a cache file are
overwritten (the data file's magic, the heads of the page index's two meta
pages), and a daemon started on the same folders, the object store answering
again, syncs: every closed file reads back whole, in that daemon and in
another one that reaches the blocks only through the bucket."""

import random
import sys

import pytest

from daemons import RemoteError, wait_until
from test_data_cache_damage import SEED, cache_files

FILES = 7
# Every upload fails while armed (times 0: every pass).
STORE_DOWN = ("ObjectStore.PutObject", "RaiseObjectStoreInjectedException")
# LMDB's two meta pages start the page index's file, one system page apart;
# each begins with its page header (12 bytes) and, after the header's
# bounds, the meta's magic.
META_PAGE = 4096


def overwrite(pieces):
    def apply(path):
        with open(path, "r+b") as stream:
            for offset, data in pieces:
                stream.seek(offset)
                stream.write(data)
    return apply


DAMAGE = [
    ("data", "magic overwritten", overwrite([(0, b"\xff\xff")])),
    ("index", "meta page heads overwritten",
     overwrite([(page + offset, b"\xa5" * length) for page in (0, META_PAGE) for offset, length in ((0, 12), (16, 4))])),
]


def reads_whole(process, path, data):
    return process.read_file(path) == data


@pytest.mark.parametrize("stop", ["clean", "kill"])
@pytest.mark.parametrize("target,what,damage", DAMAGE, ids=[f"{target}-{what}" for target, what, _ in DAMAGE])
def test_files_closed_while_the_store_is_down_survive_a_damaged_cache_header(daemon_processes, stop, target, what,
                                                                             damage):
    rng = random.Random(f"{SEED}-{target}-{stop}")
    a = daemon_processes("a", debug=True).start_linked()
    a.arm(*STORE_DOWN, times=0)
    written = {f"/store-down-{target}-{stop}-{index}.bin": rng.randbytes(rng.randrange(1, 300 << 10))
               for index in range(FILES)}
    for path, data in written.items():
        try:
            assert a.write_file(path, data) == len(data)
        except RemoteError as error:
            # The close's flush cannot reach the store; the bytes are in the
            # cache, and the error says they are.
            assert "Object flushing" in error.message, error
            assert "The written data is kept in the local cache" in error.message, error
    if stop == "kill":
        # The program's fsync: the names it made reach the hub, and the bytes,
        # which cannot, stay in the cache, as the failure says. A kill before
        # it may lose the names made in the last second, as a local disk
        # loses what no fsync covered.
        with pytest.raises(RemoteError) as synced:
            a.fs("sync_all")
        assert synced.value.kind == "OSError" and "flush" in synced.value.message, synced.value
        a.kill()
    else:
        a.close()
    damage(cache_files(a)[target])
    print(f"{stop} stop, {target} {what}", file=sys.stderr, flush=True)

    # The same folders, the store answering again.
    a.start_linked()
    a.fs("sync_all")
    whole = [path for path, data in written.items() if a.read_file(path) == data]
    assert len(whole) == FILES, f"{len(whole)} of {FILES} files read back whole\n{a.stderr()[-3000:]}"

    # The blocks reach the bucket: a daemon with a cache of its own reads them.
    b = daemon_processes("b").start_linked()
    for path, data in written.items():
        wait_until(lambda: (b.fs("sync_all"), reads_whole(b, path, data))[1], f"b reads {path} whole",
                   pause=0.2)
