"""What a lock protects reaches its next holder on every road a lock leaves a
daemon by, and what was made under a lock that was lost never reaches the
hub, as users meet it with daemons in processes of their own on the
hub-backed kelsum:

- byte-range writers that keep one handle open across their rounds (lock,
  read, write, read again, unlock), as programs use byte-range locks: each
  unlock hands the range on only once what was written under it is at the
  hub, so the next holder reads it;
- a daemon stopped past the collector's wait and woken: its next "exclusive"
  open is a new lock, and what it writes under that lock survives the touch
  of an old handle whose lock was lost;
- a daemon stopped right after it changed a file it holds "exclusive"
  other than through the locked handle (a delete or a size change by path,
  a write through a handle opened without a lock): the next holder's
  acknowledged write stays, and the stale change never comes over it;
- an unlock after the lock was lost says so, as every other call on that
  handle does.

This hub tells its clients the collector's wait (10 s, the shortest a
client can honour), so each stopped trial waits about 12 s: each case runs
TRIALS trials (1 unless ORVIK_LOCK_FENCE_TRIALS says); the handle-keeping
range writers run ROUNDS rounds of their history (2 unless
ORVIK_LOCK_FENCE_ROUNDS says)."""

import errno
import os
import signal

import pytest

from conftest import STOPPED_HOLDERS_SILENCE_MS as SILENCE_MS, _daemons_on, _stopped_holders_kelsum
from daemons import RemoteError, shared_file, wait_until

TRIALS = int(os.environ.get("ORVIK_LOCK_FENCE_TRIALS", "1"))
ROUNDS = int(os.environ.get("ORVIK_LOCK_FENCE_ROUNDS", "2"))
RELEASE_DEADLINE = SILENCE_MS / 1000 + 30
# Slots of one block of the file: the byte-range writers' bytes meet in
# every daemon's copy of that block.
SLOT = 512
SLOTS = 20


@pytest.fixture(scope="module")
def fence_root(tmp_path_factory):
    return tmp_path_factory.mktemp("peers-fences")


@pytest.fixture(scope="module")
def fence_peers(fence_root):
    with _stopped_holders_kelsum(fence_root) as running:
        yield running


@pytest.fixture
def daemons(tmp_path, fence_peers):
    with _daemons_on(tmp_path, fence_peers) as make:
        yield lambda name: make(name, fence_peers.token)


def assert_lost(call, what):
    with pytest.raises(RemoteError) as lost:
        call()
    assert lost.value.errno == errno.ENOLCK and "lock was lost" in lost.value.message, (what, lost.value)


def tag(name, step, slot):
    return f"{name}{step:03d}{slot:03d}".encode().ljust(SLOT, b".")


class RangeModel:
    """What each slot holds after each acknowledged write: every read under
    a range lock sees exactly this."""

    def __init__(self):
        self.slots = [b"\0" * SLOT] * SLOTS

    def expect(self, first, last):
        return [self.slots[slot] for slot in range(first, last + 1)]

    def wrote(self, first, last, name, step):
        for slot in range(first, last + 1):
            self.slots[slot] = tag(name, step, slot)


def locked_round(daemon, handle, first, last, write, name, step, model, what):
    """One round as a program runs it on a handle it keeps open: lock the
    slots (blocking), read them, write this round's tag into them (when
    `write`), read them back, unlock."""
    offset, length = first * SLOT, (last - first + 1) * SLOT
    assert daemon.fs("lock_byte_range", handle, offset, length, "write" if write else "shared"), what
    try:
        seen = [daemon.fs("read", handle, SLOT, slot * SLOT) for slot in range(first, last + 1)]
        assert seen == model.expect(first, last), f"{what}: {daemon.name} reads slots {first}-{last} stale"
        if write:
            for slot in range(first, last + 1):
                daemon.fs("write", handle, tag(name, step, slot), slot * SLOT)
            model.wrote(first, last, name, step)
            seen = [daemon.fs("read", handle, SLOT, slot * SLOT) for slot in range(first, last + 1)]
            assert seen == model.expect(first, last), f"{what}: {daemon.name} reads its own write back"
    finally:
        daemon.fs("unlock_byte_range", handle, offset, length)


