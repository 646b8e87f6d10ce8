"""The size of the data cache that a program gives as "fs.cache.size" (MB)
bounds the cache's files on disk: a daemon that writes several times as much
keeps its cache within that size, whatever it wrote."""

import os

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


def test_the_data_cache_stays_within_the_size_the_program_gives(daemon_processes):
    size = CACHE_SIZE
    daemon = daemon_processes(f"cache-{size}")
    daemon.settings["fs.cache.size"] = str(size)
    daemon.start_linked()
    path = "/past-the-cache.bin"
    handle = daemon.fs("create", path)
    chunk = os.urandom(CHUNK)
    for offset in range(0, WRITTEN, CHUNK):
        assert daemon.fs("write", handle, chunk, offset) == CHUNK
    daemon.fs("close", handle)
    daemon.fs("sync_all")
    used = cache_bytes(daemon.settings["rootPath"])
    assert 0 < used <= (size << 20) + INDEX_ROOM, used
    assert daemon.read_file(path)[-CHUNK:] == chunk
