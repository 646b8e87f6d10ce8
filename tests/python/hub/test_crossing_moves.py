"""Directories moved into each other by daemons at the same moment, each in a
process of its own on the hub-backed kelsum: A moves x into y while B moves
y into x (and, with three daemons, x into y, y into z and z into x). The
moves write disjoint keys, so no conflict rule sees them; applied together
they would make a loop of directories that no path from the root reaches.
Once the moves have met, every directory is reachable from the root on
every daemon and on a daemon linked afterwards, and every file reads back
whole.

ORVIK_CROSSING_MOVE_TRIALS sets the number of trials of each test (a few by
default, 50 for a local run)."""

import os

from daemons import RemoteError, wait_until

TRIALS = int(os.environ.get("ORVIK_CROSSING_MOVE_TRIALS", "2"))
# The files of each directory; each holds a few kilobytes of its own, which
# a lost or mixed-up file would not match.
FILES = {"x": ["x1.txt", "x2.bin"], "y": ["y1.txt"], "z": ["z1.txt", "z2.bin"]}
TAKEN_BACK = "Took back the move of a directory into its own subtree: "


def content(base, directory, name):
    return (f"{base}/{directory}/{name} ".encode() * 500)[: 3000 + 17 * len(name)]


def dirs_and_files(tree, base):
    """The directories and files of a tree listing below `base`, each by its
    last name, with the path it is found at."""
    found = {}
    for path in tree:
        relative = path[len(base):].rstrip("/")
        name = relative.rsplit("/", 1)[-1]
        found.setdefault(name, []).append(relative)
    return found


def settled(tree, base, directories):
    """Every directory and every file of the trial found once, and each file
    inside its own directory: nothing of the loop was cut loose."""
    found = dirs_and_files(tree, base)
    expected = set(directories) | {name for directory in directories for name in FILES[directory]}
    if set(found) != expected or any(len(paths) != 1 for paths in found.values()):
        return False
    return all(found[name][0] == found[directory][0] + "/" + name for directory in directories
               for name in FILES[directory])


def tree_or_none(daemon, base):
    """The daemon's tree below `base`; None while `base` has not reached it
    or a directory moved away while the daemon walked the tree."""
    try:
        return daemon.tree(base)
    except RemoteError as error:
        if error.kind != "FileNotFoundError":
            raise
        return None


def wait_synchronising(daemons, label):
    """Waits until each daemon hears of the others' changes through its
    synchronisation: a daemon drops what reached the hub between its link's
    first reads and its first synchronisation, so each writes markers until
    every other one has heard of one."""
    folder = f"/{label}-ready"
    daemons[0].fs("create_dir", folder)
    # At the hub before the others first look it up, which they may do
    # before they synchronise.
    daemons[0].fs("sync_all")
    for daemon in daemons:
        wait_until(lambda: tree_or_none(daemon, folder) is not None, f"{daemon.name} lists {folder}")
    for writer in daemons:
        written = []

        def heard():
            written.append(f"{folder}/{writer.name}{len(written)}")
            writer.write_file(written[-1], b"ready")
            return all(set(reader.tree(folder)) & set(written) for reader in daemons if reader is not writer)

        wait_until(heard, f"the others hear of {writer.name}'s changes", pause=0.2)


def set_up(writer, readers, base, directories):
    writer.fs("create_dir", base)
    for directory in directories:
        writer.fs("create_dir", f"{base}/{directory}")
        for name in FILES[directory]:
            writer.write_file(f"{base}/{directory}/{name}", content(base, directory, name))
    expected = writer.tree(base)
    # Each daemon lists the tree before it moves, as a user who sees the
    # directories does; what a daemon has listed it keeps in step with the hub.
    for reader in readers:
        wait_until(lambda: tree_or_none(reader, base) == expected, f"{reader.name} lists {base}")


def move_at_once(moves):
    """Sends every move before any answer is read; a move refused because
    the other's had already arrived is fine (it makes no loop)."""
    for daemon, source, destination in moves:
        daemon.send("fs", "move", source, destination)
    outcomes = []
    for daemon, source, destination in moves:
        try:
            daemon.receive()
            outcomes.append(True)
        except RemoteError as error:
            # The path of the other's move, or a destination inside the source.
            assert error.kind in ("FileNotFoundError", "FileExistsError", "OSError", "ValueError"), error
            outcomes.append(False)
    return outcomes


def agreed_tree(daemons, base, directories):
    """Waits until every daemon lists the same settled tree below `base`."""
    trees = {}

    def agree():
        trees.clear()
        # A directory that moves while a daemon walks the tree fails the walk.
        trees.update({daemon.name: tree_or_none(daemon, base) for daemon in daemons})
        first = next(iter(trees.values()))
        return first is not None and all(tree == first for tree in trees.values()) and settled(
            first, base, directories)

    try:
        wait_until(agree, f"the daemons agree on a tree below {base} that reaches every directory", deadline=60)
    except AssertionError as error:
        raise AssertionError(f"{error}: {trees}") from None
    return next(iter(trees.values()))


def check_files(daemon, tree, base, directories):
    found = dirs_and_files(tree, base)
    for directory in directories:
        for name in FILES[directory]:
            assert daemon.read_file(base + found[name][0]) == content(base, directory, name), (daemon.name, name)


def run_trials(daemon_processes, label, directories):
    daemons = [daemon_processes(name).start_linked() for name in "abc"[: len(directories)]]
    wait_synchronising(daemons, label)
    # Each daemon moves its directory into the next one's; the last into the first's.
    targets = directories[1:] + directories[:1]
    agreed = {}
    both_stood = 0
    for trial in range(TRIALS):
        base = f"/{label}{trial}"
        set_up(daemons[0], daemons[1:], base, directories)
        outcomes = move_at_once([(daemon, f"{base}/{source}", f"{base}/{target}/{source}")
                                 for daemon, source, target in zip(daemons, directories, targets)])
        both_stood += all(outcomes)
        tree = agreed_tree(daemons, base, directories)
        for daemon in daemons:
            check_files(daemon, tree, base, directories)
        agreed[base] = tree

    # Later take-backs change nothing that was agreed, and a daemon linked
    # now reads the same trees from the hub.
    late = daemon_processes("late").start_linked()
    for base, tree in agreed.items():
        for daemon in daemons + [late]:
            assert daemon.tree(base) == tree, (daemon.name, base)
        check_files(late, tree, base, directories)
    if both_stood:
        assert TAKEN_BACK in "".join(daemon.logs() for daemon in daemons)
    return both_stood


def test_two_directories_moved_into_each_other_at_once_stay_reachable(daemon_processes):
    stood = run_trials(daemon_processes, "cross", ["x", "y"])
    print(f"{stood} of {TRIALS} trials had both moves succeed")


def test_three_directories_moved_round_at_once_stay_reachable(daemon_processes):
    stood = run_trials(daemon_processes, "round", ["x", "y", "z"])
    print(f"{stood} of {TRIALS} trials had all three moves succeed")
