"""Trees deleted on a kelsum that other linked daemons watch, each daemon in a
process of its own: one daemon makes a tree and lists it, an idle one lists
it too, a third deletes it. The daemons that held the tree drop their copies
of it without a change of their own reaching the hub, so none of them meets
the deleter's deletions there as a conflict and ends itself: every daemon
stays up, the tree is gone for all of them and for a daemon that links
afterwards, and what a daemon wrote just before it relinked reaches
everyone. A tree deleted by a daemon that never listed it leaves the hub
none of its records."""

import collections
import os
import re

from daemons import RemoteError, WorkerGone, wait_until

# Rounds of deleting trees. By default the tree of 2,000 files goes in the
# first round only, to keep the file's cost down; ORVIK_TREE_DELETE_ROUNDS=20
# runs 20 rounds, each with both trees.
ROUNDS = int(os.environ.get("ORVIK_TREE_DELETE_ROUNDS", "3"))
EVERY_ROUND_WHOLE = "ORVIK_TREE_DELETE_ROUNDS" in os.environ


def sizes_of(round_number):
    return (20, 2000) if round_number == 0 or EVERY_ROUND_WHOLE else (20,)
# Making, listing and deleting 2,000 files is many calls within one.
LONG_CALL = 600


def check_up(daemons):
    """Fails at once, with what its log says, when a daemon has ended."""
    for daemon in daemons:
        if not daemon.alive():
            log = daemon.logs()
            lines = [line for line in log.splitlines() if "onflict" in line or "critical" in line.lower()]
            raise AssertionError(f"{daemon.name} ended with {daemon.returncode()}:\n" + "\n".join(lines[-20:]) +
                                 "\n" + daemon.stderr()[-2000:])


def listing(daemon, path):
    """The names in the directory, or None where the daemon has no such
    directory (yet, or any more)."""
    try:
        return daemon.names(path)
    except RemoteError:
        return None


def seen_by_all(daemons, condition, what):
    def holds():
        check_up(daemons)
        return all(condition(daemon) for daemon in daemons)

    try:
        wait_until(holds, what, deadline=LONG_CALL)
    except WorkerGone:
        check_up(daemons)
        raise


def test_a_deleted_tree_ends_no_daemon_and_is_gone_everywhere(daemon_processes):
    deleter = daemon_processes("deleter").start_linked()
    maker = daemon_processes("maker").start_linked()
    watcher = daemon_processes("watcher").start_linked()
    daemons = [deleter, maker, watcher]
    for round_number in range(ROUNDS):
        for size in sizes_of(round_number):
            tree = f"/tree-{round_number}-{size}"
            names = sorted(f"f{number}" for number in range(size))
            maker.make_files(tree, size, deadline=LONG_CALL)
            # Listed everywhere, so every daemon holds the tree's records.
            seen_by_all(daemons, lambda daemon: listing(daemon, tree) == names, f"{tree} listed everywhere")

            deleter.call("fs", "delete_dir", tree, True, deadline=LONG_CALL)
            seen_by_all(daemons, lambda daemon: tree[1:] not in daemon.names("/"), f"{tree} gone everywhere")
            # What each writes after the deletion reaches the others only
            # after its own changes before it went to the hub: the copies it
            # dropped of the tree, had they gone there, would have met the
            # deletions by then.
            after = f"/after-{round_number}-{size}"
            for daemon in daemons:
                daemon.write_file(f"{after}-{daemon.name}", daemon.name.encode())
            expected = {f"{after[1:]}-{daemon.name}" for daemon in daemons}
            seen_by_all(daemons, lambda daemon: expected <= set(daemon.names("/")), f"{after} files everywhere")
            check_up(daemons)

        # Written just before the relink, so maybe not yet pushed when the
        # daemon unlinks: it is kept and reaches everyone.
        own = f"/own-{round_number}"
        data = f"the watcher's own file of round {round_number}".encode()
        watcher.write_file(own, data)
        watcher.unlink()
        watcher.link()
        seen_by_all(daemons, lambda daemon: own[1:] in daemon.names("/") and daemon.read_file(own) == data,
                    f"{own} everywhere")
        check_up(daemons)

    late = daemon_processes("late").start_linked()
    assert not [name for name in late.names("/") if name.startswith("tree-")]
    for round_number in range(ROUNDS):
        for size in sizes_of(round_number):
            assert listing(late, f"/tree-{round_number}-{size}") is None
    check_up(daemons + [late])


# (2, node id, kind, ...): the records of a node; a node id is a version,
# "<node>:<counter>", which no other element's text looks like.
NODE_RECORD = re.compile(r"^\(2, ([^,()]+), (\d+)")
VERSION = re.compile(r"\b\d+:\d+\b")


def kinds_of(keys):
    """How many keys of each (family, kind), for a failure's message."""
    counted = collections.Counter()
    for key in keys:
        found = NODE_RECORD.match(key)
        counted[f"(2, _, {found.group(2)})" if found else key.split(",")[0] + ", ...)"] += 1
    return dict(counted)


def test_a_tree_a_daemon_never_listed_leaves_none_of_its_records_on_the_hub(daemon_processes, peers):
    deleter = daemon_processes("deleter").start_linked()
    maker = daemon_processes("maker").start_linked()
    hub = peers.hub_records
    before = hub.live_keys()
    maker.make_files("/untold", 2000, deadline=LONG_CALL)
    # Files with data, a directory below and a link: every kind of node.
    maker.make_files("/untold/sub", 3, data=b"blocks of an untold file " * 4000, deadline=LONG_CALL)
    maker.call("fs", "create_symlink", "/untold/sub/f1", "/untold/link")
    maker.call("fs", "sync_all", deadline=LONG_CALL)
    entries = 2000 + 3 + 3  # the files, the directory, its files, the link, the tree itself

    def made():
        keys = hub.live_keys() - before
        counted = sum(1 for key in keys if (NODE_RECORD.match(key) or [None] * 3)[2] == "40")
        return keys if counted >= entries else None

    keys = wait_until(made, "the tree's entries on the hub", deadline=LONG_CALL)
    # The tree's nodes, by every record of theirs but the entries, which
    # are keyed by their directories.
    nodes = {found.group(1) for found in map(NODE_RECORD.match, keys) if found and found.group(2) != "40"}
    assert len(nodes) >= entries

    def left(kept=lambda key: True):
        """The hub's live records of the tree, of any kind: the node records
        made with it and any record that names one of its nodes."""
        return sorted(key for key in hub.live_keys() if kept(key) and ((key in keys and NODE_RECORD.match(key)) or
                                                                       set(VERSION.findall(key)) & nodes))

    deleter.call("fs", "delete_dir", "/untold", True, deadline=LONG_CALL)
    deleter.call("fs", "sync_all", deadline=LONG_CALL)
    # The nodes' own records and the entries go with the deletion's push.
    remaining = left(lambda key: key.startswith("(2, "))
    assert not remaining, f"{len(remaining)} records left: {kinds_of(remaining)}, {remaining[:5]}"
    # What the deletion marked for the layout collector (the markers of
    # the files' data) goes once the hub collected the data, within the
    # collector's periods.
    wait_until(lambda: not left(), "every record of the tree gone from the hub", deadline=120)

    # The maker drops its copy without a change of its own: nothing of the
    # tree comes back.
    wait_until(lambda: "untold" not in maker.names("/"), "the tree gone for the maker", deadline=LONG_CALL)
    maker.call("fs", "sync_all", deadline=LONG_CALL)
    remaining = left()
    assert not remaining, f"{len(remaining)} records back: {kinds_of(remaining)}, {remaining[:5]}"
    check_up([deleter, maker])
