"""The kelsum-wide figures a program reads with `get_size()` and
`get_statistics()` on the hub-backed kelsum, each daemon in a process of its
own: the hub keeps the kelsum's counters of entries and file data as its
clients change the tree, and every linked daemon reports them. Five files of
100 KB count as five entries and 500 KB of data; a file grown or cut, a
rename, a file deleted, a tree deleted and a tree deleted while the deleting
daemon did not yet know all of it move the figures as they move what a
listing shows, for the daemon that made the change and for the other one."""

import os

from daemons import wait_until

KB = 1000
FILE = 100 * KB
# A change reaches the other daemon within a few synchronisation cycles; far
# longer means it never will.
SEEN_DEADLINE = 30


def listed(daemon, path="/"):
    """(entries, bytes of file data) below `path` as the daemon lists it."""
    entries = 0
    data = 0
    for entry in daemon.fs("read_dir", path):
        entries += 1
        child = path.rstrip("/") + "/" + entry["name"]
        if entry["is_dir"]:
            below = listed(daemon, child)
            entries += below[0]
            data += below[1]
        elif entry["is_file"]:
            data += entry["size"]
    return entries, data


def figures(daemon):
    size = daemon.fs("get_size")
    return size["entries"], size["data"]


def reports(daemons, expected, what):
    """Every daemon's `get_size()` and `get_statistics()` reach `expected`
    (entries, data)."""
    for daemon in daemons:
        wait_until(lambda: figures(daemon) == expected,
                   f"{daemon.name} reports {expected} (entries, data) {what}; it reports {figures(daemon)}",
                   deadline=SEEN_DEADLINE)
        statistics = daemon.fs("get_statistics")["size"]
        assert (statistics["entries"], statistics["data"]) == expected, statistics


def test_the_counts_follow_what_the_daemons_change(daemon_processes):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    both = [a, b]
    before = listed(a)
    a.fs("sync_all")
    reports(both, before, "before anything is written")

    a.fs("create_dir", "/counted")
    for number in range(5):
        a.write_file(f"/counted/f{number}", os.urandom(FILE))
    a.fs("sync_all")
    assert listed(a) == (before[0] + 6, before[1] + 5 * FILE)
    reports(both, (before[0] + 6, before[1] + 5 * FILE), "after five files of 100 KB")
    size = a.fs("get_size")
    assert size["external_files_count"] == 0 and size["external_files_size"] == 0, size

    # A file grown and one cut.
    a.fs("set_end_of_file", "/counted/f0", 3 * FILE)
    handle = a.fs("open", "/counted/f1", "r+")
    a.fs("set_end_of_file_by_handle", handle, 20 * KB)
    a.fs("close", handle)
    a.fs("sync_all")
    now = (before[0] + 6, before[1] + 5 * FILE + 2 * FILE - 80 * KB)
    assert listed(a) == now
    reports(both, now, "after a file grew and one was cut")

    # Renames and moves keep the figures.
    b.fs("create_dir", "/elsewhere")
    wait_until(lambda: b.fs("file_exists", "/counted/f4"), "b lists /counted/f4", deadline=SEEN_DEADLINE)
    b.fs("move", "/counted/f4", "/elsewhere/f4")
    b.fs("move", "/counted", "/renamed")
    b.fs("sync_all")
    now = (now[0] + 1, now[1])
    reports(both, now, "after a move and a rename")

    # Deletions lower them, seen by the other daemon too.
    b.fs("delete", "/elsewhere/f4")
    b.fs("delete", "/renamed/f2")
    b.fs("sync_all")
    now = (now[0] - 2, now[1] - 2 * FILE)
    reports(both, now, "after two files were deleted")

    a.fs("create_dir", "/renamed/inner")
    a.write_file("/renamed/inner/g", os.urandom(FILE))
    a.fs("sync_all")
    now = (now[0] + 2, now[1] + FILE)
    reports(both, now, "after a file in a directory below")
    wait_until(lambda: b.fs("file_exists", "/renamed/inner/g"), "b lists /renamed/inner/g", deadline=SEEN_DEADLINE)
    b.fs("delete_dir", "/renamed", True)
    b.fs("sync_all")
    assert listed(b) == (before[0] + 1, before[1])
    reports(both, (before[0] + 1, before[1]), "after the tree was deleted")
    b.fs("delete_dir", "/elsewhere")
    b.fs("sync_all")
    reports(both, before, "after the last directory was deleted")


def test_a_tree_deleted_by_a_daemon_that_did_not_know_all_of_it_leaves_the_counts(daemon_processes):
    """B deletes a tree while its synchronisation is held, knowing only the
    files it listed before: the files A made meanwhile, and what lies in a
    directory below, go by the directory's deletion alone, and leave the
    counts as they leave the listings."""
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b", debug=True).start_linked()
    both = [a, b]
    before = listed(a)
    a.fs("create_dir", "/blind")
    a.write_file("/blind/known", os.urandom(FILE))
    a.fs("sync_all")
    wait_until(lambda: b.names("/blind") == ["known"], "b lists /blind", deadline=SEEN_DEADLINE)
    reports(both, (before[0] + 2, before[1] + FILE), "after the first file")

    # B's next push holds, and with it B's synchronisation: it learns
    # nothing of what A makes now. A write of a file B made before starts
    # it: a make would wait for the push itself.
    b.write_file("/held", b"")
    b.fs("sync_all")
    point = "MetaStoreProxy.Apply.EpochSaved"
    b.set_condition("DebugPoint.Hold")
    b.arm(point, "Hold")
    try:
        b.fs("close", b.fs("open", "/held", "w"))
        wait_until(lambda: b.fired(point), f"b's push reaches {point}", deadline=SEEN_DEADLINE)
        a.write_file("/blind/unknown", os.urandom(FILE))
        a.fs("create_dir", "/blind/below")
        a.write_file("/blind/below/deep", os.urandom(FILE))
        a.fs("sync_all")
        reports([a], (before[0] + 6, before[1] + 3 * FILE), "after A's files (and B's /held)")
        assert b.names("/blind") == ["known"]
        b.fs("delete_dir", "/blind", True)
    finally:
        b.reset_condition("DebugPoint.Hold")
    b.fs("sync_all")
    wait_until(lambda: "blind" not in a.names("/"), "the tree is gone for a", deadline=SEEN_DEADLINE)
    assert listed(a) == (before[0] + 1, before[1])
    reports(both, (before[0] + 1, before[1]), "after the tree was deleted")


def test_the_counts_are_current_as_soon_as_sync_all_returns(daemon_processes):
    """The hub moves the counters after it has applied a push: `sync_all()`
    brings them back with it, so the figures of the daemon that made the
    change, and of another that syncs after it, match its listing at once."""
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    a.fs("sync_all")
    b.fs("sync_all")
    assert figures(a) == figures(b) == listed(a)
    changes = [
        ("a file of 100 KB", lambda: a.write_file("/at-once", os.urandom(FILE))),
        ("the file grown", lambda: a.fs("set_end_of_file", "/at-once", 3 * FILE)),
        ("a directory", lambda: a.fs("create_dir", "/at-once-dir")),
        ("the file deleted", lambda: a.fs("delete", "/at-once")),
        ("the directory deleted", lambda: a.fs("delete_dir", "/at-once-dir")),
    ]
    for what, change in changes:
        change()
        a.fs("sync_all")
        expected = listed(a)
        assert figures(a) == expected, f"a after {what}"
        b.fs("sync_all")
        assert figures(b) == expected, f"b after {what}"
