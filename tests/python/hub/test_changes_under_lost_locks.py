"""Makes, moves and deletes under a lock are changes under that lock, as
writes are: what a daemon made under a lock it then lost never reaches the
hub, the calls that depend on it fail with ENOLCK, and the next holder's
changes stand, as users meet it with daemons in processes of their own on
the hub-backed kelsum:

- a make caught after its local commit, its daemon stopped past the
  collector's wait (or killed and started again) while another daemon makes
  the same name under the lock it is then granted: the kelsum holds one
  entry, never a "_conflicted" twin, and the first daemon lists the other's
  entry (its own undone) and is told at the make or at the next call that
  depends on it (the created file's write or close, a sync);
- a delete of a file held "exclusive", caught after its local removal, its
  daemon stopped past the collector's wait (or killed and started again)
  while the next holder writes the file: the file stays, with that write;
- a write that grew a file under a lock that was then lost: the daemon that
  holds the file again reads it at the next holder's size, and appends
  after the next holder's bytes;
- a make whose push the hub took before the daemon's locks went, its
  answer not yet taken in: it stands, and the made file's handle writes on.

This hub tells its clients the collector's wait (10 s, the shortest a
client can honour), so each stopped or killed trial waits about 12 s: each
case runs TRIALS trials (1 unless ORVIK_LOST_CHANGE_TRIALS says)."""

import errno
import os
import signal
import uuid

import pytest

from conftest import STOPPED_HOLDERS_SILENCE_MS as SILENCE_MS, _daemons_on, _stopped_holders_kelsum
from daemons import RemoteError, shared_dir, shared_file, wait_until

TRIALS = int(os.environ.get("ORVIK_LOST_CHANGE_TRIALS", "1"))
RELEASE_DEADLINE = SILENCE_MS / 1000 + 30
# Where a make or a delete under a lock stands once it is in the local
# stores, before anything of it can reach the hub by the make's own doing.
MADE = "FileSystem.LockedMake.Made"
DELETED = "FileSystem.LockedDelete.Made"
HOLD = "DebugPoint.Hold"
# What a daemon's synchronisation logs as it pushes what it holds unsent.
PUSHED = "UpdateRemote with ourLimit"


@pytest.fixture(scope="module")
def lost_peers(tmp_path_factory):
    with _stopped_holders_kelsum(tmp_path_factory.mktemp("peers-lost-changes")) as running:
        yield running


@pytest.fixture
def daemons(tmp_path, lost_peers):
    with _daemons_on(tmp_path, lost_peers) as make:
        yield lambda name: make(name, lost_peers.token)


def make(daemon, kind, path, source=None):
    """The make as a program calls it; the handle of a made file stays open."""
    if kind == "create":
        return daemon.fs("create", path)
    if kind == "open_w":
        return daemon.fs("open", path, "w")
    if kind == "create_dir":
        return daemon.fs("create_dir", path)
    return daemon.fs("move", source, path)


def send_make(daemon, kind, path, source=None):
    if kind == "create":
        daemon.send("fs", "create", path)
    elif kind == "open_w":
        daemon.send("fs", "open", path, "w")
    elif kind == "create_dir":
        daemon.send("fs", "create_dir", path)
    else:
        daemon.send("fs", "move", source, path)


class Caught:
    """A call of `daemon` held at the debug point `point`, which it has
    reached when the context is entered; `release()` lets it go on."""

    def __init__(self, daemon, point, send):
        self.daemon = daemon
        self.point = point
        self.send = send

    def __enter__(self):
        fired = self.daemon.times_fired(self.point)
        self.daemon.set_condition(HOLD)
        self.daemon.arm(self.point, "Hold")
        self.send()
        wait_until(lambda: self.daemon.times_fired(self.point) > fired, f"{self.daemon.name} reaches {self.point}")
        return self

    def release(self):
        self.daemon.reset_condition(HOLD)

    def __exit__(self, *exc):
        return False


def outcome(daemon):
    """The answer of the call sent before: ("ok", value) or ("error", the
    RemoteError)."""
    try:
        return "ok", daemon.receive()
    except RemoteError as error:
        return "error", error


def stopped(daemon, meanwhile):
    """Stops `daemon` (SIGSTOP) while `meanwhile()` runs, which waits out the
    collector's wait itself; then wakes it."""
    os.kill(daemon.process.pid, signal.SIGSTOP)
    try:
        return meanwhile()
    finally:
        os.kill(daemon.process.pid, signal.SIGCONT)


