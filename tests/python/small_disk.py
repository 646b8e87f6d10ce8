"""A small file system of a test's own: a tmpfs mounted at a directory of
the test, which the test fills to its last byte and frees again, as a user's
disk runs full under a program and is cleared. A test that may not mount one
here is skipped, with the reason (or failed where prerequisites are
required)."""

import contextlib
import errno
import os
import subprocess

from prerequisites import skip_without_prerequisite

PAGE = 4096


class SmallDisk:
    """The mounted tmpfs at `place`; its filler file takes whatever room
    the test does not leave."""

    def __init__(self, place):
        self.place = place
        self.filler = os.path.join(str(place), "filler")

    def fill(self, left_pages=0):
        """Fills the disk to its last byte, then frees `left_pages` pages of
        it again: room for that much and no more."""
        with open(self.filler, "ab", buffering=0) as filler:
            for chunk in (1 << 20, PAGE, 1):
                try:
                    while True:
                        filler.write(b"f" * chunk)
                except OSError as full:
                    assert full.errno == errno.ENOSPC, full
            if left_pages:
                filler.truncate(max(0, filler.tell() - left_pages * PAGE))

    def free(self):
        """Every byte the filler took is free again."""
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.filler)

    def available(self):
        status = os.statvfs(str(self.place))
        return status.f_bavail * status.f_frsize


@contextlib.contextmanager
def mounted_tmpfs(place, size):
    """Mounts a tmpfs of `size` ("64k", "16m") at the directory `place`
    (made if missing) for the block, and unmounts it afterwards."""
    os.makedirs(str(place), exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", str(place)],
                             capture_output=True)
    if mounted.returncode != 0:
        skip_without_prerequisite("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace"))
    try:
        yield SmallDisk(place)
    finally:
        subprocess.run(["umount", "-l", str(place)], check=True)
