"""Two daemons, each in a process of its own on the hub-backed kelsum, that
make one new name at the same moment, as two users of one folder do: one
make of the name stands and the other meets it. A create takes the lock of
its directory, and under that lock it sees what the previous holder made
there: `create()` and `create_dir()` raise FileExistsError, `open(..., "w")`
opens the one file, and a move onto the name is refused as a move onto a
name that exists is. No entry is renamed "<name>_conflicted" afterwards,
and whatever the directory's maker writes into it stays in it.

Each trial is a directory of its own that both daemons list first; the file
runs TRIALS trials of each kind of make (2 unless ORVIK_ONE_NEW_NAME_TRIALS
says), each a few seconds: the second make waits at the hub for the first
daemon to give the directory's lock back at its next renewal.

A name made apart from the hub (the daemon cut off) is made without the
lock, and the same name made meanwhile by another daemon stands too: once
both changes are at the hub, the second is renamed "<name>_conflicted"."""

import errno
import os
import uuid

import pytest

from daemons import RemoteError, shared_dir, wait_until

TRIALS = int(os.environ.get("ORVIK_ONE_NEW_NAME_TRIALS", "2"))
KINDS = ("create", "open_w", "move", "create_dir")


def refusal_of_a_move_onto_an_existing_name(daemon, base):
    """(kind, errno) of the refusal of a move onto a name that exists, as one
    daemon alone meets it."""
    daemon.write_file(f"{base}/moved", b"moved")
    daemon.write_file(f"{base}/there", b"there")
    with pytest.raises(RemoteError) as refused:
        daemon.fs("move", f"{base}/moved", f"{base}/there")
    return refused.value.kind, refused.value.errno


def listing(daemon, directory):
    return tuple(daemon.names(directory))


def settled_listing(daemons, directory):
    """The names of `directory` once every daemon has pushed its changes and
    all of them list the same ones."""
    for daemon in daemons:
        daemon.fs("sync_all")
    seen = {}

    def agree():
        seen.update({daemon.name: listing(daemon, directory) for daemon in daemons})
        return len(set(seen.values())) == 1

    try:
        wait_until(agree, f"the daemons list the same names in {directory}", deadline=60, pause=0.2)
    except AssertionError as error:
        raise AssertionError(f"{error}: {seen}") from None
    return next(iter(seen.values()))


def make_at_once(daemons, kind, base, name):
    """Each daemon makes `name` in `base` at the same moment (the calls are
    sent before any answer is read); its outcome: None, or the (kind, errno)
    of its refusal."""
    for daemon in daemons:
        source = [f"{base}/from-{daemon.name}"] if kind == "move" else []
        daemon.send("worker", "make_name", kind, f"{base}/{name}", f"{daemon.name} made it".encode(), *source)
    outcomes = {}
    for daemon in daemons:
        try:
            daemon.receive()
            outcomes[daemon.name] = None
        except RemoteError as error:
            outcomes[daemon.name] = (error.kind, error.errno, error.message)
    return outcomes


def check_trial(pair, kind, base, move_refusal):
    """What is wrong with one trial of `kind` in the fresh directory `base`."""
    if kind == "move":
        for daemon in pair:
            daemon.write_file(f"{base}/from-{daemon.name}", f"{daemon.name} made it".encode())
    # Both know the directory and what is in it, as users looking at it.
    before = settled_listing(pair, base)
    outcomes = make_at_once(pair, kind, base, "name")
    names = settled_listing(pair, base)
    made = [daemon for daemon in pair if outcomes[daemon.name] is None]
    refused = [outcome for outcome in outcomes.values() if outcome is not None]
    problems = []
    if kind == "open_w":
        if refused:
            problems.append(f"refused: {refused}")
    elif len(made) != 1:
        problems.append(f"{len(made)} of 2 makes stood: {outcomes}")
    else:
        expected_refusal = move_refusal if kind == "move" else ("FileExistsError", errno.EEXIST)
        if refused[0][:2] != expected_refusal:
            problems.append(f"refused with {refused[0]}, not {expected_refusal}")
    expected = {"name"}
    if kind == "move":
        # The refused move's source stays where it was.
        expected |= {f"from-{daemon.name}" for daemon in pair if daemon not in made}
    if set(names) != expected:
        problems.append(f"lists {names} (before: {before})")
    if made and "name" in names:
        inside = f"{base}/name/inside" if kind == "create_dir" else f"{base}/name"
        # The last "w" open's bytes, or the one maker's.
        allowed = {f"{daemon.name} made it".encode() for daemon in made}
        contents = {}

        def agree():
            contents.update({daemon.name: daemon.content(inside) for daemon in pair})
            return len(set(contents.values())) == 1

        try:
            wait_until(agree, f"the daemons read the same {inside}", deadline=30, pause=0.2)
        except AssertionError:
            pass
        if len(set(contents.values())) != 1 or not set(contents.values()) <= allowed:
            problems.append(f"{inside} reads {contents}")
    return problems


