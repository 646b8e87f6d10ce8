"""A daemon started again on its folders answers, from the moment its link
returns, with what the kelsum holds, not with what its last session left in
its local store. Each daemon runs in a process of its own: B lists and reads
a tree, then stops (in turn orderly and by SIGKILL); while B is down, A
deletes that tree and a second one, makes the second directory anew with
other files (one of them under an old name), rewrites a file that stays,
and pushes it all. B starts
again, and its very first calls after `link_kelsum()` returned, made in B's
own process with nothing in between, list A's tree, find the deleted files
gone, read the new bytes under the old name and of the rewritten file,
and create a file in the
directory made anew at once. ORVIK_RESTARTED_LINK_TRIALS runs more trials."""

import os
import time
import uuid

import pytest

from daemons import RemoteError, wait_until

TRIALS = int(os.environ.get("ORVIK_RESTARTED_LINK_TRIALS", "2"))
# A create takes its directory's lock at the hub: a round trip or two. One
# that waits out the hub's refusal of a lock (about 4 s) is no create "at
# once".
CREATE_SECONDS = 2.5
SEEN_DEADLINE = 30


def old(name):
    return f"old {name} ".encode() * 100


def new(name):
    return f"new {name} ".encode() * 150


def tree_of(daemon, path):
    """Every path below `path`, or None while the daemon has no such directory."""
    try:
        return daemon.tree(path)
    except RemoteError:
        return None


def outcome_text(outcome):
    if "ok" in outcome:
        told = f"ok: {outcome['ok']!r:.60}"
    else:
        told = f"{outcome['error']}: {outcome['message']}"
    return told + f" ({outcome['seconds']:.2f} s)"


def test_a_restarted_daemon_answers_with_the_kelsum_as_it_is_once_linked(daemon_processes):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    for trial in range(TRIALS):
        base = f"/restarted-{uuid.uuid4().hex[:8]}"
        gone, anew = base + "/gone", base + "/anew"
        kept = base + "/kept"
        a.fs("create_dir", base)
        a.write_file(kept, old("kept"))
        for directory in (gone, anew):
            a.fs("create_dir", directory)
            for name in ("f0", "f1"):
                a.write_file(f"{directory}/{name}", old(name))
        a.fs("create_dir", gone + "/sub")
        a.write_file(gone + "/sub/deep", old("deep"))
        a.fs("sync_all")
        before = [anew + "/", anew + "/f0", anew + "/f1", gone + "/", gone + "/f0", gone + "/f1", gone + "/sub/",
                  gone + "/sub/deep", kept]
        # B holds every record and block of both trees in its stores.
        wait_until(lambda: tree_of(b, base) == before, f"trial {trial}: b lists {base}", deadline=SEEN_DEADLINE)
        for path in before:
            if not path.endswith("/"):
                assert b.read_file(path) == old(path.rsplit("/", 1)[1]), (trial, path)
        b.fs("sync_all")
        if trial % 2 == 0:
            b.close()
        else:
            b.kill()

        a.call("fs", "delete_dir", gone, True)
        a.call("fs", "delete_dir", anew, True)
        a.fs("create_dir", anew)
        a.write_file(anew + "/f0", new("f0"))
        a.write_file(anew + "/g0", new("g0"))
        handle = a.fs("open", kept, "r+")
        a.fs("write", handle, new("kept"), 0)
        a.fs("close", handle)
        a.fs("sync_all")

        b.spawn()
        made_by_b = anew + "/from-b"
        listed, same_name, rewritten, deleted, deleted_deep, created = b.link_then([
            ["tree", base],
            ["read_file", anew + "/f0"],
            ["read_file", kept],
            ["read_file", anew + "/f1"],
            ["read_file", gone + "/sub/deep"],
            ["write_file", made_by_b, b"made by b"],
        ])
        assert listed.get("ok") == [anew + "/", anew + "/f0", anew + "/g0", kept], (trial, listed)
        assert same_name.get("ok") == new("f0"), (trial, outcome_text(same_name))
        assert rewritten.get("ok") == new("kept"), (trial, outcome_text(rewritten))
        assert deleted.get("error") == "FileNotFoundError", (trial, outcome_text(deleted))
        assert deleted_deep.get("error") == "FileNotFoundError", (trial, outcome_text(deleted_deep))
        assert "ok" in created and created["seconds"] < CREATE_SECONDS, (trial, outcome_text(created))

        b.fs("sync_all")
        a.fs("sync_all")
        assert a.read_file(made_by_b) == b"made by b", trial
        assert a.names(anew) == ["f0", "from-b", "g0"], trial
        assert a.alive() and b.alive(), trial


# The longest a link waits for its first synchronisation cycle, and what a
# loaded machine may add to it.
CATCH_UP_BOUND = 20
BOUND_MARGIN = 15


def test_a_link_waits_for_a_stalled_hub_no_longer_than_its_bound(daemon_processes, stalled_hub):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b", debug=True).start_linked()
    directory = f"/stalled-{uuid.uuid4().hex[:8]}"
    a.fs("create_dir", directory)
    a.fs("sync_all")
    wait_until(lambda: tree_of(b, directory) == [], f"b lists {directory}", deadline=SEEN_DEADLINE)
    b.close()
    a.write_file(directory + "/while-b-was-down", b"made by a")
    a.fs("sync_all")

    # B's link stops just before its first cycle, and the hub stops
    # answering there.
    b.spawn()
    b.set_condition("DebugPoint.Hold")
    b.arm("FileSystemClient.CatchUpWithHub", "Hold")
    b.send("worker", "link", b.peers.workspace_id, "hub")
    wait_until(lambda: b.fired("FileSystemClient.CatchUpWithHub"), "b's link reaches its first cycle")
    stalled_hub.stall()
    began = time.monotonic()
    b.reset_condition("DebugPoint.Hold")
    b.receive(deadline=CATCH_UP_BOUND + BOUND_MARGIN)
    took = time.monotonic() - began
    assert CATCH_UP_BOUND - 1 <= took <= CATCH_UP_BOUND + BOUND_MARGIN, took
    # Meanwhile it answers from its local store.
    assert b.names(directory) == []

    # The cycle went on alone: once the hub answers again, B takes A's
    # change in without a call of its own.
    stalled_hub.restore()
    wait_until(lambda: tree_of(b, directory) == [directory + "/while-b-was-down"], "b takes a's change in",
               deadline=SEEN_DEADLINE)
    assert b.read_file(directory + "/while-b-was-down") == b"made by a"
