"""A lock call that times out at its daemon while the hub goes on waiting
for the file, and then grants it, as users meet it with daemons in
processes of their own on a hub-backed kelsum of their own. Daemon A holds
a file by an "exclusive" open; B's "exclusive" open of it waits at the hub,
whose blocking lock calls poll a refused file for HUB_WAIT_MS here, longer
than B waits for the answer ("MetadataUpdatesTimeout", one second, which B
sets in its local settings while it runs, with no restart), so B's open
fails with a time-out. A then
lets go, and the hub grants the file to the call B gave up on. B, which
never learned it got the lock, gives it back at its next renewal, and A's
new "exclusive" open is granted within its own wait at the hub, instead of
being refused until B's daemon would have given the lock back two minutes
later.

Each trial takes a few seconds; the file runs TRIALS of them (20 unless
ORVIK_TIMED_OUT_LOCK_TRIALS says), each on a file of its own."""

import os
import uuid

import pytest

from conftest import _daemons_on, _lock_waiting_kelsum
from daemons import RemoteError, wait_until

TRIALS = int(os.environ.get("ORVIK_TIMED_OUT_LOCK_TRIALS", "20"))
# Well past B's time-out (one second, checked once a second), well within
# A's (the default minute).
HUB_WAIT_MS = 20000
# B's log line once it has given back what the hub granted its failed call.
GIVEN_BACK = "locks the hub granted failed lock calls"
# A lets go of a file it closed at its renewal that names the file wanted;
# the hub then grants B's call, and B's next renewal gives it back.
GIVE_BACK_DEADLINE = 30


@pytest.fixture(scope="module")
def waiting_peers(tmp_path_factory):
    with _lock_waiting_kelsum(tmp_path_factory, "peers-timed-out-locks", HUB_WAIT_MS) as running:
        yield running


@pytest.fixture
def daemons(tmp_path, waiting_peers):
    with _daemons_on(tmp_path, waiting_peers) as make:
        yield lambda name: make(name, waiting_peers.token)


def test_a_lock_the_hub_grants_a_timed_out_call_is_given_back_and_the_file_locks_again_at_once(daemons):
    a = daemons("a")
    b = daemons("b")
    # The setting takes effect at once: B's running proxy of the hub waits
    # the new second from its next call on.
    b.rest("PUT", "config/local", **{"RemoteKeystore.MetadataUpdatesTimeout": "1"})
    for trial in range(TRIALS):
        path = f"/timed-out-{uuid.uuid4().hex[:8]}.db"
        a.write_file(path, b"a" * 100)
        a.fs("sync_all")
        wait_until(lambda: b.fs("file_exists", path), f"trial {trial}: {path} reaches b")
        held = a.fs("open", path, "r+", "exclusive")

        given_back = b.logs().count(GIVEN_BACK)
        with pytest.raises(RemoteError) as timed_out:
            b.fs("open", path, "r+", "exclusive")
        assert "Locking exception" not in timed_out.value.message, f"trial {trial}: the hub answered b"

        a.fs("close", held)
        wait_until(lambda: b.logs().count(GIVEN_BACK) > given_back,
                   f"trial {trial}: b gives back what the hub granted its call", deadline=GIVE_BACK_DEADLINE)
        again = a.fs("open", path, "r+", "exclusive")
        a.fs("write", again, b"c" * 100, 0)
        a.fs("close", again)
        assert a.alive() and b.alive()
