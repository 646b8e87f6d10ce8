"""A handle that locks a byte range it holds already, as a program does
that retries a lock or whose helper locks what it touches, with daemons in
processes of their own on the hub-backed kelsum: as `fcntl.lockf` does for
a process's own lock, the call answers at once, blocking or not, and the
range takes the level asked, up or down, within what the hub grants. Another
daemon then meets the new level: refused beside a raise to "exclusive",
granted beside a read once the daemon has lowered its own lock at the hub.

The blocking calls' time-out is short ("FileSystem.IoTimeout", 90 % of
it for a blocking lock), so that a call that waits for itself fails with
"Retry operation." in seconds rather than minutes."""

from daemons import shared_file, wait_until

IO_TIMEOUT = 10
# Far below the blocking call's 9 s: a call that waits for itself at all
# fails here.
AT_ONCE = 5
DATA = b"r" * 100


def test_a_lock_of_a_range_the_handle_holds_answers_at_once_with_the_level_asked(daemon_processes):
    a = daemon_processes("a")
    a.settings["FileSystem.IoTimeout"] = str(IO_TIMEOUT)
    a.start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "relocked", DATA)
    mine = a.fs("open", path, "r+")
    theirs = b.fs("open", path, "r+")

    assert a.fs("lock_byte_range", mine, 0, 100, "shared", True) is True
    for blocking in (True, False):
        assert a.call("fs", "lock_byte_range", mine, 0, 100, "shared", blocking, deadline=AT_ONCE) is True, blocking
    # Another daemon still shares the read.
    assert b.fs("lock_byte_range", theirs, 0, 10, "shared", False) is True
    b.fs("unlock_byte_range", theirs, 0, 10)

    # Raised: a keeps b out of the bytes.
    assert a.call("fs", "lock_byte_range", mine, 0, 100, "exclusive", True, deadline=AT_ONCE) is True
    assert a.call("fs", "lock_byte_range", mine, 0, 100, "exclusive", False, deadline=AT_ONCE) is True
    assert b.fs("lock_byte_range", theirs, 50, 10, "shared", False) is False

    # Lowered: once a's daemon has heard that b wants the bytes and lowered
    # its lock at the hub, b shares them; a write of b's stays refused.
    assert a.call("fs", "lock_byte_range", mine, 0, 100, "shared", True, deadline=AT_ONCE) is True
    wait_until(lambda: b.fs("lock_byte_range", theirs, 50, 10, "shared", False), "b shares the lowered bytes",
               pause=0.2)
    assert b.fs("lock_byte_range", theirs, 0, 10, "exclusive", False) is False

    # One unlock lets go of the range, whatever it was locked as before.
    a.fs("unlock_byte_range", mine, 0, 100)
    b.fs("unlock_byte_range", theirs, 50, 10)
    wait_until(lambda: b.fs("lock_byte_range", theirs, 0, 100, "exclusive", False), "b takes the bytes a let go of",
               pause=0.2)
    b.fs("close", theirs)
    a.fs("close", mine)
