"""A stop is a barrier for every change, locked or not, as users meet it
with daemons in processes of their own on the hub-backed kelsum: a program
that changes the kelsum and then unlinks or stops its daemon at once, with
no `sync_all` between (a clean-up's final `delete_dir(top, True)`, a
rewrite of a file, which take no lock: daemon B made what they change),
has its change at the hub once the call returned. The daemon is killed
right after, so that nothing of a later run could send it; daemon B reads
the change. With the hub out of reach the stop still ends
in bounded time, and the change stays in the daemon's local stores: started
again on its folders, the daemon sends it.

The file runs TRIALS trials of each case (3 unless
ORVIK_CHANGES_BEFORE_A_STOP_TRIALS says)."""

import os
import time
import uuid

import pytest

from daemons import shared_file, wait_until

TRIALS = int(os.environ.get("ORVIK_CHANGES_BEFORE_A_STOP_TRIALS", "3"))
OLD, NEW = b"o" * 100, b"n" * 5000
# A stop with the hub out of reach gives up on its last push within this.
OUT_OF_REACH_STOP = 60
# What a daemon's metadata store logs when it loses the hub.
OFFLINE = "Switched to offline mode."


def tree(maker, reader):
    """A directory of a few files and a subdirectory that `maker` made and
    synchronised, once `reader` lists it."""
    top = f"/top-{uuid.uuid4().hex[:8]}"
    maker.fs("create_dir", top)
    maker.fs("create_dir", top + "/inner")
    for name in ("a", "b", "inner/c"):
        maker.write_file(f"{top}/{name}", OLD)
    maker.fs("sync_all")
    wait_until(lambda: reader.fs("file_exists", top + "/inner/c"), f"{top} reaches {reader.name}")
    return top


@pytest.mark.parametrize("change", ["delete_dir", "rewrite"])
@pytest.mark.parametrize("then", ["unlink", "stop"])
def test_a_change_made_just_before_a_stop_is_at_the_hub_once_the_stop_returned(daemon_processes, change, then):
    b = daemon_processes("b").start_linked()
    for trial in range(TRIALS):
        a = daemon_processes(f"a{trial}").start_linked()
        path = tree(b, a) if change == "delete_dir" else shared_file(b, a, "rewritten", OLD)
        a.worker("then_signal", "SIGKILL", "change_then", change, path, NEW, then)
        a.kill()
        b.fs("sync_all")
        if change == "delete_dir":
            assert not b.fs("dir_exists", path), f"trial {trial}: {then}: b still lists {b.tree(path)}"
        else:
            assert b.read_file(path) == NEW, f"trial {trial}: {then}: b reads the old bytes"
        a.remove_directories()


def test_a_stop_out_of_the_hubs_reach_ends_and_the_next_start_sends_its_change(daemon_processes, stalled_hub):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(b, a, "stopped-away", OLD)
    offline = a.logs().count(OFFLINE)
    stalled_hub.cut()
    # A's stores have noticed that the hub is gone: the change is made
    # apart, as every change out of the hub's reach.
    wait_until(lambda: a.logs().count(OFFLINE) > offline, "a's metadata store goes offline")
    began = time.monotonic()
    a.worker("change_then", "rewrite", path, NEW, "stop")
    took = time.monotonic() - began
    assert took < OUT_OF_REACH_STOP, took
    a.close()
    stalled_hub.restore()
    a.start_linked()
    a.sync_all_once_back()
    wait_until(lambda: b.read_file(path) == NEW, "a's change reaches b once a is back")
