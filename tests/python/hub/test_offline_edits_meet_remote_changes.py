"""Moves a daemon made cut off from the hub meet another daemon's deletion of
the same files, each daemon in a process of its own on the hub-backed
kelsum. A, cut off, moves two files out of a directory one after the other
(two local transactions) and goes down before it is back; meanwhile B
deletes the directory with both files in one call. When A comes back, its
pull of B's deletion meets both of A's unpushed moves: A stays up, both
daemons end with one view of the files, what either lists reads back
whole, and both go on seeing each other's later changes.

ORVIK_OFFLINE_EDIT_TRIALS sets the number of trials."""

import os
import re

import pytest

from daemons import RemoteError, wait_until

# Each trial starts A again; 20 take about a minute and a half on a loaded
# machine.
TRIALS = int(os.environ.get("ORVIK_OFFLINE_EDIT_TRIALS", "20"))
# A change reaches a linked daemon within a few synchronisation cycles; far
# longer means it never will.
SEEN_DEADLINE = 60
FILES = ["f1.txt", "f2.txt"]
# What the conflict handling logs: a strategy's rule (its loggers are
# "Conflicts.<kind>"), or a refusal that leaves the other node's change.
CONFLICT = re.compile(r"\| Conflicts\.\w+ \||Conflict refused")


@pytest.fixture
def hub_link(peers):
    """The link of the session's daemons to the hub, restored after the
    test whatever it did."""
    yield peers.hub_link
    peers.hub_link.restore()


def content(path, who):
    return (f"{path} as {who} wrote it ".encode() * 300)[: 4000 + len(who)]


def names_or_none(daemon, directory):
    try:
        return daemon.names(directory)
    except RemoteError as error:
        if error.kind != "FileNotFoundError":
            raise
        return None


def check_up(*daemons):
    for daemon in daemons:
        if not daemon.alive():
            lines = [line for line in daemon.logs().splitlines() if "onflict" in line or "critical" in line.lower()]
            raise AssertionError(f"{daemon.name} ended with {daemon.returncode()}:\n" + "\n".join(lines[-20:]))


def seen(daemons, condition, what):
    def holds():
        check_up(*daemons)
        return all(condition(daemon) for daemon in daemons)

    wait_until(holds, what, deadline=SEEN_DEADLINE)


def entries_at_the_hub(peers):
    """The hub's live directory entries and node records."""
    return {key for key in peers.hub_records.live_keys() if key.startswith("(2, ")}


def test_moves_made_cut_off_meet_the_deletion_of_both_files_and_both_daemons_go_on(daemon_processes, hub_link, peers):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    for trial in range(TRIALS):
        directory = f"/offline-{trial}"
        outside = f"/offline-outside-{trial}"
        paths = [f"{directory}/{name}" for name in FILES]
        b.fs("create_dir", directory)
        b.fs("create_dir", outside)
        for path in paths:
            b.write_file(path, content(path, "b"))
        b.fs("sync_all")
        seen([a], lambda daemon: names_or_none(daemon, directory) == FILES and names_or_none(daemon, outside) == [],
             f"a lists {directory} and {outside}")
        conflicts_before = len(CONFLICT.findall(a.logs()))

        hub_link.cut()
        # One local transaction each.
        for name in FILES:
            a.fs("move", f"{directory}/{name}", f"{outside}/{name}")
        assert a.names(outside) == FILES
        # A goes down before it is back on the hub: its moves stay unpushed
        # while B's deletion reaches the hub.
        a.kill()
        hub_link.restore()
        before = entries_at_the_hub(peers)
        b.call("fs", "delete_dir", directory, True)
        b.sync_all_once_back()
        # B's session may not have noticed the cut yet, and then its sync
        # ends with the deletion kept locally: A starts once the deletion is
        # at the hub (nothing but B changes the hub's entries meanwhile).
        wait_until(lambda: before - entries_at_the_hub(peers), f"trial {trial}: b's deletion at the hub",
                   deadline=SEEN_DEADLINE)
        a.start_linked()

        seen([a, b], lambda daemon: names_or_none(daemon, directory) is None,
             f"trial {trial}: {directory} deleted on both daemons")
        # The pull met A's moves: the trial tested what it is about. The
        # daemon's log lines reach its file after the change they tell of,
        # and its log files rotate: fewer lines than before means the old
        # ones are gone, and then a conflict line in the new ones counts.
        def conflict_met():
            now = len(CONFLICT.findall(a.logs()))
            return now > conflicts_before or 0 < now < conflicts_before

        wait_until(conflict_met, f"trial {trial}: a conflict met", deadline=SEEN_DEADLINE)

        # Both hold one view of where the files went, and what each lists
        # reads back whole on both.
        def one_view(daemon):
            mine, theirs = names_or_none(a, outside), names_or_none(b, outside)
            return mine is not None and mine == theirs

        seen([a, b], one_view, f"trial {trial}: one listing of {outside}")
        for name in a.names(outside):
            path = f"{outside}/{name}"
            assert a.read_file(path) == b.read_file(path) == content(f"{directory}/{name}", "b"), path

        # Synchronisation goes on both ways.
        later = f"/offline-later-{trial}"
        a.write_file(f"{later}-a", b"from a")
        b.write_file(f"{later}-b", b"from b")
        expected = {f"{later[1:]}-a", f"{later[1:]}-b"}
        seen([a, b], lambda daemon: expected <= set(daemon.names("/")), f"trial {trial}: later files on both")
        # A file's name can arrive before the write that follows its
        # creation: each side waits for the other's bytes.
        seen([b], lambda daemon: daemon.read_file(f"{later}-a") == b"from a", f"trial {trial}: a's bytes on b")
        seen([a], lambda daemon: daemon.read_file(f"{later}-b") == b"from b", f"trial {trial}: b's bytes on a")
    check_up(a, b)
