"""The size of the data cache that a program gives as "fs.cache.size" (MB)
bounds the cache's files on disk: a daemon that writes several times as much
keeps its cache within that size, whatever it wrote."""

import os

import pytest

# MB, and three times as much written.
CACHE_SIZE = 10
WRITTEN = 3 * CACHE_SIZE << 20
CHUNK = 1 << 20
# The cache's page index beside its pages.
INDEX_ROOM = 4 << 20


def cache_bytes(root):
    """The bytes the files of the data cache (its folder "cache") below
    `root` take on disk."""
    total = 0
    for directory, _, files in os.walk(root):
        if "cache" not in directory.split(os.sep):
            continue
        for name in files:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                total += os.stat(path).st_blocks * 512
    return total


def fill_past_the_cache(daemon):
    """Writes three times the cache's size through `daemon` and syncs: the
    bytes the cache's files take on disk, and whether the file reads back."""
    path = f"/past-the-cache-{daemon.name}.bin"
    handle = daemon.fs("create", path)
    chunk = os.urandom(CHUNK)
    for offset in range(0, WRITTEN, CHUNK):
        assert daemon.fs("write", handle, chunk, offset) == CHUNK
    daemon.fs("close", handle)
    daemon.fs("sync_all")
    return cache_bytes(daemon.settings["rootPath"]), daemon.read_file(path)[-CHUNK:] == chunk


def test_the_data_cache_stays_within_the_size_the_program_gives(daemon_processes):
    size = CACHE_SIZE
    daemon = daemon_processes(f"cache-{size}")
    daemon.settings["fs.cache.size"] = str(size)
    daemon.start_linked()
    used, read_back = fill_past_the_cache(daemon)
    assert 0 < used <= (size << 20) + INDEX_ROOM, used
    assert read_back


# The data cache's own setting, by its full name: alone, or beside an
# "fs.cache.size" that says otherwise (its default among them), it is the
# one the cache takes.
@pytest.mark.parametrize("given", [{"DataCache.Size": f"{CACHE_SIZE}MiB"},
                                   {"DataCache.Size": f"{CACHE_SIZE}MiB", "fs.cache.size": "1024"}],
                         ids=["alone", "beside fs.cache.size"])
def test_the_data_cache_stays_within_the_size_its_own_setting_gives(daemon_processes, given):
    daemon = daemon_processes("cache-own-" + "-".join(sorted(given)).replace(".", "-"))
    daemon.settings.update(given)
    daemon.start_linked()
    used, read_back = fill_past_the_cache(daemon)
    assert 0 < used <= (CACHE_SIZE << 20) + INDEX_ROOM, used
    assert read_back
