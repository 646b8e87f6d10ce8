"""What one daemon writes and closes under a lock, the next holder of the
lock reads, as users meet it with daemons in processes of their own on the
hub-backed kelsum: two daemons take turns on one file, each turn a whole
open, change and close under the lock, no two turns at once. A daemon that
held the file's block before the other one rewrote it must not read its
own old copy once the lock is its again (nor write that copy back with its
own change): every line and every increment is kept.

Each trial is one file of its own and TURNS turns of each daemon; a turn
waits for the other daemon to give its lock back at its next renewal, about
half a second. The file runs TRIALS trials of each kind (3 unless
ORVIK_LOCKED_HANDOVER_TRIALS says). A daemon whose cache fails to drop the
file's pages when its lock is granted must not go on under the lock: the
lock is the other daemon's to take."""

import os

import pytest

from daemons import RemoteError, shared_file

TRIALS = int(os.environ.get("ORVIK_LOCKED_HANDOVER_TRIALS", "3"))
TURNS = 3
# Each line is longer than the part of it that tells whose turn it was, so
# that bytes of another turn's line never pass for it.
LINE = 32
# The byte-range locks cover more than the file ever holds.
SPAN = 1 << 20


@pytest.fixture
def pair(daemon_processes):
    return daemon_processes("a").start_linked(), daemon_processes("b").start_linked()


def new_file(a, b, prefix, data=b""):
    path = shared_file(a, b, prefix, data, ".txt")
    return path


def line(name, trial, turn):
    head = f"{name} {trial:03d} {turn:03d} ".encode()
    return head + b"." * (LINE - len(head) - 1) + b"\n"


def missing(expected, got):
    """The lines of `expected` that `got` does not hold at their place."""
    return [expected[at:at + LINE] for at in range(0, len(expected), LINE) if got[at:at + LINE] !=
            expected[at:at + LINE]]


@pytest.mark.parametrize("append", ["append_exclusive", "append_range_locked"])
def test_appends_in_turns_keep_every_line(pair, append):
    a, b = pair
    # The lock of an open never waits for byte-range locks: the range is
    # read under one too.
    span = [] if append == "append_exclusive" else [SPAN]
    failed = []
    for trial in range(TRIALS):
        path = new_file(a, b, "turns")
        expected = b""
        for turn in range(TURNS):
            for name, daemon in (("a", a), ("b", b)):
                data = line(name, trial, turn)
                expected += data
                daemon.worker(append, path, data, *span)
        for daemon in (a, b):
            got = daemon.worker("read_locked", path, *span)
            if got != expected:
                failed.append(f"trial {trial}, {daemon.name} reads {len(got)} of {len(expected)} bytes; "
                              f"lines lost: {missing(expected, got)}")
    assert not failed, f"{len(failed)} readings of {2 * TRIALS} lost lines: {failed}"


def test_a_counter_increased_in_turns_counts_every_increment(pair):
    a, b = pair
    failed = []
    for trial in range(TRIALS):
        path = new_file(a, b, "counter", b"0")
        read = []
        for turn in range(TURNS):
            for daemon in (a, b):
                read.append(daemon.worker("increment_exclusive", path))
        final = [daemon.worker("read_locked", path) for daemon in (a, b)]
        if read != list(range(2 * TURNS)) or final != [str(2 * TURNS).encode()] * 2:
            failed.append(f"trial {trial}: the turns read {read}, the daemons then {final}")
    assert not failed, f"{len(failed)} trials of {TRIALS} lost increments: {failed}"


def test_an_open_whose_cache_cannot_drop_the_files_pages_fails_and_keeps_no_lock(daemon_processes):
    """Daemon a's exclusive open is granted, but its data cache fails to drop
    the file's pages: a holder that kept them would read them under the lock
    and write them back. The open fails with the cache's error and keeps
    nothing of the lock: b takes the file and appends, and a, locking again
    once its cache is well, reads b's line."""
    point = "Cache.InvalidationRequest.Invalidate"
    a = daemon_processes("a", debug=True).start_linked()
    b = daemon_processes("b").start_linked()
    first = line("a", 0, 0)
    path = new_file(a, b, "uncached", first)
    # Every removal of pages fails while a opens, as a failing cache store
    # fails them: armed for one pass only, a removal of a's own that was
    # still queued (its write's, coming back from the hub) could take the
    # failure before the lock's; the queued removals are done once it is
    # well again.
    a.arm(point, "RaiseIoException", times=0)
    try:
        with pytest.raises(RemoteError) as failed:
            a.worker("append_exclusive", path, line("a", 0, 1))
    finally:
        a.disarm(point)
    assert (failed.value.kind, failed.value.message) == ("OSError", "I/O error."), failed.value.trace
    assert a.fired(point)
    b.worker("append_exclusive", path, line("b", 0, 1))
    assert a.worker("read_locked", path) == first + line("b", 0, 1)
