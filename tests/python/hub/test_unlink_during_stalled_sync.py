"""An unlink while another thread of the program waits in `sync_all` for a
hub that no longer answers (its link stalled: the connections stay open,
nothing comes back). The sync's wait for the metadata's synchronisation is
withdrawn at once: its caller hears that the file system is no longer
usable, and the unlink takes no longer than an unlink at the same stalled
hub with nothing waiting (whose own shutdown waits out its calls' time-out,
about a minute), instead of waiting out the pass's time-out first. The
thread hears it only once the unlink returns, as the unlink keeps the
interpreter's lock throughout.

Only the unlink: a stop ends its link the same way, and a second pair of
measurements of a minute or more each would take the file past the three
minutes a file of these tests may take on a loaded machine."""

import time
import uuid

import pytest

from daemons import wait_until

# The thread's call has ended by the time the unlink returns.
ANSWER_DEADLINE = 5
# What the waited unlink may take beyond the plain one, measured on the same
# stalled hub: its withdrawn sync ends at once, so only the noise of a
# loaded machine; the pass's time-out it would otherwise wait out first is
# about a minute.
MARGIN = 15
# Both unlinks wait out the calls' time-out at the stalled hub, about a minute.
UNLINK_DEADLINE = 150


def timed_unlink(daemon, deadline):
    began = time.monotonic()
    daemon.call("worker", "unlink", deadline=deadline)
    return time.monotonic() - began


def test_an_unlink_withdraws_a_sync_that_waits_for_a_stalled_hub(daemon_processes, stalled_hub):
    plain = daemon_processes("plain").start_linked()
    b = daemon_processes("b").start_linked()
    path = f"/synced-{uuid.uuid4().hex[:8]}"
    # Made and at the hub (a make under the directory's lock that is not
    # there yet goes should the lock lapse while the hub stalls), then
    # rewritten without a lock, which waits in b's stores.
    b.write_file(path, b"made")
    b.fs("sync_all")
    b.worker("write_through_open", path, "w", b"s" * 100, 0)
    stalled_hub.stall()

    plain_took = timed_unlink(plain, UNLINK_DEADLINE)

    requested = b.logs().count("Sync requested")
    b.worker("call_in_thread", "sync_all")
    wait_until(lambda: b.logs().count("Sync requested") > requested, "b's sync starts", pause=0.02)
    took = timed_unlink(b, plain_took + MARGIN)

    outcome = b.worker("thread_outcome", ANSWER_DEADLINE)
    assert outcome != "running"
    assert outcome.get("error") == "RuntimeError", outcome
    assert "no longer usable" in outcome["message"], outcome
    assert took <= plain_took + MARGIN, (took, plain_took)

    # Once the hub answers again, b links again and syncs what it wrote.
    stalled_hub.restore()
    b.link()
    b.sync_all_once_back()
    assert b.read_file(path) == b"s" * 100
