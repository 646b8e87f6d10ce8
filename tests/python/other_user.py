"""Another local user of the machine, as one who shares it with the daemon's
owner: made for the test (useradd) and removed after it (userdel), acting in
processes of their own (runuser). Where the test cannot make one (not root,
no useradd), it skips saying why, and fails where prerequisites are required.

The shared folder of a machine (/tmp: mode 1777, owned by root) is made for
a test too, `shared_folder`, so that the daemon's folders lie where any
local user may make a name first."""

import contextlib
import ctypes
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import tempfile

from prerequisites import skip_without_prerequisite

# A wait for what must happen: past it, the test fails instead of hanging.
DEADLINE = float(os.environ.get("ORVIK_TEST_DEADLINE", "120"))

# renameat2's flag that swaps two names in one step.
RENAME_EXCHANGE = 2
AT_FDCWD = -100


class User:
    """A local user: `name`, `uid`, `gid`."""

    def __init__(self, name):
        entry = pwd.getpwnam(name)
        self.name = name
        self.uid = entry.pw_uid
        self.gid = entry.pw_gid

    def popen(self, code, *args, **options):
        """Python `code` run as this user, with the test's module path (the
        built module and the test helpers), in a process of its own."""
        environment = dict(os.environ, HOME="/", PYTHONDONTWRITEBYTECODE="1")
        return subprocess.Popen(["runuser", "-u", self.name, "--", sys.executable, "-c", code, *args],
                                env=environment, **options)

    def run(self, code, *args):
        """`code` run as this user to its end; its standard output."""
        process = self.popen(code, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = process.communicate(timeout=DEADLINE)
        assert process.returncode == 0, err
        return out


@contextlib.contextmanager
def local_user():
    """A new local user, removed (with every process of theirs) at the end."""
    if os.geteuid() != 0:
        skip_without_prerequisite("making another local user takes root")
    if shutil.which("useradd") is None or shutil.which("runuser") is None:
        skip_without_prerequisite("making another local user takes useradd and runuser")
    name = "orvik-" + secrets.token_hex(4)
    made = subprocess.run(["useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh", name],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        skip_without_prerequisite("useradd cannot make a user here: " + made.stdout.decode(errors="replace"))
    try:
        yield User(name)
    finally:
        subprocess.run(["pkill", "-KILL", "-u", name])
        subprocess.run(["userdel", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def shared_folder():
    """A folder every local user may make names in, as /tmp (1777, root's),
    removed with what it holds at the end."""
    place = tempfile.mkdtemp(prefix="orvik-shared-")
    os.chmod(place, 0o1777)
    try:
        yield place
    finally:
        shutil.rmtree(place, ignore_errors=True)


def exchange(first, second):
    """Swaps the two names in one step (renameat2 RENAME_EXCHANGE); whether
    it did."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.renameat2(AT_FDCWD, os.fsencode(first), AT_FDCWD, os.fsencode(second), RENAME_EXCHANGE) == 0


# The swapper the other user runs: exchanges the two names of argv[1] and
# argv[2] over and over until its standard input closes.
SWAPPER = """
import ctypes, os, sys, threading
libc = ctypes.CDLL(None, use_errno=True)
first, second = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
print("swapping", flush=True)
while not stop.is_set():
    libc.renameat2(-100, first, -100, second, 2)
"""


@contextlib.contextmanager
def swapping(user, first, second):
    """`user` exchanges the names `first` and `second` without pause while
    the block runs."""
    process = user.popen(SWAPPER, first, second, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "swapping\n"
        yield
    finally:
        process.stdin.close()
        process.wait(timeout=DEADLINE)
