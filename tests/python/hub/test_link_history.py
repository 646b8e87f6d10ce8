"""What a daemon's link of the hub-backed kelsum reads follows what the kelsum
holds now, not every change it saw: daemon A makes and deletes names, then
daemon B links with a store of its own made new. B's first synchronisation
pulls the changes made after what it fetched at the link, not the names made
and deleted before (a link after 28,000 of them took 7 s, one after a million
would have taken hours), and B still sees what A wrote, before its link and
right after it. Each daemon runs in a process of its own."""

import uuid

from daemons import wait_until

# Names made and deleted before B links: each leaves three records at the hub.
HISTORY = 600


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

    # Changes after the link reach B as ever.
    a.write_file(base + "/after", b"after")
    wait_until(lambda: b.names(base) == ["after", "kept"], "B sees the file written after its link")
    assert b.read_file(base + "/after") == b"after"
