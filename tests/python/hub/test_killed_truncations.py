"""Truncations cut off by SIGKILL. A daemon in a process of its own sets the
end of files, by path and by handle, and is killed at each step of a
truncation that commits something, then in a loop at random moments of a
stream of truncations. Started again on the same directories, every file
holds exactly its bytes from before the truncation or exactly its bytes
after it, never its old size with a zeroed tail; a file that holds the new
bytes reads zeros, not its old bytes, once it is extended again; a second
client sees what the first holds once the first has pushed it.

ORVIK_TRUNCATION_KILL_TRIALS sets the number of random kills (6 by default,
50 for a thorough local run), ORVIK_TRUNCATION_KILL_SEED the seed of the
first."""

import os
import random
import sys
import time

import pytest

from daemons import WorkerGone

BLOCK = 256 * 1024
TRIALS = int(os.environ.get("ORVIK_TRUNCATION_KILL_TRIALS", "6"))
SEED = int(os.environ.get("ORVIK_TRUNCATION_KILL_SEED", "8509"))

# Every step of a truncation through the data cache that commits something,
# in the order they pass: the record of the truncation, the log store's cut,
# the removal of the cached pages past the new end, the two commits of the
# write of the new last block (or of the metadata block carrying the new
# size), the two commits of the new size in the file's metadata.
TRUNCATE_STEPS = [
    "Cache.Truncate.Recorded",
    "Cache.Truncate.Forwarded",
    "Cache.Truncate.PagesRemoved",
    "Cache.UpdateRequest.mappedButNotUpdated",
    "Cache.UpdateRequest.updatedInStoreButNotInLMDB",
    "Cache.Truncate.BlockWritten",
    "CrashOnGlobalAndLocalMetaUpdate",
    "Cache.Truncate.SizeCommitted",
]


def content(rng, size):
    return rng.randbytes(size)