def made_by(daemon, kind, path, source):
    """Whether the daemon's make of `path` was refused because the name
    exists; else True once made."""
    try:
        result = make(daemon, kind, path, source)
    except RemoteError as error:
        assert error.errno == errno.EEXIST, error
        return False, None
    return True, result


def settle(daemons, directory, what):
    for daemon in daemons:
        try:
            daemon.fs("sync_all")
        except RemoteError as error:
            # Said once after a drop of changes no call had told.
            assert error.errno == errno.ENOLCK, (what, error)
            daemon.fs("sync_all")
    listings = {}

    def alike():
        for daemon in daemons:
            listings[daemon.name] = sorted(daemon.names(directory))
        return all(listed == listings[daemons[0].name] for listed in listings.values())

    try:
        wait_until(alike, f"{what}: the daemons list {directory} alike", deadline=30, pause=0.2)
    except AssertionError as error:
        raise AssertionError(f"{error}: {listings}") from None
    return listings[daemons[0].name]


MAKES = ("create", "open_w", "create_dir", "move")


@pytest.mark.parametrize("kind", MAKES)
@pytest.mark.parametrize("end", ["stopped", "killed"])
def test_a_make_under_a_lock_that_was_lost_is_dropped_and_the_next_holders_make_stands(daemons, kind, end):
    a = daemons("a")
    b = daemons("b")
    for trial in range(TRIALS):
        what = f"trial {trial}, {kind}, {end}"
        directory = shared_dir(a, b, "made")
        for daemon in (a, b):
            daemon.write_file(f"{directory}/from-{daemon.name}", daemon.name.encode())
            daemon.fs("sync_all")
        for daemon in (a, b):
            wait_until(lambda daemon=daemon: len(daemon.names(directory)) == 2, f"{what}: {daemon.name} lists both")
        path = f"{directory}/new"

        with Caught(a, MADE, lambda: send_make(a, kind, path, f"{directory}/from-a")) as caught:
            if end == "killed":
                # b waits for the directory's lock until the hub's collector
                # takes it from the dead a, which starts again only then.
                a.kill()
                b_made, b_result = made_by(b, kind, path, f"{directory}/from-b")
                a.start_linked()
                a_outcome = None
            else:

                def b_makes_it():
                    return made_by(b, kind, path, f"{directory}/from-b")

                b_made, b_result = stopped(a, b_makes_it)
                caught.release()
                a_outcome = outcome(a)
        if kind in ("create", "open_w") and b_made:
            b.fs("close", b_result)

        a_told = False
        if a_outcome is not None:
            state, value = a_outcome
            if state == "error":
                assert value.errno == errno.ENOLCK, f"{what}: a's make failed otherwise: {value}"
                a_told = True
            elif kind in ("create", "open_w"):
                # The handle of a made file: its first write or its close
                # tells what became of the make.
                try:
                    a.fs("write", value, b"a", 0)
                    a.fs("close", value)
                except RemoteError as error:
                    assert error.errno == errno.ENOLCK, f"{what}: {error}"
                    a_told = True
                    a.fs("close", value)
        if end == "stopped" and b_made and kind != "open_w":
            # a's make did not reach the hub: a heard so, at its make, its
            # handle or its next sync.
            if not a_told:
                with pytest.raises(RemoteError) as told:
                    a.fs("sync_all")
                assert told.value.errno == errno.ENOLCK, (what, told.value)
        listed = settle([a, b], directory, what)
        assert not [name for name in listed if "conflicted" in name], f"{what}: {listed}"
        assert listed.count("new") == 1, f"{what}: {listed}"
        if kind == "move" and b_made:
            assert sorted(listed) == ["from-a", "new"], f"{what}: a's move is undone: {listed}"
            assert b.read_file(path) == b"b" and a.read_file(path) == b"b", what
        # Listed a while later too: nothing of a's undone make comes back.
        assert sorted(a.names(directory)) == listed and sorted(b.names(directory)) == listed, what


