"""What a daemon reads of the hub-backed kelsum follows what the kelsum holds
now, not every change it saw: daemon A makes and deletes names, and daemon B,
with a store of its own made new, links before or after. B's first
synchronisation pulls the changes made after what it fetched at the link, not
the names made and deleted before (a link after 28,000 of them took 7 s, one
after a million would have taken hours); the names made and deleted while it
is linked cost it no request to the hub each (it asked the hub for every node
deleted, to drop what it held of it, and kept the empty ranges); and B still
sees what A wrote. Each daemon runs in a process of its own."""

import uuid

from daemons import RemoteError, wait_until

# Names made and deleted: each leaves three records at the hub.
HISTORY = 600


def reads(process, path, data):
    try:
        return process.read_file(path) == data
    except RemoteError:
        return False


def test_a_link_pulls_no_names_made_and_deleted_before_it(daemon_processes):
    a = daemon_processes("a").start_linked()
    base = "/link-history-" + uuid.uuid4().hex[:8]
    a.fs("create_dir", base)
    a.make_and_delete_files(base, HISTORY)
    a.write_file(base + "/kept", b"kept")
    a.fs("sync_all")

    b = daemon_processes("b", debug=True).start_linked()
    pulled = b.rest("GET", "metastore/stats")["totalPulledKeys"]
    assert pulled < HISTORY, f"the link pulled {pulled} records"
    assert b.names(base) == ["kept"]
    assert b.read_file(base + "/kept") == b"kept"

    # Changes after the link reach B as ever: the name first, the bytes once
    # the file's size has come too.
    a.write_file(base + "/after", b"after")
    wait_until(lambda: b.names(base) == ["after", "kept"], "B sees the file written after its link")
    wait_until(lambda: reads(b, base + "/after", b"after"), "B reads the file written after its link")


def test_names_made_and_deleted_while_linked_cost_no_request_each(daemon_processes):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b", debug=True).start_linked()
    base = "/linked-history-" + uuid.uuid4().hex[:8]
    a.fs("create_dir", base)
    a.fs("sync_all")
    wait_until(lambda: b.names(base) == [], "B lists the new directory")
    before = b.rest("GET", "metastore/stats")

    a.make_and_delete_files(base, HISTORY)
    a.write_file(base + "/kept", b"kept")
    a.fs("sync_all")
    wait_until(lambda: b.names(base) == ["kept"], "B sees the file written after the names")
    wait_until(lambda: reads(b, base + "/kept", b"kept"), "B reads the file written after the names")
    after = b.rest("GET", "metastore/stats")
    fetches = after["totalCacheFetches"] - before["totalCacheFetches"]
    ranges = after["totalRangesCount"] - before["totalRangesCount"]
    assert fetches < HISTORY / 10, f"{fetches} fetches from the hub"
    assert ranges < HISTORY / 10, f"{ranges} more ranges held"
