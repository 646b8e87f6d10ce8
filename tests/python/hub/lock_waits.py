"""The ways a daemon of the hub tests holds or waits for a file's lock: a
byte range of an open handle, or the whole file by an exclusive open, which
waits at the hub for the lock (about 4 s) before it is refused with
"Locking exception". Each is made for one daemon and one path; `WAITING` is
the daemon's log text that shows the wait under way."""

from daemons import RemoteError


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


WAITS = {"byte-range": ByteRange, "open-exclusive": ExclusiveOpen}
