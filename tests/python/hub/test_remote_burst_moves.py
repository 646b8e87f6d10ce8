"""Moves in a burst of remote changes stay moves, each daemon in a process of
its own on the hub-backed kelsum: B makes two hundred changes, each synced on
its own, and among them moves directories that A has pinned (a pinned root
into another pinned tree, one renamed, one into a directory that is not
pinned, a directory holding a pinned root into a pinned tree, then the
pinned root that took those in, renamed). A holds its first batch of the
burst at "FileSystem.ProcessRemoteUpdates" with "AwaitHold", which yields
A's file-system actor, so that the later batches fill its queue and are
merged into the last queued one; once B's last change has reached A's
store, the hold is let go. A must then list what B lists and its pins must
have followed each move: the roots moved into a pinned tree are pinned
through it and roots no more, the others are listed at their new paths under
their old ids. A move told as a deletion and a change loses that. Debug
points on the way into A's queue and out of it count its batches: more
arrived and not taken than the queue holds were merged.

ORVIK_BURST_MOVE_TRIALS sets the number of trials (2 by default, 50 for a
local run)."""

import os

from daemons import RemoteError, wait_until

TRIALS = int(os.environ.get("ORVIK_BURST_MOVE_TRIALS", "2"))
BATCHES = 200
# Where in the burst each move comes: each behind other changes, where the
# batches reach A's queue while it is full and are merged. They come early:
# every change is a few transactions of the hub, and A's store stops
# delivering while A's queue holds as many updates as it may; what it held
# back reaches the queue only once the queue has drained, and is not merged.
MOVES = {
    40: ("pa", "pb/pa"),  # a pinned root into another pinned tree
    50: ("pc", "pc-moved"),  # a pinned root renamed
    60: ("pd", "away/pd"),  # a pinned root into a directory not pinned
    70: ("pe", "pb/pe"),  # a directory that holds a pinned root, into a pinned tree
    80: ("pb", "pb-last"),  # the pinned root holding those two, renamed
}
PINNED = ["pa", "pb", "pc", "pd", "pe/pf"]
# A's file-system actor passes the first point with every batch that enters
# its queue of remote batches, the second with every batch it takes from
# there; the queue holds at most QUEUED batches and one is processed at a
# time, so more passes of the first than QUEUED + 1 over those of the
# second are batches merged.
ARRIVED_POINT = "FileSystem.RemoteUpdatesArrived"
HOLD_POINT = "FileSystem.ProcessRemoteUpdates"
QUEUED = 64
HOLD_CONDITION = "DebugPoint.AwaitHold"
# A change reaches a linked daemon within a few synchronisation cycles; far
# longer means it never will.
SEEN_DEADLINE = 60


def tree_or_none(daemon, directory):
    """The paths below the directory; None while it has not reached the
    daemon."""
    try:
        return daemon.tree(directory)
    except RemoteError as error:
        if error.kind != "FileNotFoundError":
            raise
        return None


def pinned_roots(daemon, base):
    """{id: path below `base`} of the daemon's pinned roots below `base`."""
    prefix = base.strip("/") + "/"
    roots = {}
    for entry in daemon.rest("GET", "pin")["pinnedEntries"]:
        path = entry["path"].strip("/")
        if path.startswith(prefix):
            roots[entry["id"]] = path[len(prefix):]
    return roots


def is_pinned(daemon, path):
    return daemon.rest("GET", "pin", path=path)["pinned"]


def make_trees(b, base):
    for directory in ["", "/burst", "/pa", "/pb", "/pc", "/pd", "/pe", "/pe/pf", "/away"]:
        b.fs("create_dir", base + directory)
    b.write_file(f"{base}/pa/inside", b"inside")
    b.write_file(f"{base}/pe/pf/deep", b"deep")
    b.fs("sync_all")


