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
daemon's own bytes of its ranges go on top.

Each case runs ROUNDS rounds on each daemon (20 unless
ORVIK_RANGE_WRITER_ROUNDS says)."""

import concurrent.futures
import os

import pytest

from daemons import shared_file, wait_until

ROUNDS = int(os.environ.get("ORVIK_RANGE_WRITER_ROUNDS", "20"))
LENGTH = 100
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