@pytest.mark.parametrize("end", ["stopped", "killed"])
def test_a_delete_under_a_lock_that_was_lost_leaves_the_next_holders_write(daemons, end):
    a = daemons("a")
    b = daemons("b")
    for trial in range(TRIALS):
        what = f"trial {trial}, {end}"
        path = shared_file(a, b, "deleted", b"o" * 100)
        mine = a.fs("open", path, "r+", "exclusive")
        with Caught(a, DELETED, lambda: a.send("fs", "delete", path)) as caught:

            def b_writes_it():
                theirs = wait_until(lambda: b_takes(b, path), f"{what}: b takes {path}", deadline=RELEASE_DEADLINE,
                                    pause=0.2)
                assert theirs != "gone", f"{what}: a's delete reached the hub while its lock was a's"
                b.fs("write", theirs, b"b" * 10, 50)
                b.fs("close", theirs)

            if end == "killed":
                a.kill()
                b_writes_it()
                a.start_linked()
            else:
                stopped(a, b_writes_it)
                caught.release()
                state, value = outcome(a)
                assert state == "ok" or value.errno == errno.ENOLCK, f"{what}: {value}"
                with pytest.raises(RemoteError) as closed:
                    a.fs("close", mine)
                assert closed.value.errno == errno.ENOLCK, (what, closed.value)
        expected = b"o" * 50 + b"b" * 10 + b"o" * 40
        for daemon in (a, b):
            try:
                daemon.fs("sync_all")
            except RemoteError as error:
                assert error.errno == errno.ENOLCK, (what, error)
        for daemon in (a, b):
            wait_until(lambda daemon=daemon: daemon.content(path) == expected,
                       f"{what}: {daemon.name} reads b's write ({daemon.content(path)!r})", deadline=30, pause=0.2)


def b_takes(daemon, path):
    """The handle of an "exclusive" open, None while another daemon holds the
    file, "gone" once the path names nothing."""
    try:
        return daemon.fs("open", path, "r+", "exclusive")
    except RemoteError as error:
        if error.kind == "FileNotFoundError":
            return "gone"
        assert "Locking exception" in error.message, error
        return None


def b_takes_to_append(daemon, path):
    try:
        return daemon.fs("open", path, "a", "exclusive")
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None


@pytest.mark.parametrize("end", ["stopped", "killed"])
def test_a_dropped_write_leaves_no_size_behind(daemons, end):
    a = daemons("a")
    b = daemons("b")
    for trial in range(TRIALS):
        what = f"trial {trial}, {end}"
        path = shared_file(a, b, "grown", b"o" * 100)
        mine = a.fs("open", path, "r+", "exclusive")
        pushes = a.logs().count(PUSHED)
        a.fs("write", mine, b"x" * 200, 100)
        # a's synchronisation sends what it holds of the file meanwhile: the
        # size of the write, its bytes still in a's data cache.
        wait_until(lambda: a.logs().count(PUSHED) > pushes, f"{what}: a pushes after its write", pause=0.2)

        def b_writes_it():
            theirs = wait_until(lambda: b_takes(b, path), f"{what}: b takes {path}", deadline=RELEASE_DEADLINE,
                                pause=0.2)
            assert b.fs("read", theirs, 400, 0) == b"o" * 100, f"{what}: a's unacknowledged write reached b"
            b.fs("write", theirs, b"b" * 10, 0)
            b.fs("close", theirs)

        if end == "killed":
            a.kill()
            b_writes_it()
            a.start_linked()
        else:
            stopped(a, b_writes_it)
            with pytest.raises(RemoteError) as closed:
                a.fs("close", mine)
            assert closed.value.errno == errno.ENOLCK, (what, closed.value)
        theirs = b"b" * 10 + b"o" * 90
        again = wait_until(lambda: b_takes(a, path), f"{what}: a takes {path} again", deadline=RELEASE_DEADLINE,
                           pause=0.2)
        try:
            assert a.fs("read", again, 400, 0) == theirs, f"{what}: a reads the file at its dropped size"
        finally:
            a.fs("close", again)
        appending = wait_until(lambda: b_takes_to_append(a, path), f"{what}: a opens {path} to append",
                               deadline=RELEASE_DEADLINE, pause=0.2)
        try:
            a.fs("write", appending, b"A" * 5)
        finally:
            a.fs("close", appending)
        for daemon in (a, b):
            wait_until(lambda daemon=daemon: daemon.content(path) == theirs + b"A" * 5,
                       f"{what}: {daemon.name} reads b's bytes and a's append ({daemon.content(path)!r})",
                       deadline=30, pause=0.2)


def b_creates(daemon, path):
    """The handle of the made file, None while another daemon holds the
    directory's lock."""
    try:
        return daemon.fs("create", path)
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None


def writes_and_both_read(a, b, made, path, what):
    """a writes through the handle of its make that stood, closes it and
    syncs: both daemons read the bytes."""
    a.fs("write", made, b"abc", 0)
    a.fs("close", made)
    a.fs("sync_all")
    for daemon in (a, b):
        wait_until(lambda daemon=daemon: daemon.content(path) == b"abc",
                   f"{what}: {daemon.name} reads a's write to its make ({daemon.content(path)!r})", deadline=30,
                   pause=0.2)


