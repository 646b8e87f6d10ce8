"""The ways a daemon of the hub tests holds or waits for a file's lock: a
byte range of an open handle, or the whole file by an exclusive open, which
waits at the hub for the lock (about 4 s) before it is refused with
"Locking exception". Each is made for one daemon and one path; `WAITING` is
the daemon's log text that shows the wait under way. Besides them, the
directory a new file is made in (`CreatingOpen`), whose holder is a daemon
made with `debug`."""

import uuid

from daemons import RemoteError, wait_until


class ByteRange:
    """A byte-range lock of an open handle."""

    # The locking client has taken the request and waits in its retries.
    WAITING = "WaitType: Blocking"

    def __init__(self, daemon, path):
        self.daemon = daemon
        self.handle = daemon.fs("open", path, "r+")

    def hold(self):
        assert self.daemon.fs("lock_byte_range", self.handle, 0, 100, "exclusive") is True

    def send_wait(self):
        """Sends a blocking request and leaves its answer unread."""
        self.daemon.send("fs", "lock_byte_range", self.handle, 0, 100, "exclusive", True)

    def wait_in_thread(self):
        """A blocking request on a thread of the daemon's program."""
        self.daemon.worker("call_in_thread", "lock_byte_range", self.handle, 0, 100, "exclusive", True)

    def take(self):
        return self.daemon.fs("lock_byte_range", self.handle, 0, 100, "exclusive", False)

    def give_back(self):
        self.daemon.fs("unlock_byte_range", self.handle, 0, 100)

    def end(self):
        self.daemon.fs("close", self.handle)


class ExclusiveOpen:
    """The whole file, by an open with the whole-file lock."""

    WAITING = " called with Exclusive"

    def __init__(self, daemon, path):
        self.daemon = daemon
        self.path = path
        self.handle = None

    def hold(self):
        self.handle = self.daemon.fs("open", self.path, "r+", "exclusive")

    def send_wait(self):
        self.daemon.send("fs", "open", self.path, "r+", "exclusive")

    def wait_in_thread(self):
        self.daemon.worker("call_in_thread", "open", self.path, "r+", "exclusive")

    def take(self):
        try:
            self.handle = self.daemon.fs("open", self.path, "r+", "exclusive")
            return True
        except RemoteError as error:
            assert "Locking exception" in error.message, error
            return False

    def give_back(self):
        self.daemon.fs("close", self.handle)
        self.handle = None

    def end(self):
        pass


class CreatingOpen:
    """The directory of the path, by the lock a creating open takes of the
    directory it makes its file in, at the hub, as an exclusive open does
    of its file (about 4 s before it is refused). The holder keeps it for
    as long as its own creating open is held at a debug point, after the
    lock and before the file is made."""

    WAITING = "AcquireClientLockExclusive "
    POINT = "FileSystem.Create.Begin"
    CONDITION = "DebugPoint.Hold"

    def __init__(self, daemon, path):
        self.daemon = daemon
        self.directory = path.rsplit("/", 1)[0]
        self.stem = path.rsplit("/", 1)[1]
        self.handle = None
        self.held = False

    def _new_file(self):
        return f"{self.directory}/{self.stem}-{uuid.uuid4().hex[:8]}"

    def hold(self):
        self.daemon.set_condition(self.CONDITION)
        self.daemon.arm(self.POINT, "Hold")
        self.daemon.send("fs", "open", self._new_file(), "w")
        self.held = True
        wait_until(lambda: self.daemon.fired(self.POINT), f"{self.daemon.name}'s create reaches {self.POINT}")

    def wait_in_thread(self):
        self.daemon.worker("call_in_thread", "open", self._new_file(), "w")

    def take(self):
        try:
            self.handle = self.daemon.fs("open", self._new_file(), "w")
            return True
        except RemoteError as error:
            assert "Locking exception" in error.message, error
            return False

    def give_back(self):
        if self.held:
            # The held create goes on, makes its file and answers.
            self.daemon.reset_condition(self.CONDITION)
            self.handle = self.daemon.receive()
            self.held = False
        self.daemon.fs("close", self.handle)
        self.handle = None

    def end(self):
        pass


WAITS = {"byte-range": ByteRange, "open-exclusive": ExclusiveOpen}
