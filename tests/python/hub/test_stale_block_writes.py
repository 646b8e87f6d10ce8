"""Reads and writes of a block whose newer version has come in while the
daemon's data cache still holds the older one, as users meet it with
daemons in processes of their own on the hub-backed kelsum: the log store's
notice, which has the data cache check the file's pages, is held back. A
read returns the newer bytes, and a write of another range of the block
starts from them, so the other daemon's bytes of the block stay (they were
gone on every daemon: the write's push met no conflict, its layout being
current)."""

from daemons import shared_file, wait_until

HOLD = "DebugPoint.AwaitHold"
# Where the log store hears of another daemon's change of a file and has the
# data cache check the file's pages.
NOTICE = "LogStore.RemoteUpdates"
SLOT = 100


def test_a_range_written_while_the_cache_holds_an_older_block_keeps_the_other_daemons_bytes(daemon_processes):
    a = daemon_processes("a").start_linked()
    c = daemon_processes("c", debug=True).start_linked()
    path = shared_file(a, c, "stale-block", bytes(4 * SLOT), ".bin")
    # c holds the block in its data cache and its own range locked.
    assert c.worker("read_range", path, 0, 4 * SLOT) == bytes(4 * SLOT)
    handle = c.fs("open", path, "r+")
    assert c.fs("lock_byte_range", handle, 2 * SLOT, SLOT, "exclusive", True) is True
    # The notice of a's coming change waits in c's log store.
    c.set_condition(HOLD)
    c.arm(NOTICE, "AwaitHold", 0)
    mine = a.fs("open", path, "r+")
    assert a.fs("lock_byte_range", mine, 0, SLOT, "exclusive", True) is True
    a.fs("write", mine, b"A" * SLOT, 0)
    a.fs("unlock_byte_range", mine, 0, SLOT)
    a.fs("close", mine)
    wait_until(lambda: c.times_fired(NOTICE) > 0, "c hears of a's change")
    # Its metadata store holds a's change: a read, and a write of part of
    # the block, start from the block a wrote.
    assert c.worker("read_range", path, 0, SLOT) == b"A" * SLOT
    c.fs("write", handle, b"C" * SLOT, 2 * SLOT)
    c.fs("unlock_byte_range", handle, 2 * SLOT, SLOT)
    c.reset_condition(HOLD)
    c.disarm(NOTICE)
    c.fs("close", handle)
    c.fs("sync_all")
    a.fs("sync_all")
    expected = b"A" * SLOT + bytes(SLOT) + b"C" * SLOT + bytes(SLOT)
    for daemon in (a, c):
        seen = {}

        def both(daemon=daemon, seen=seen):
            seen["last"] = daemon.content(path)
            return seen["last"] == expected

        try:
            wait_until(both, f"{daemon.name} reads both daemons' bytes", deadline=20)
        except AssertionError:
            last = seen["last"]
            raise AssertionError(f"{daemon.name} reads slots " + repr([last[i:i + SLOT][:4] for i in range(0, len(last), SLOT)]))
