"""Damage of a stopped daemon's data cache that random flips and cuts
rarely meet: the first bytes of a file (the data file's header, the page
index's meta pages), a data file cut to fewer pages than the cache's
minimum, inside a page or to nothing, and a file gone. Each case, one after
the other on one daemon: the daemon links again (the cache resets or
recovers itself and never marks the kelsum for a reset), stays up, and
reads every file closed so far back whole."""

import os
import random
import struct
import sys

from daemons import RemoteError, WorkerGone
from test_data_cache_damage import SEED, cache_files, contents


def header_page_size(path):
    """The page size the cache data file's header records (magic u32,
    version u32, page size u64, page count u64, little-endian)."""
    with open(path, "rb") as stream:
        _magic, _version, page_size, _pages = struct.unpack("<IIQQ", stream.read(24))
    return page_size


def cut(length):
    def apply(path):
        os.truncate(path, length(path) if callable(length) else length)
    return apply


def overwrite(offset, data):
    def apply(path):
        with open(path, "r+b") as stream:
            stream.seek(offset)
            stream.write(data)
    return apply


def remove(path):
    os.remove(path)


def pages(count):
    """The data file's header and its first `count` pages: the pages start
    one page in."""
    return lambda path: header_page_size(path) * (1 + count)


# Damage that random flips and cuts rarely meet: whatever a file's first
# bytes or its few first pages hold, and a file gone.
HARSH_DAMAGE = [
    ("data", "cut to nothing", cut(0)),
    ("data", "cut inside the header", cut(20)),
    ("data", "cut to the header", cut(pages(0))),
    ("data", "cut to 1 page", cut(pages(1))),
    ("data", "cut to 3 pages", cut(pages(3))),
    ("data", "cut to 3 pages and a half", cut(lambda path: pages(3)(path) + header_page_size(path) // 2)),
    ("data", "magic overwritten", overwrite(0, b"\xff\xff")),
    ("data", "page size overwritten", overwrite(8, struct.pack("<Q", 4096))),
    ("data", "page count overwritten", overwrite(16, struct.pack("<Q", 1 << 40))),
    ("data", "page count zero", overwrite(16, struct.pack("<Q", 0))),
    ("data", "removed", remove),
    ("index", "cut to nothing", cut(0)),
    ("index", "cut to one meta page", cut(4096)),
    ("index", "meta pages zeroed", overwrite(0, bytes(8192))),
    ("index", "removed", remove),
]


def test_harsh_damage_of_a_data_cache_never_refuses_a_link_nor_loses_a_closed_file(daemon_processes):
    a = daemon_processes("a").start_linked()
    rng = random.Random(SEED)
    closed = {}
    failures = []
    for index, (target, what, apply) in enumerate(HARSH_DAMAGE):
        written = contents(rng, f"h{index}")
        for path, data in written.items():
            assert a.write_file(path, data) == len(data)
        closed.update(written)
        for path in written:
            assert a.read_file(path) == written[path]
        a.fs("sync_all")
        assert a.close() == 0, a.stderr()[-3000:]
        apply(cache_files(a)[target])
        print(f"harsh damage {index}: {target} {what}", file=sys.stderr, flush=True)
        try:
            a.start_linked()
            for path in sorted(closed):
                assert a.read_file(path) == closed[path], f"{target} {what}: {path} read back wrong"
        except (RemoteError, WorkerGone) as error:
            failures.append(f"{target} {what}: {error}")
            # The next case starts from a daemon that links: a new one on
            # new directories.
            a.close()
            a.remove_directories()
            a.start_linked()
        assert a.alive(), f"{target} {what}"
    assert not failures, "\n".join(failures)
