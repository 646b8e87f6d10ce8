"""Trees deleted on a kelsum that other linked daemons watch, each daemon in a
process of its own: one daemon makes a tree and lists it, an idle one lists
it too, a third deletes it. The daemons that held the tree drop their copies
of it without a change of their own reaching the hub, so none of them meets
the deleter's deletions there as a conflict and ends itself: every daemon
stays up, the tree is gone for all of them and for a daemon that links
afterwards, and what a daemon wrote just before it relinked reaches
everyone."""

import os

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
