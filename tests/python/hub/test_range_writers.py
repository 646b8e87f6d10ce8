"""Two daemons write disjoint byte ranges of one file side by side, as users
meet it with daemons in processes of their own on the hub-backed kelsum:
each locks its own range (one a "write" lock, the other an "exclusive"
one; ranges that do not overlap never keep each other out), writes it and
unlocks, round after round, both at once. Once both have synchronised,
each daemon reads every range as its last writer wrote it: the two ranges
in one block of the file, and the two 64 MiB apart (the file sparse
between them).

Ranges in one block meet in each daemon's copy of the block: where the
two layouts are merged, the block keeps the other daemon's copy and the
daemon's own bytes of its ranges go on top; where the other daemon's
change of the block arrives while the daemon's own write of it still waits
in its data cache, the daemon's bytes go on top of the block that arrived.

Each case runs ROUNDS rounds on each daemon (20 unless
ORVIK_RANGE_WRITER_ROUNDS says)."""

import concurrent.futures
import os

import pytest

from daemons import shared_file, wait_until

ROUNDS = int(os.environ.get("ORVIK_RANGE_WRITER_ROUNDS", "20"))
LENGTH = 100
# Longer than any test: a write stays in the data cache until a sync.
NO_UPLOAD = 3600 * 1000
# Both daemons have synchronised: what is left is the other daemon's next
# pull, a second or two.
CONVERGE_DEADLINE = 20


@pytest.mark.parametrize("b_offset", [LENGTH, 64 << 20], ids=["one block", "64 MiB apart"])
def test_writers_of_disjoint_ranges_keep_each_others_bytes(daemon_processes, b_offset):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "ranges", b"", ".bin")

    writers = ((a, 0, "write", "a"), (b, b_offset, "exclusive", "b"))
    with concurrent.futures.ThreadPoolExecutor(len(writers)) as pool:
        rounds = [
            pool.submit(daemon.worker, "range_rounds", path, offset, LENGTH, ROUNDS, lock, tag)
            for daemon, offset, lock, tag in writers
        ]
        last = [done.result() for done in rounds]
    for daemon, _, _, _ in writers:
        daemon.fs("sync_all")

    expected = {offset: data for (_, offset, _, _), data in zip(writers, last)}

    for daemon, _, _, _ in writers:
        seen = {}

        def settled(daemon=daemon, seen=seen):
            got = {offset: daemon.worker("read_range", path, offset, LENGTH) for offset in expected}
            seen["last"] = got
            return got == expected

        try:
            wait_until(settled, f"{daemon.name} reads both ranges' last writes", deadline=CONVERGE_DEADLINE,
                       pause=0.2)
        except AssertionError as error:
            raise AssertionError(f"{error}: {daemon.name} reads {seen.get('last')}, the writers wrote {expected}")
        assert daemon.fs("get_entry", path)["size"] == b_offset + LENGTH, daemon.name


def test_a_write_still_in_the_data_cache_keeps_the_bytes_of_its_block_that_arrive(daemon_processes):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b")
    b.settings["DataCache.UploadDelay"] = str(NO_UPLOAD)
    b.start_linked()
    path = shared_file(a, b, "cached-range", b"", ".bin")
    # A mark far from the ranges, in a block of its own, tells when a's
    # change has reached b.
    mark = 64 << 20
    a.worker("range_rounds", path, mark, LENGTH, 1, "exclusive", "m")
    a.fs("sync_all")
    wait_until(lambda: b.fs("get_entry", path)["size"] == mark + LENGTH, "the file's size reaches b")

    # b's handle stays open, as between two rounds of a writer: its close
    # would send the write to the hub.
    from_b = b"b" * LENGTH
    handle = b.fs("open", path, "r+")
    assert b.fs("lock_byte_range", handle, LENGTH, LENGTH, "write")
    assert b.fs("write", handle, from_b, LENGTH) == LENGTH
    b.fs("unlock_byte_range", handle, LENGTH, LENGTH)
    from_a = a.worker("range_rounds", path, 0, LENGTH, 1, "exclusive", "a")
    marked = a.worker("range_rounds", path, mark, LENGTH, 1, "exclusive", "n")
    # b takes a's root while its own write of the block waits in its cache.
    wait_until(lambda: b.worker("read_range", path, mark, LENGTH) == marked, "a's change reaches b",
               deadline=CONVERGE_DEADLINE, pause=0.1)
    b.fs("close", handle)
    b.fs("sync_all")

    expected = {0: from_a, LENGTH: from_b, mark: marked}
    for daemon in (a, b):
        seen = {}

        def settled(daemon=daemon, seen=seen):
            got = {offset: daemon.worker("read_range", path, offset, LENGTH) for offset in expected}
            seen["last"] = got
            return got == expected

        try:
            wait_until(settled, f"{daemon.name} reads both ranges", deadline=CONVERGE_DEADLINE, pause=0.2)
        except AssertionError as error:
            raise AssertionError(f"{error}: {daemon.name} reads {seen.get('last')}, the writers wrote {expected}")
