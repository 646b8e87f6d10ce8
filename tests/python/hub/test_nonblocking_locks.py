"""A non-blocking byte-range lock against another daemon's lock, as a program
meets it with daemons in processes of their own on the hub-backed kelsum:
`lock_byte_range(..., blocking=False)` answers False without waiting at the
hub, even when the holder lets go while the request is under way (a request
that waited would then be granted). The holder still hears that the range
is wanted and gives its daemon's lock back, so that a later attempt is
granted while the holder keeps its handle open. How fast the refusal comes
is measured by the benchmark of the module (bench/PythonModule.cpp)."""


from daemons import shared_file, wait_until

REQUESTED = "InvokeLockFilesProc "


DATA = b"n" * 100


def test_a_nonblocking_lock_is_refused_without_waiting_for_the_holder_to_let_go(daemon_processes):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "refused", DATA)
    mine = a.fs("open", path, "r+")
    assert a.fs("lock_byte_range", mine, 0, 100, "exclusive", False) is True
    theirs = b.fs("open", path, "r+")

    requested = b.logs().count(REQUESTED)
    b.send("fs", "lock_byte_range", theirs, 0, 100, "exclusive", False)
    # B's request is on its way to the hub; A lets go meanwhile, and a hub
    # that made B wait would hand the range over.
    wait_until(lambda: b.logs().count(REQUESTED) > requested, f"b asks the hub for {path}", pause=0.02)
    a.fs("unlock_byte_range", mine, 0, 100)
    assert b.receive() is False

    # A's daemon heard the range is wanted and gives it up; B's next
    # attempts get it, and then refuse A's.
    wait_until(lambda: b.fs("lock_byte_range", theirs, 0, 100, "exclusive", False), f"b takes {path}")
    assert a.fs("lock_byte_range", mine, 0, 100, "shared", False) is False
    b.fs("unlock_byte_range", theirs, 0, 100)
    b.fs("close", theirs)
    a.fs("close", mine)
