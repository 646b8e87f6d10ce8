"""Two daemons change one existing file at the same moment without any lock,
as users meet it with daemons in processes of their own on the hub-backed
kelsum: each opens the file, writes (or cuts it) and closes, both at once.
Once both changes have met, both daemons read the same file, and that file
is one daemon's version whole where the two changes touch the same bytes
(both rewrite the file, both overwrite it in place, one cuts what the other
wrote), or holds both changes where they lie apart.

Each case runs TRIALS trials (8 unless ORVIK_UNLOCKED_WRITER_TRIALS says),
each on a file of its own, and fails with the count of trials that ended
otherwise and what each of them read."""

import concurrent.futures
import os
import random

import pytest

from daemons import shared_file, wait_until

TRIALS = int(os.environ.get("ORVIK_UNLOCKED_WRITER_TRIALS", "8"))
BLOCK = 256 << 10
# The file both daemons find: five blocks and a part of a sixth.
BASE_SIZE = 5 * BLOCK + 1000
# The write-back goes up about 2 s after a close, and the other daemon
# takes the change in about a second later.
CONVERGE_DEADLINE = 30


def write(mode, offset, size):
    return ("write", mode, offset, size)


def cut(size):
    return ("cut", size)


# Each case: what daemon a does, what daemon b does, and whether the file
# ends as one of the two versions ("one") or with both changes ("both").
CASES = {
    # Both open "w", which empties the file, and write it anew: a eight
    # blocks, b three and a part of a fourth.
    "both rewrite": (write("w", 0, 8 * BLOCK), write("w", 0, 3 * BLOCK + 777), "one"),
    # Both overwrite every byte in place: the size stays.
    "both overwrite in place": (write("r+", 0, BASE_SIZE), write("r+", 0, BASE_SIZE), "one"),
    # b overwrites in place a part of what a overwrites.
    "one overwrite inside the other": (write("r+", 0, BASE_SIZE), write("r+", BLOCK + 10, BLOCK + 777), "one"),
    # a cuts the file short of the bytes b writes.
    "a cut over a write": (cut(BLOCK + 100), write("r+", 3 * BLOCK + 5, 1000), "one"),
    # Bytes apart, in blocks of their own and in one block.
    "apart in two blocks": (write("r+", 100, 100), write("r+", 4 * BLOCK + 7, 100), "both"),
    "apart in one block": (write("r+", 100, 100), write("r+", 300, 100), "both"),
}


def data_for(name, trial, size):
    return random.Random(f"{name}-{trial}").randbytes(size)


def applied(content, change, data):
    """`content` after `change`, as one daemon alone would leave it."""
    if change[0] == "cut":
        return content[:change[1]]
    _, mode, offset, _ = change
    if mode == "w":
        content = b""
    content = content.ljust(offset, b"\0")
    return content[:offset] + data + content[offset + len(data):]


def call_of(change, path, data):
    if change[0] == "cut":
        return ("set_end_of_file_through_handle", path, change[1])
    _, mode, offset, _ = change
    return ("write_through_open", path, mode, data, offset)


def blocks_told(content, versions):
    """Which version each block of `content` is, for the failure's text."""
    told = []
    for start in range(0, max(len(content), 1), BLOCK):
        piece = content[start:start + BLOCK]
        names = [name for name, version in versions.items() if version[start:start + BLOCK] == piece]
        told.append("/".join(names) or "?")
    return f"{len(content)} bytes, blocks " + " ".join(told)


def settle(a, b, path):
    """The file's content once both daemons read the same, looked at again
    after both synchronised once more."""
    seen = {}

    def agree():
        seen["a"], seen["b"] = a.read_file(path), b.read_file(path)
        return seen["a"] == seen["b"]

    try:
        wait_until(agree, f"both daemons read the same {path}", deadline=CONVERGE_DEADLINE, pause=0.2)
    except AssertionError:
        return None, seen
    for daemon in (a, b):
        daemon.fs("sync_all")
    seen["a"], seen["b"] = a.read_file(path), b.read_file(path)
    return (seen["a"] if seen["a"] == seen["b"] else None), seen


@pytest.mark.parametrize("case", sorted(CASES))
def test_two_unlocked_changes_of_one_file_end_as_one_version_or_both(daemon_processes, case):
    change_a, change_b, outcome = CASES[case]
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    failures = []
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for trial in range(TRIALS):
            base = data_for(f"{case}-base", trial, BASE_SIZE)
            path = shared_file(a, b, f"unlocked-{trial}", base, ".bin")
            data_a = data_for(f"{case}-a", trial, change_a[-1] if change_a[0] == "write" else 0)
            data_b = data_for(f"{case}-b", trial, change_b[-1] if change_b[0] == "write" else 0)
            versions = {"a": applied(base, change_a, data_a), "b": applied(base, change_b, data_b),
                        "base": base}
            if outcome == "both":
                expected = [applied(versions["a"], change_b, data_b)]
            else:
                expected = [versions["a"], versions["b"]]
            calls = [pool.submit(daemon.worker, *call_of(change, path, data))
                     for daemon, change, data in ((a, change_a, data_a), (b, change_b, data_b))]
            for call in calls:
                call.result()
            content, seen = settle(a, b, path)
            if content is None:
                failures.append(f"trial {trial}: the daemons read apart: a {blocks_told(seen['a'], versions)}; "
                                f"b {blocks_told(seen['b'], versions)}")
            elif content not in expected:
                failures.append(f"trial {trial}: both read {blocks_told(content, versions)}")
    assert not failures, f"{len(failures)} of {TRIALS} trials ended otherwise than {outcome}:\n" + "\n".join(failures)