# The shortest history the random rounds found: C's own older write of
# slots 8-9 came back over A's once C locked them again.
HISTORY = (("c", 7, 12, True), ("a", 7, 9, True), ("b", 12, 16, True), ("c", 12, 18, False),
           ("c", 8, 15, True), ("a", 10, 13, True), ("b", 6, 8, True), ("c", 6, 16, False))


def test_range_writers_that_keep_their_handle_open_read_the_last_holders_bytes(daemons):
    named = {name: daemons(name) for name in "abc"}
    for trial in range(TRIALS):
        path = shared_file(named["a"], named["b"], "kept-handles", b"\0" * (SLOT * SLOTS), ".bin")
        wait_until(lambda: named["c"].fs("file_exists", path), f"{path} reaches c")
        handles = {name: daemon.fs("open", path, "r+") for name, daemon in named.items()}
        model = RangeModel()
        try:
            for round_ in range(ROUNDS):
                for step, (name, first, last, write) in enumerate(HISTORY):
                    locked_round(named[name], handles[name], first, last, write, name, round_ * 100 + step, model,
                                 f"trial {trial}, round {round_}, step {step}")
        finally:
            for name, handle in handles.items():
                named[name].fs("close", handle)
        for daemon in named.values():
            daemon.fs("sync_all")
        expected = b"".join(model.slots)
        for daemon in named.values():
            wait_until(lambda daemon=daemon: daemon.read_file(path) == expected,
                       f"trial {trial}: {daemon.name} reads every acknowledged write", deadline=30, pause=0.2)


def take(daemon, path):
    """The handle of an "exclusive" open of `path`, None while another
    daemon holds the file."""
    try:
        return daemon.fs("open", path, "r+", "exclusive")
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None


def stop_past_the_collectors_wait(stopped, meanwhile):
    """Stops `stopped` (SIGSTOP) while `meanwhile()` runs and returns, which
    waits out the collector's wait itself; then wakes it."""
    os.kill(stopped.process.pid, signal.SIGSTOP)
    try:
        return meanwhile()
    finally:
        os.kill(stopped.process.pid, signal.SIGCONT)


@pytest.mark.parametrize("touch", ["read", "write"])
def test_the_drop_behind_a_lost_handle_keeps_what_a_new_lock_wrote(daemons, touch):
    a = daemons("a")
    b = daemons("b")
    for trial in range(TRIALS):
        lost_path = shared_file(a, b, "lost", b"o" * 100)
        kept_path = shared_file(a, b, "kept", b"o" * 100)
        lost = a.fs("open", lost_path, "r+", "exclusive")
        a.fs("write", lost, b"x" * 100, 0)

        def b_takes_it():
            theirs = wait_until(lambda: take(b, lost_path), f"trial {trial}: the hub gives a's lock to b",
                                deadline=RELEASE_DEADLINE, pause=0.2)
            b.fs("close", theirs)

        stop_past_the_collectors_wait(a, b_takes_it)
        # A new lock, trusted: taken once a's locking client has renewed.
        kept = wait_until(lambda: take(a, kept_path), f"trial {trial}: a opens {kept_path} again",
                          deadline=RELEASE_DEADLINE, pause=0.2)
        a.fs("write", kept, b"k" * 100, 0)
        if touch == "read":
            assert_lost(lambda: a.fs("read", lost, 100, 0), f"trial {trial}: the read of the lost handle")
        else:
            assert_lost(lambda: a.fs("write", lost, b"y" * 100, 0), f"trial {trial}: the write of the lost handle")
        a.fs("close", kept)
        assert_lost(lambda: a.fs("close", lost), f"trial {trial}: the close of the lost handle")
        assert a.read_file(kept_path) == b"k" * 100, f"trial {trial}: a reads its write under the new lock"
        theirs = wait_until(lambda: take(b, kept_path), f"trial {trial}: b takes {kept_path}",
                            deadline=RELEASE_DEADLINE, pause=0.2)
        try:
            assert b.fs("read", theirs, 100, 0) == b"k" * 100, f"trial {trial}: the next holder reads a's write"
        finally:
            b.fs("close", theirs)
        a.fs("sync_all")
        b.fs("sync_all")
        assert a.read_file(lost_path) == b"o" * 100, f"trial {trial}: the write under the lost lock is dropped"
        assert b.read_file(lost_path) == b"o" * 100, f"trial {trial}"


GONE = "gone"


