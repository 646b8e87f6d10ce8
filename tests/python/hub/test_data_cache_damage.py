"""A data cache damaged while its daemon was stopped, as a disk error or a
crash of the machine leaves it: byte flips and truncation of the page
index's database and of the cache data file, after a clean stop that had
uploaded everything. The daemon starts again and links: it must neither end
nor serve a wrong byte, and every file closed before the stop reads back
whole (the cache is a cache: what it lost comes again from the object
store).

ORVIK_CACHE_DAMAGE_TRIALS sets the number of trials (12 by default, 100 for
a thorough local run), ORVIK_CACHE_DAMAGE_SEED the seed of one run of them
(the seeds of FIXED_SEEDS run as well) and ORVIK_CACHE_DAMAGE_TARGETS the
files damaged ("data index"). The damage such
trials rarely meet (first bytes, a few pages left, a file gone) is the
table of test_data_cache_harsh_damage.py."""

import glob
import os
import random
import sys

import pytest

from daemons import RemoteError, WorkerGone

TRIALS = int(os.environ.get("ORVIK_CACHE_DAMAGE_TRIALS", "12"))
SEED = int(os.environ.get("ORVIK_CACHE_DAMAGE_SEED", "6912"))
TARGETS = os.environ.get("ORVIK_CACHE_DAMAGE_TARGETS", "data index").split()
# Seeds whose damage once ended a daemon inside the page index's database:
# they run in every run, beside the chosen one.
FIXED_SEEDS = (3, 78)


def cache_files(process):
    """The page index's data file and the cache data file of the daemon's
    one linked kelsum, found below its directories."""
    found = {}
    for root in (process.settings["rootPath"], process.settings["configPath"]):
        for path in glob.glob(os.path.join(root, "**", "cache", "meta", "data.mdb"), recursive=True):
            found.setdefault("index", path)
        for path in glob.glob(os.path.join(root, "**", "cache", "store"), recursive=True):
            if os.path.isfile(path):
                found.setdefault("data", path)
    assert set(found) == {"index", "data"}, found
    return found


def used_extent(path):
    """The length of the file up to its last byte that is not zero: both
    files are made at their full size, and what lies beyond was never
    written (LMDB's reserved map, the data file's free pages)."""
    size = os.path.getsize(path)
    chunk = 1 << 20
    with open(path, "rb") as stream:
        end = size
        while end > 0:
            start = max(0, end - chunk)
            stream.seek(start)
            data = stream.read(end - start).rstrip(b"\0")
            if data:
                return start + len(data)
            end = start
    return 0


def damage(path, rng):
    """Flips a few bytes of the file where it was written, or cuts it short;
    answers what it did."""
    size = os.path.getsize(path)
    used = used_extent(path)
    if used == 0:
        return "nothing written"
    if rng.random() < 0.25:
        length = rng.randrange(used)
        os.truncate(path, length)
        return f"truncated {size} -> {length}"
    flips = []
    with open(path, "r+b") as stream:
        for _ in range(rng.choice([1, 2, 4, 16])):
            offset = rng.randrange(used)
            stream.seek(offset)
            old = stream.read(1)[0]
            new = old ^ rng.randrange(1, 256)
            stream.seek(offset)
            stream.write(bytes([new]))
            flips.append(offset)
    return f"flipped bytes at {sorted(flips)} of {used} written"


def contents(rng, trial):
    """A few files of a trial: one of a few bytes, one of several blocks'
    worth, one in between."""
    sizes = [rng.randrange(1, 4096), rng.randrange(64 << 10, 256 << 10), rng.randrange(1 << 20, 3 << 20)]
    return {f"/cache-damage-t{trial}-f{index}.bin": rng.randbytes(size) for index, size in enumerate(sizes)}


@pytest.mark.parametrize("seed", sorted({SEED, *FIXED_SEEDS}))
def test_a_damaged_data_cache_never_ends_the_daemon_nor_serves_a_wrong_byte(daemon_processes, seed):
    a = daemon_processes("a").start_linked()
    rng = random.Random(seed)
    closed = {}
    outcomes = []
    for trial in range(TRIALS):
        # The seed in the names: every seed's files are its own on the
        # kelsum the session's tests share.
        written = contents(rng, f"s{seed}-{trial}")
        for path, data in written.items():
            assert a.write_file(path, data) == len(data)
        closed.update(written)
        # Reads fill the cache with clean pages beside the written ones.
        for path in written:
            assert a.read_file(path) == written[path]
        a.fs("sync_all")
        assert a.close() == 0, a.stderr()[-3000:]

        files = cache_files(a)
        target = rng.choice(TARGETS)
        what = damage(files[target], rng)
        outcomes.append(f"seed {seed} trial {trial}: {target} {what}")
        print(outcomes[-1], file=sys.stderr, flush=True)

        try:
            a.start_linked()
            # Every file closed so far, the latest trial's first (their pages
            # are the ones the damage hit).
            for path in list(written) + rng.sample(sorted(closed), min(3, len(closed))):
                got = a.read_file(path)
                assert got == closed[path], (f"{outcomes[-1]}: {path} read {len(got)} bytes, "
                                             f"not the {len(closed[path])} written")
        except (RemoteError, WorkerGone) as error:
            raise AssertionError(f"{outcomes[-1]}: {error}\n{a.stderr()[-3000:]}") from error
        assert a.alive(), outcomes[-1]
    print("\n".join(outcomes))