def burst(b, base):
    """The burst: every change a synchronisation of its own. Directories are
    made, not files: a file's creation and its close may reach the hub as
    one transaction or as two, a directory's creation is always one, so the
    burst comes to A as one batch per change unless batches are merged."""
    for number in range(BATCHES):
        if number in MOVES:
            source, target = MOVES[number]
            b.fs("move", f"{base}/{source}", f"{base}/{target}")
        else:
            b.fs("create_dir", f"{base}/burst/d{number}")
        b.fs("sync_all")


def test_moves_in_a_burst_of_remote_batches_stay_moves_for_the_pins(daemon_processes):
    a = daemon_processes("a", debug=True).start_linked()
    b = daemon_processes("b").start_linked()
    top = "/burst-moves"
    b.fs("create_dir", top)
    b.fs("sync_all")
    wait_until(lambda: top.lstrip("/") in a.names("/"), f"a lists {top}", deadline=SEEN_DEADLINE)
    for trial in range(TRIALS):
        base = f"{top}/t{trial}"
        make_trees(b, base)
        made = b.tree(base)
        # A reads every directory the burst changes, so that its cache takes
        # each change of them, and pins its roots.
        wait_until(lambda: tree_or_none(a, base) == made, f"a lists {base} as b made it", deadline=SEEN_DEADLINE)
        for path in PINNED:
            a.rest("PUT", "pin", path=f"{base}/{path}")
        before = pinned_roots(a, base)
        ids = {path: root for root, path in before.items()}
        assert sorted(ids) == sorted(PINNED), f"trial {trial}: pinned {before}"

        # A's next remote batch, the burst's first, is held; the rest queue.
        # "Hold" without its condition lets each batch go on at once: the
        # point only counts them.
        arrived, taken = a.times_fired(ARRIVED_POINT), a.times_fired(HOLD_POINT)
        a.set_condition(HOLD_CONDITION)
        a.arm(HOLD_POINT, "AwaitHold", 0)
        a.arm(ARRIVED_POINT, "Hold", 0)
        try:
            burst(b, base)
            # The store commits a transaction before it tells the actor: once
            # the last change is listed, each one is in the actor's queue or
            # waits at the store until the queue, which holds a bounded
            # number of updates, has room again.
            last = f"d{BATCHES - 1}"
            wait_until(lambda: last in a.names(f"{base}/burst"), f"a lists {base}/burst/{last}",
                       deadline=SEEN_DEADLINE)
            # One reading of the log, which the actor writes in order.
            logs = a.logs()
            untaken = (logs.count(f" of point {ARRIVED_POINT}\n") - arrived) - (
                logs.count(f" of point {HOLD_POINT}\n") - taken)
            assert untaken > QUEUED + 1, (f"trial {trial}: {untaken} batches of the burst arrived and were not "
                                          f"taken, no more than the queue and the held one without a merge")
        finally:
            a.reset_condition(HOLD_CONDITION)

        final = b.tree(base)
        wait_until(lambda: tree_or_none(a, base) == final, f"a lists {base} as b does", deadline=SEEN_DEADLINE)
        # The pins followed each move: pa and pe/pf are pinned through pb,
        # which the last move renamed, and pc and pd are listed at their new
        # paths, each under its old id.
        expected = {ids["pb"]: "pb-last", ids["pc"]: "pc-moved", ids["pd"]: "away/pd"}
        try:
            wait_until(lambda: pinned_roots(a, base) == expected, f"trial {trial}: a's pinned roots are {expected}",
                       deadline=SEEN_DEADLINE)
        except AssertionError as error:
            raise AssertionError(f"{error}; they are {pinned_roots(a, base)}") from None
        for path in ["pb-last/pa", "pb-last/pa/inside", "pb-last/pe/pf", "pb-last/pe/pf/deep", "pc-moved", "away/pd"]:
            assert is_pinned(a, f"{base}/{path}"), f"trial {trial}: {path} is not pinned"
        assert not is_pinned(a, f"{base}/away"), f"trial {trial}: away is pinned"
        for point in (HOLD_POINT, ARRIVED_POINT):
            a.disarm(point)
