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
  it never finished).
- Files made before the kill that never reached the hub go at the start,
  in a directory of pinned files that did: the directory is read again from
  the hub once for all of them, not once for each (each read fetched every
  pinned file of it again). An unsent directory goes with the file made in
  it, whose bytes wait in the data cache, and the daemon's locks work on
  (the directory went first, the file's records could no longer be read
  through it, and every drop failed: the node pushed nothing again)."""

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
# Keeps the node's synchronisation from pushing while set.
NO_PUSH = "PauseRemoteSync"
FILES = 20
PINNED = 200
UNSENT = 200
LONG_CALL = 300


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


def test_a_start_reads_a_directory_of_pinned_files_once_for_all_the_files_it_drops_from_it(daemon_processes):
    a = daemon_processes("a", debug=True).start_linked()
    top = "/dropped-beside-pins-" + uuid.uuid4().hex[:8]
    a.make_files(top, PINNED, deadline=LONG_CALL)
    for number in range(PINNED):
        a.rest("PUT", "pin", path=f"{top}/f{number}")
    a.fs("sync_all")
    a.set_condition(NO_PUSH)
    for number in range(UNSENT):
        a.fs("close", a.fs("create", f"{top}/unsent{number}"))
    a.kill()
    a.start_linked()
    a.fs("sync_all")

    pinned = sorted(f"f{number}" for number in range(PINNED))
    assert sorted(a.names(top)) == pinned
    # The reads run in calls of their own after the drop: the daemon's log
    # tells when each has ended, read or failed.
    def reads_ended():
        ended = len(log_lines(a, "Refresh completed for folder")) + len(log_lines(a, "were not read again"))
        return 0 < len(log_lines(a, "Refresh for folder")) == ended

    wait_until(reads_ended, "the reads of the drop have ended")
    reads = log_lines(a, "Refresh for folder")
    assert len(reads) == 1, f"{len(reads)} reads of directories: {reads[:3]}"
    # What the start fetched follows the files: each read of the directory
    # fetched every entry and every pinned file of it again.
    keys = a.rest("GET", "metastore/stats")["totalCacheFetchedKeys"]
    assert keys < 4 * (PINNED + UNSENT), f"{keys} keys fetched from the hub"
    assert len(a.rest("GET", "pin")["pinnedEntries"]) == PINNED


def test_a_start_drops_an_unsent_directory_with_the_file_made_in_it_and_locks_on(daemon_processes):
    a = daemon_processes("a", debug=True).start_linked()
    b = daemon_processes("b").start_linked()
    top = shared_dir(a, b, "dropped-with-bytes")
    kept = f"{top}/kept"
    a.fs("close", a.fs("create", kept))
    a.fs("sync_all")
    a.set_condition(NO_PUSH)
    # The bytes stay in the data cache, the file's records unsent, past the
    # kill: the close waits for the push that is held back.
    a.fs("create_dir", f"{top}/unsent-dir")
    unsent = a.fs("create", f"{top}/unsent-dir/unsent")
    a.fs("write", unsent, b"never sent" * 1000, 0)
    a.send("fs", "close", unsent)
    wait_until(lambda: a.rest("GET", "cache/perf")["dirtyBytes"] > 0, "a's data cache holds the bytes")
    a.kill()
    a.start_linked()

    # The drop of the unsent makes ended, so the node pushes again: a locked
    # open answers, and what it wrote reaches b.
    handle = a.fs("open", kept, "r+", "exclusive")
    a.fs("write", handle, b"after the start", 0)
    a.fs("close", handle)
    a.fs("sync_all")
    assert sorted(a.names(top)) == ["kept"]
    wait_until(lambda: b.content(kept) == b"after the start", "b reads what a wrote after its start")
    assert not log_lines(a, "Could not drop")
