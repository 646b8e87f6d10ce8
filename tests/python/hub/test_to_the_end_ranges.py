"""A byte-range lock of length 0 as programs take it with `fcntl.lockf`, the
usual whole-file idiom, with daemons in processes of their own on the
hub-backed kelsum: `lock_byte_range(h, offset, 0, ...)` holds the bytes from
`offset` to the end of the file, however far the file grows, at every
offset (0 included), and keeps every other daemon's lock of them out; the
bytes before `offset` stay free; `unlock_byte_range(h, offset, 0)` lets that
same range go."""

import pytest

from daemons import shared_file, wait_until

DATA = b"r" * 200
# Far past the file's end when A locks, and past it still once A's write
# grew the file.
GROWN_TO = 3 * 1024 * 1024


@pytest.mark.parametrize("offset", [0, 5, 150])
def test_a_lock_of_length_zero_holds_every_byte_from_its_offset_on(daemon_processes, offset):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "to-the-end", DATA)
    mine = a.fs("open", path, "r+")
    theirs = b.fs("open", path, "r+")
    assert a.fs("lock_byte_range", mine, offset, 0, "exclusive", False) is True

    # Past the offset, inside the file, at its end and far past it.
    for start, length in ((offset, 1), (100 + offset, 10), (len(DATA), 1), (1 << 40, 4096)):
        assert b.fs("lock_byte_range", theirs, start, length, "shared", False) is False, (start, length)
    # What the file grows to is held too.
    a.fs("write", mine, b"g" * 10, GROWN_TO)
    a.fs("sync_all")
    assert b.fs("lock_byte_range", theirs, GROWN_TO + 5, 1, "exclusive", False) is False
    assert b.fs("lock_byte_range", theirs, 0, 0, "shared", False) is False
    if offset > 0:
        # Before the offset the bytes are B's to lock.
        assert b.fs("lock_byte_range", theirs, 0, offset, "exclusive", False) is True
        b.fs("unlock_byte_range", theirs, 0, offset)

    # The unlock of the same range lets it go: A's daemon gives it back once
    # it hears that B wants it.
    a.fs("unlock_byte_range", mine, offset, 0)
    wait_until(lambda: b.fs("lock_byte_range", theirs, 100 + offset, 10, "exclusive", False),
               f"b takes bytes of {path} that a let go")
    assert a.fs("lock_byte_range", mine, offset, 0, "shared", False) is False
    b.fs("close", theirs)
    a.fs("close", mine)