# Where a push's answer has come back from the hub, before the daemon's
# synchronisation takes it in.
ANSWERED = "MetaStoreProxy.Apply.Answered"
DROPPING = "Dropping what"


def test_a_make_the_hub_took_before_the_lock_was_lost_stands(daemons):
    a = daemons("a")
    b = daemons("b")
    for trial in range(TRIALS):
        what = f"trial {trial}"
        directory = shared_dir(a, b, "kept")
        a.fs("sync_all")
        path = f"{directory}/new"
        fired = a.times_fired(ANSWERED)
        a.set_condition(HOLD)
        a.arm(ANSWERED, "Hold")
        try:
            made = a.fs("create", path)
            # The hub holds the make: its push went while the lock was a's.
            wait_until(lambda: a.times_fired(ANSWERED) > fired, f"{what}: the hub answers a's push of its make")
            wait_until(lambda: "new" in b.names(directory), f"{what}: a's make reaches b")
            dropping = a.logs().count(DROPPING)

            def b_makes_beside_it():
                other = wait_until(lambda: b_creates(b, f"{directory}/other"),
                                   f"{what}: the hub gives a's lock of {directory} to b", deadline=RELEASE_DEADLINE,
                                   pause=0.2)
                b.fs("close", other)

            # a's locks go before it takes the answer in.
            stopped(a, b_makes_beside_it)
            wait_until(lambda: a.logs().count(DROPPING) > dropping, f"{what}: a drops what its lost locks left",
                       deadline=RELEASE_DEADLINE)
        finally:
            a.reset_condition(HOLD)
            a.disarm(ANSWERED)
        writes_and_both_read(a, b, made, path, what)
        for daemon in (a, b):
            wait_until(lambda daemon=daemon: sorted(daemon.names(directory)) == ["new", "other"],
                       f"{what}: {daemon.name} lists both makes", deadline=30, pause=0.2)


# Holds a daemon's pushes back: its synchronisation waits, the rest of the
# daemon runs on.
PAUSE_PUSHES = "PauseRemoteSync"
DROPPED = "No renewal of the file locks was heard for too long"


def a_creates(daemon, path):
    """The handle of the made file, None while the daemon's locks are not
    trusted again after their loss."""
    try:
        return daemon.fs("create", path)
    except RemoteError as error:
        assert error.errno == errno.ENOLCK, error
        return None


def test_a_handle_whose_lock_went_with_an_earlier_loss_takes_no_later_change_with_it(daemons):
    a = daemons("a")
    b = daemons("b")
    for trial in range(TRIALS):
        what = f"trial {trial}"
        directory = shared_dir(a, b, "later")
        ranges = shared_file(a, b, "ranges", b"o" * 100)
        held = shared_file(a, b, "held", b"h" * 10)
        # A handle kept open across a lock and an unlock of its range, as a
        # program that locks ranges in rounds keeps it.
        kept = a.fs("open", ranges, "r+")
        assert a.fs("lock_byte_range", kept, 0, 10, "exclusive", False) is True, what
        a.fs("unlock_byte_range", kept, 0, 10)
        mine = a.fs("open", held, "r+", "exclusive")
        dropped = a.logs().count(DROPPED)
        theirs = stopped(a, lambda: wait_until(lambda: b_takes(b, held), f"{what}: the hub gives a's lock to b",
                                               deadline=RELEASE_DEADLINE, pause=0.2))
        b.fs("close", theirs)
        wait_until(lambda: a.logs().count(DROPPED) > dropped, f"{what}: a drops its lost locks")
        with pytest.raises(RemoteError) as lost:
            a.fs("write", mine, b"m", 0)
        assert lost.value.errno == errno.ENOLCK, (what, lost.value)
        with pytest.raises(RemoteError) as closed:
            a.fs("close", mine)
        assert closed.value.errno == errno.ENOLCK, (what, closed.value)
        # A make under a lock granted since, its records still unsent, then
        # the kept handle's next call, which meets the earlier loss.
        path = f"{directory}/new"
        a.set_condition(PAUSE_PUSHES)
        try:
            made = wait_until(lambda: a_creates(a, path), f"{what}: a makes {path} under a new lock")
            with pytest.raises(RemoteError) as stale:
                a.fs("lock_byte_range", kept, 0, 10, "exclusive", False)
            assert stale.value.errno == errno.ENOLCK, (what, stale.value)
        finally:
            a.reset_condition(PAUSE_PUSHES)
        with pytest.raises(RemoteError) as closed:
            a.fs("close", kept)
        assert closed.value.errno == errno.ENOLCK, (what, closed.value)
        writes_and_both_read(a, b, made, path, what)
