"""A file whose objects in the bucket were damaged after its daemon had
uploaded them, as a fault of the object store leaves them: daemon A writes
it, its bytes on s3rver's disk are flipped, and daemon B, whose data cache
never held it, reads it. The read fails as a damaged disk's read fails, an
OSError EIO naming the file and saying its stored data failed its integrity
check; B lives on, and reads a file whose objects are whole."""

import errno
import os
import random
import uuid

from conftest import BUCKET
from daemons import RemoteError, wait_until
from test_collectors import layout_objects


def object_file(peers, key):
    return os.path.join(peers.s3_data, BUCKET, key + "._S3rver_object")


def flip_middle_bytes(path, count=16):
    """Flips `count` bytes about the middle of the file."""
    size = os.path.getsize(path)
    start = max(0, size // 2 - count // 2)
    with open(path, "r+b") as stream:
        stream.seek(start)
        old = stream.read(count)
        stream.seek(start)
        stream.write(bytes(byte ^ 0xA5 for byte in old))


def test_a_file_whose_stored_objects_are_damaged_reads_as_an_io_error_naming_it(daemon_processes, peers):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    rng = random.Random(1)
    tag = uuid.uuid4().hex[:8]
    whole, damaged = f"/whole-{tag}.bin", f"/damaged-{tag}.bin"

    def written_objects(path, data):
        """Writes the file through A and answers the objects it added to
        the bucket, once they hold at least its bytes."""
        before = layout_objects(peers)
        assert a.write_file(path, data) == len(data)
        a.fs("sync_all")

        def uploaded():
            new = layout_objects(peers) - before
            stored = sum(os.path.getsize(object_file(peers, key)) for key in new)
            return new if stored >= len(data) else None

        return wait_until(uploaded, f"the objects of {path} reach the bucket")

    # Bytes no compressor shrinks: the objects hold about as many.
    data = {path: rng.randbytes(300 << 10) for path in (whole, damaged)}
    written_objects(whole, data[whole])
    # The objects that hold the file's blocks, the bulk of its bytes.
    blocks = [key for key in written_objects(damaged, data[damaged])
              if os.path.getsize(object_file(peers, key)) >= 64 << 10]
    assert blocks
    for key in blocks:
        flip_middle_bytes(object_file(peers, key))
    wait_until(lambda: b.fs("file_exists", damaged), f"{damaged} reaches b")

    try:
        got = b.read_file(damaged)
    except RemoteError as error:
        assert (error.kind, error.errno, error.filename) == ("OSError", errno.EIO, damaged), error
        assert "stored data of this file failed its integrity check" in error.message, error
        assert damaged in error.message, error
    else:
        raise AssertionError(f"{damaged} read {len(got)} bytes, equal to what was written: {got == data[damaged]}")
    assert b.alive()
    assert b.read_file(whole) == data[whole]
