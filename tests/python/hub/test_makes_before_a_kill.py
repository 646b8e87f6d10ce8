"""What a daemon made before it was killed, as users meet it with a daemon in
a process of its own on the hub-backed kelsum, killed with SIGKILL and
started again: every new name is made under its directory's lock, and a
start drops what the former run made under a lock and never sent.

- Files made before the kill that reached the hub are the daemon's own after
  its start: written through a handle, closed and synced, with no ENOLCK.
  The start took every make of the former run for unsent, as it asked
  before the metadata store had heard from the hub how far the node's
  changes got there: it dropped them and refused each file's handles as
  made under a lost lock (and in a directory of thousands of pinned files
  it never finished)."""

import gzip
import glob
import os
import uuid

from daemons import shared_dir, wait_until

# Where a make under a lock stands once it is in the local stores, before
# its call returns; held there (its actor takes other calls meanwhile), it is
# named among the makes under way until the kill, whatever the node's
# heartbeat settled of the others.
MADE = "FileSystem.LockedMake.Made"
HOLD = "DebugPoint.AwaitHold"
FILES = 20


def log_lines(daemon, text):
    """The lines of the daemon's current process that hold `text`, in its log
    files, the rotated ones among them."""
    marker = f" | {daemon.process.pid} | "
    found = []
    for path in glob.glob(os.path.join(daemon.settings["configPath"], "log", "*")):
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt", errors="replace") as log:
            found += [line for line in log if marker in line and text in line]
    return found


def test_files_made_before_a_kill_that_reached_the_hub_stay_the_daemons_own(daemon_processes):
    a = daemon_processes("a", debug=True).start_linked()
    b = daemon_processes("b").start_linked()
    top = shared_dir(a, b, "made-before-a-kill")
    for number in range(FILES):
        a.fs("close", a.fs("create", f"{top}/f{number}"))
    held = f"{top}/held"
    a.set_condition(HOLD)
    a.arm(MADE, "AwaitHold")
    a.send("fs", "create", held)
    wait_until(lambda: a.times_fired(MADE) > 0, f"a reaches {MADE}")
    expected = sorted([f"f{number}" for number in range(FILES)] + ["held"])
    # The node's synchronisation sends the makes meanwhile.
    wait_until(lambda: sorted(b.names(top)) == expected, "b lists every file a made")
    a.kill()
    a.start_linked()

    assert sorted(a.names(top)) == expected
    for path in (f"{top}/f0", f"{top}/f{FILES - 1}", held):
        handle = a.fs("open", path, "r+")
        a.fs("write", handle, b"after the start", 0)
        a.fs("close", handle)
    a.fs("sync_all")
    # Nothing was dropped: no directory was read again for it.
    assert not log_lines(a, "Refresh for folder")
    for path in (f"{top}/f0", held):
        wait_until(lambda path=path: b.content(path) == b"after the start", f"b reads what a wrote to {path}")