def take_unless_gone(daemon, path):
    """As `take`, or GONE once `path` names nothing."""
    try:
        return daemon.fs("open", path, "r+", "exclusive")
    except RemoteError as error:
        if error.kind == "FileNotFoundError":
            return GONE
        assert "Locking exception" in error.message, error
        return None


# Changes of a file the daemon holds "exclusive" that do not go through the
# locked handle: a path call, or a handle opened without a lock. The next
# holder writes bytes apart from each (a write, an extension), so that the
# file store would lay the stale change over its version rather than give
# way. (A move away is at the hub when it returns, as every move under the
# lock of the directory it makes its name in.)
PATH_CHANGES = ("delete", "set_end_of_file", "write_apart")
THEIRS = (50, b"b" * 10)


def change_apart_from_the_lock(daemon, kind, path):
    if kind == "delete":
        daemon.fs("delete", path)
    elif kind == "set_end_of_file":
        daemon.fs("set_end_of_file", path, 300)
    else:
        other = daemon.fs("open", path, "r+")
        try:
            daemon.fs("write", other, b"w" * 10, 0)
        finally:
            daemon.fs("close", other)


@pytest.mark.parametrize("kind", PATH_CHANGES)
def test_a_change_of_a_locked_file_beside_its_handle_never_reaches_the_hub_over_the_next_holder(daemons, kind):
    a = daemons("a")
    b = daemons("b")
    offset, data = THEIRS
    for trial in range(TRIALS):
        path = shared_file(a, b, "beside", b"o" * 100)
        mine = a.fs("open", path, "r+", "exclusive")
        # The change returns; the daemon stops before its own synchronisation
        # would send anything, and stays stopped past the collector's wait.
        change_apart_from_the_lock(a, kind, path)
        os.kill(a.process.pid, signal.SIGSTOP)
        try:
            # b waits for the file's lock until the hub's collector takes it
            # from a, unless a's change took the file away at the hub first.
            theirs = wait_until(lambda: take_unless_gone(b, path), f"trial {trial}: b takes {path}",
                                deadline=RELEASE_DEADLINE, pause=0.2)
            if theirs != GONE:
                b.fs("write", theirs, data, offset)
                b.fs("close", theirs)
        finally:
            os.kill(a.process.pid, signal.SIGCONT)
        try:
            a.fs("close", mine)
        except RemoteError as error:
            assert error.errno == errno.ENOLCK, f"trial {trial}: {error}"
        for daemon in (a, b):
            daemon.fs("sync_all")
        if theirs == GONE:
            # a's delete was at the hub when it returned.
            assert kind == "delete", f"trial {trial}: b could not open {path}"
            expected = None
        else:
            # b's acknowledged write stays, and nothing of a's comes over it.
            expected = b"o" * offset + data + b"o" * (100 - offset - len(data))
        for daemon in (a, b):
            wait_until(lambda daemon=daemon: daemon.content(path) == expected,
                       f"trial {trial}: {daemon.name} reads {path} as {expected!r} (after the syncs: "
                       f"{daemon.content(path)!r})", deadline=15, pause=0.2)


def test_an_unlock_after_the_lock_was_lost_says_so(daemons):
    a = daemons("a")
    b = daemons("b")
    for trial in range(TRIALS):
        path = shared_file(a, b, "unlocked", b"o" * 100, ".bin")
        mine = a.fs("open", path, "r+")
        assert a.fs("lock_byte_range", mine, 0, 100, "write")
        a.fs("write", mine, b"m" * 100, 0)
        theirs = b.fs("open", path, "r+")

        def b_locks_it():
            assert b.fs("lock_byte_range", theirs, 0, 100, "write"), f"trial {trial}"
            assert b.fs("read", theirs, 100, 0) == b"o" * 100, f"trial {trial}: a's write was not acknowledged"
            b.fs("write", theirs, b"t" * 100, 0)
            b.fs("unlock_byte_range", theirs, 0, 100)

        stop_past_the_collectors_wait(a, b_locks_it)
        assert_lost(lambda: a.fs("unlock_byte_range", mine, 0, 100), f"trial {trial}: the unlock")
        assert_lost(lambda: a.fs("close", mine), f"trial {trial}: the close")
        b.fs("close", theirs)
        for daemon in (a, b):
            daemon.fs("sync_all")
        for daemon in (a, b):
            wait_until(lambda daemon=daemon: daemon.read_file(path) == b"t" * 100,
                       f"trial {trial}: {daemon.name} reads b's write")