def test_two_daemons_making_one_new_name_at_once_make_one_entry(daemon_processes):
    pair = daemon_processes("a").start_linked(), daemon_processes("b").start_linked()
    a, _ = pair
    top = f"/one-name-{uuid.uuid4().hex[:8]}"
    a.fs("create_dir", top)
    move_refusal = refusal_of_a_move_onto_an_existing_name(a, top)
    failed = []
    for trial in range(TRIALS):
        for kind in KINDS:
            base = f"{top}/{kind}-{trial}"
            a.fs("create_dir", base)
            a.fs("sync_all")
            for daemon in pair:
                wait_until(lambda: daemon.fs("dir_exists", base), f"{base} reaches {daemon.name}")
            problems = check_trial(pair, kind, base, move_refusal)
            if problems:
                failed.append(f"{kind} trial {trial}: " + "; ".join(problems))
    assert not failed, f"{len(failed)} of {TRIALS * len(KINDS)} trials failed: {failed}"


def test_a_name_made_apart_from_the_hub_meets_the_same_name_made_meanwhile_renamed(daemon_processes, peers):
    # A makes the name cut off from the hub, and is gone before it is back:
    # its change reaches the hub only once it starts again. B makes the same
    # name meanwhile; both stand until their changes meet at the hub.
    a, b = daemon_processes("a").start_linked(), daemon_processes("b").start_linked()
    # Made by B: a directory holds the lock of its maker from its make on,
    # and A, which holds none of it, makes the name without it.
    base = f"/apart-{uuid.uuid4().hex[:8]}"
    b.fs("create_dir", base)
    b.fs("sync_all")
    wait_until(lambda: a.fs("dir_exists", base), f"{base} reaches a")
    peers.hub_link.cut()
    try:
        a.write_file(f"{base}/name", b"a made it")
        a.kill()
    finally:
        peers.hub_link.restore()
    b.sync_all_once_back()
    b.write_file(f"{base}/name", b"b made it")
    # Its make under the directory's lock at the hub, the link back for good.
    b.sync_all_once_back()
    a.start_linked()
    expected = ("name", "name_conflicted")
    wait_until(lambda: all(listing(daemon, base) == expected for daemon in (a, b)),
               f"both daemons list {expected} in {base}", deadline=60, pause=0.2)
    # B too may have made its name before it was back on the hub: whichever
    # change came second is the renamed one, the same on both daemons.
    reads = {}

    def agree():
        reads.update({daemon.name: (daemon.content(f"{base}/name"), daemon.content(f"{base}/name_conflicted"))
                      for daemon in (a, b)})
        return len(set(reads.values())) == 1

    wait_until(agree, f"both daemons read the same two files in {base}", deadline=60, pause=0.2)
    assert set(reads["a"]) == {b"a made it", b"b made it"}, reads


def test_a_make_waits_for_the_directory_as_long_as_another_daemons_make_holds_it(daemon_processes):
    # A's make is held at a debug point under the directory's lock; B's make
    # of the same name is refused by the hub's own retries of the lock (a
    # few seconds) and asks again until A's make ends and A hands the
    # directory on: B meets A's file, as it would have without the wait.
    a = daemon_processes("a", debug=True).start_linked()
    b = daemon_processes("b").start_linked()
    base = shared_dir(a, b, "held")
    point, condition, refused = "FileSystem.Create.Begin", "DebugPoint.Hold", "AcquireClientLockExclusive result fail"
    a.set_condition(condition)
    a.arm(point, "Hold")
    try:
        a.send("worker", "make_name", "create", f"{base}/name", b"a made it")
        wait_until(lambda: a.fired(point), f"a's create reaches {point}")
        before = b.logs().count(refused)
        b.send("worker", "make_name", "create", f"{base}/name", b"b made it")
        wait_until(lambda: b.logs().count(refused) > before, "the hub refuses b the directory's lock", deadline=60)
    finally:
        a.reset_condition(condition)
    a.receive()
    with pytest.raises(RemoteError) as met:
        b.receive()
    assert (met.value.kind, met.value.errno) == ("FileExistsError", errno.EEXIST), met.value
    assert b.read_file(f"{base}/name") == b"a made it"