def truncation(rng, kind, size):
    """A new size below `size`: inside a block, on a block boundary, or 0.
    A file of one block or less has no boundary below its end but its start.
    A size that is not below `size` would be no truncation at all, and its
    bytes, the same before and after, would read as the old ones."""
    if kind == "boundary":
        cut = BLOCK * rng.randrange(1, max(2, size // BLOCK))
        cut = cut if cut < size else 0
    elif kind == "empty":
        cut = 0
    else:
        cut = rng.randrange(1, size - 1)
    assert cut < size, (kind, size, cut)
    return cut


def request(path, size, by_handle):
    if by_handle:
        return ("worker", "set_end_of_file_through_handle", path, size)
    return ("fs", "set_end_of_file", path, size)


def outcome(seen, old, new):
    if seen == old:
        return "old"
    if seen == new:
        return "new"
    if seen is None:
        return "gone"
    tail = seen[len(new):] if seen[:len(new)] == new else b""
    zeros = len(tail) - len(tail.lstrip(b"\0"))
    return f"torn: {len(seen)} bytes read, {zeros} zeros after the new end ({len(old)} -> {len(new)})"


def check_extension(daemon, path, new, old_size):
    """A file that holds its new bytes grows back to its old size with zeros,
    not with bytes it held before the truncation."""
    daemon.fs("set_end_of_file", path, old_size)
    grown = daemon.read_file(path)
    assert grown == new + bytes(old_size - len(new)), (
        f"{path}: extended from {len(new)} to {old_size}, {len(grown)} bytes read, "
        f"{sum(1 for byte in grown[len(new):] if byte)} of them not zero past the old end")


def test_a_truncation_killed_at_each_step_leaves_the_file_old_or_new(daemon_processes):
    rng = random.Random(SEED)
    a = daemon_processes("a", debug=True).start_linked()
    a.fs("create_dir", "/cut")
    # Every combination once over the steps: by path or by handle, the new
    # end inside a block or on a boundary, the old bytes uploaded or still
    # only in the cache's dirty pages.
    cases = {}
    for index, point in enumerate(TRUNCATE_STEPS):
        by_handle = index % 2 == 1
        kind = ("inside", "boundary")[(index // 2) % 2]
        uploaded = (index // 4) % 2 == 0
        path = f"/cut/step-{index}.bin"
        old = content(rng, rng.randrange(3 * BLOCK, 9 * BLOCK))
        cases[point] = (path, by_handle, uploaded, old, old[:truncation(rng, kind, len(old))])
    # Every file made and at the hub; those whose old bytes stay only in the
    # cache's dirty pages written after the sync.
    for point, (path, _, uploaded, old, _) in cases.items():
        a.write_file(path, old if uploaded else b"")
    a.fs("sync_all")
    for point, (path, _, uploaded, old, _) in cases.items():
        if not uploaded:
            a.worker("write_through_open", path, "w", old, 0)

    outcomes = {}
    unreached = []
    for point, (path, by_handle, _, old, new) in cases.items():
        a.arm(point, "Crash")
        target, method, *args = request(path, len(new), by_handle)
        a.send(target, method, *args)
        try:
            a.receive()
            unreached.append(point)
            a.disarm(point)
        except WorkerGone:
            a.kill()
            a.start_linked()
        seen = a.content(path)
        outcomes[point] = outcome(seen, old, new)
        if outcomes[point] == "old":
            # The truncation had not happened: it can be made now.
            getattr(a, target)(method, *args)
            assert a.content(path) == new, point
        if outcomes[point] in ("old", "new"):
            check_extension(a, path, new, len(old))
    assert not [point for point, seen in outcomes.items() if seen not in ("old", "new")] and not unreached, (
        "\n".join([f"{point}: {seen}" for point, seen in outcomes.items()] +
                  [f"not reached: {point}" for point in unreached]))

    a.fs("sync_all")
    b = daemon_processes("b").start_linked()
    for point, (path, _, _, old, new) in cases.items():
        assert b.content(path) == new + bytes(len(old) - len(new)), point


def answers_until(daemon, count, deadline):
    """The answers of calls sent before, as they arrive, until `count` have
    come or the monotonic `deadline` passes."""
    answered = []
    while len(answered) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            answered.append(daemon.receive(deadline=left))
        except TimeoutError:
            break
    return answered


def test_truncations_killed_at_random_leave_each_file_old_or_new(daemon_processes):
    rng = random.Random(SEED + 1)
    a = daemon_processes("a").start_linked()
    a.fs("create_dir", "/random-cut")
    # How long one truncation takes here, so that the kills fall inside the
    # stream of them.
    started = time.monotonic()
    for number in range(4):
        path = f"/random-cut/warm-{number}.bin"
        a.write_file(path, content(rng, 3 * BLOCK + 5))
        a.fs("set_end_of_file", path, BLOCK + number)
    per_truncation = (time.monotonic() - started) / 8
    final = {}
    tally = {"old": 0, "new": 0}
    for trial in range(TRIALS):
        files = {}
        for number in range(6):
            path = f"/random-cut/t{trial}-{number}.bin"
            old = content(rng, rng.randrange(BLOCK // 2, 6 * BLOCK))
            kind = rng.choice(["inside", "inside", "boundary", "empty"])
            files[path] = (old, old[:truncation(rng, kind, len(old))], rng.random() < 0.5)
            a.write_file(path, b"")
        # Their names at the hub (a make not there yet goes with a kill, as a
        # local disk loses a new name no fsync covered); their old bytes
        # uploaded, or still only in the cache's dirty pages.
        a.fs("sync_all")
        for path, (old, _, _) in files.items():
            a.worker("write_through_open", path, "w", old, 0)
        if rng.random() < 0.5:
            a.fs("sync_all")
        for path, (_, new, by_handle) in files.items():
            a.send(*request(path, len(new), by_handle))
        delay = rng.uniform(0, per_truncation * len(files))
        answered = answers_until(a, len(files), time.monotonic() + delay)
        a.kill()
        a.start_linked()
        report = []
        for index, (path, (old, new, _)) in enumerate(files.items()):
            state = outcome(a.content(path), old, new)
            report.append(f"{path}: {state}")
            if index < len(answered):
                expected = ("new",)
            elif index == len(answered):
                expected = ("old", "new")
                if state in tally:
                    tally[state] += 1
            else:
                expected = ("old",)
            assert state in expected, (f"trial {trial}, {len(answered)} of {len(files)} answered within "
                                       f"{delay:.3f} s:\n" + "\n".join(report))
            final[path] = old
            if state == "new":
                check_extension(a, path, new, len(old))
                final[path] = new + bytes(len(old) - len(new))
    print(f"truncations in flight at the kills: {tally}", file=sys.stderr)
    a.fs("sync_all")
    b = daemon_processes("b").start_linked()
    for path, expected in final.items():
        assert b.content(path) == expected, path
