"""Two programs run with one settings file, as a user who shares the
settings `./dev peers` prints runs them: one folder serves one daemon at a
time. The second program's start fails with a clear error that names the
folder and the process holding it, and the first goes on untouched. Killed
with SIGKILL, the holder lets go of the folder at once (the kernel drops
its lock), its file locks end at the hub's collector's time, and the next
program starts on the folder and finds what the first wrote."""

import errno
import time
import uuid

from conftest import HUB_COLLECTORS
from daemons import DaemonProcess, RemoteError, wait_until

# The silence period and one sweep, with room for a loaded machine.
RELEASE_DEADLINE = (HUB_COLLECTORS["file-lock-silence"] + HUB_COLLECTORS["file-lock-sweep"]) / 1000 + 20


def test_a_second_daemon_on_a_folder_is_refused_and_takes_it_once_the_first_is_killed(daemon_processes, peers):
    first = daemon_processes("first").start_linked()
    # The same settings, as a second program of the same settings file.
    second = DaemonProcess(first.settings, peers.token, peers, "second")
    other = daemon_processes("other").start_linked()
    try:
        path = f"/shared-folder-{uuid.uuid4().hex[:8]}.txt"
        first.write_file(path, b"first")
        first.fs("sync_all")
        held = first.fs("open", path, "r+", "exclusive")

        try:
            second.spawn()
            raise AssertionError("a second daemon started on the first one's folder")
        except RemoteError as refused:
            assert refused.kind == "OSError" and refused.errno == errno.EBUSY, refused
            assert first.settings["configPath"] in refused.message, refused.message
            assert f"process {first.process.pid}" in refused.message, refused.message
        second.close()

        # The first goes on: it writes under its lock, makes files in the
        # root, and the other daemon reads them.
        assert first.fs("write", held, b"still first", 0) == 11
        first.fs("close", held)
        made = path + ".more"
        first.write_file(made, b"more")
        first.fs("sync_all")
        wait_until(lambda: other.content(made) == b"more", f"{made} reaches the other daemon")

        held = first.fs("open", path, "r+", "exclusive")
        first.kill()
        killed = time.monotonic()
        # Its lock ends when the hub's collector finds it silent.
        wait_until(lambda: take(other, path), f"the other daemon gets {path} once the killed holder's lock ends",
                   deadline=RELEASE_DEADLINE, pause=0.2)
        assert time.monotonic() - killed >= HUB_COLLECTORS["file-lock-silence"] / 1000 - 1

        # The folder is free: a program on the same settings starts there
        # and reads what the first wrote.
        second.start_linked()
        assert second.read_file(path) == b"still first"
        assert second.read_file(made) == b"more"
    finally:
        second.close()


def take(daemon, path):
    try:
        handle = daemon.fs("open", path, "r+", "exclusive")
    except RemoteError as error:
        if error.kind == "BlockingIOError":
            return False
        raise
    daemon.fs("close", handle)
    return True
