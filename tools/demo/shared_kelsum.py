"""The shared file system itself: one kelsum on the hub for tests, its
contents in an S3 bucket (s3rver), and two daemons, each in a Python
process of its own as two machines would run them, working on it at once.

Each step prints what it did and how long it took; a failure names the
step. Every process the demo starts is stopped when it ends."""

import contextlib
import glob
import hashlib
import os
import shutil
import sys
import tempfile
import time

HUB_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "python", "hub")
sys.path.insert(0, os.path.abspath(HUB_TESTS))

import daemons  # noqa: E402  (the harness that runs a daemon in a process of its own)
import kelsum_peers  # noqa: E402

MIB = 1 << 20
# Text a reader would recognise; the bucket must never hold it in the clear.
MARKER = b"Quarterly figures of the alpha project, strictly confidential."


class StepFailure(Exception):
    pass


class Steps:
    """Prints each step with its time and names the one that failed."""

    def __init__(self):
        self.current = "starting"

    @contextlib.contextmanager
    def step(self, text):
        self.current = text
        print("==", text, flush=True)
        started = time.monotonic()
        yield
        print("   (%.2f s)" % (time.monotonic() - started), flush=True)

    @staticmethod
    def show(text):
        print("   ", text, flush=True)

    @staticmethod
    def expect(condition, what):
        if not condition:
            raise StepFailure(what)


def text_file(size):
    """`size` bytes of numbered lines, each with the marker: as compressible
    as the documents users keep."""
    lines = []
    total = 0
    number = 0
    while total < size:
        line = b"%08d %s\n" % (number, MARKER)
        lines.append(line)
        total += len(line)
        number += 1
    return b"".join(lines)[:size]


def bucket_objects(peers):
    """The objects s3rver holds for the kelsum's bucket, as files."""
    return [path for path in glob.glob(os.path.join(peers.s3_data, peers.bucket, "**", "*"), recursive=True)
            if os.path.isfile(path) and path.endswith("._S3rver_object")]


def write_in_chunks(daemon, path, data, chunk, steps):
    handle = daemon.fs("create", path)
    shown = 0
    for offset in range(0, len(data), chunk):
        daemon.fs("write", handle, data[offset:offset + chunk], offset)
        done = min(offset + chunk, len(data))
        if done * 4 // len(data) > shown:
            shown = done * 4 // len(data)
            steps.show("written %d of %d MiB" % (done // MIB, len(data) // MIB))
    daemon.fs("close", handle)


def figures(daemon):
    """(entries, bytes of file data) as the daemon's get_size() reports them."""
    sizes = daemon.fs("get_size")
    return sizes["entries"], sizes["data"]


def read_in_chunks(daemon, path, size, chunk):
    handle = daemon.fs("open", path, "rb")
    parts = []
    for offset in range(0, size, chunk):
        parts.append(daemon.fs("read", handle, chunk, offset))
    daemon.fs("close", handle)
    return b"".join(parts)


def demo(arguments, directory):
    programs = kelsum_peers.Programs(arguments.hub, arguments.webservice, arguments.kelsum_init,
                                     arguments.s3rver_launcher)
    steps = Steps()
    try:
        with contextlib.ExitStack() as stack:
            with steps.step("Starting the peers: s3rver, the hub for tests, the web service for tests"):
                peers = stack.enter_context(kelsum_peers.running_kelsum(os.path.join(directory, "peers"), programs))
                steps.show("kelsum %s on the hub at 127.0.0.1:%d, bucket %r on s3rver at %s" % (
                    peers.kelsum_id, peers.hub_port, peers.bucket, peers.s3_endpoint))
            run_steps(steps, peers, directory, arguments.size * MIB)
            steps.current = "stopping the peers"
    except Exception as failure:
        raise StepFailure("step %r: %s: %s" % (steps.current, type(failure).__name__, failure)) from failure


def run_steps(steps, peers, directory, size):
    made = []

    def daemon(name):
        process = daemons.DaemonProcess(kelsum_peers.daemon_settings(peers, os.path.join(directory, name)),
                                        peers.token, peers, name)
        made.append(process)
        return process

    try:
        with steps.step("Linking daemon A and daemon B, each in a Python process of its own"):
            a = daemon("a").start_linked()
            b = daemon("b").start_linked()
            steps.show("A: pid %d, B: pid %d, both linked to %s" % (a.process.pid, b.process.pid,
                                                                 b.fs("get_name")))

        data = text_file(size)
        digest = hashlib.sha256(data).hexdigest()
        with steps.step("A writes /projects/alpha/figures.txt (%d MiB) in 4 MiB writes" % (size // MIB)):
            a.fs("create_dir", "/projects")
            a.fs("create_dir", "/projects/alpha")
            started = time.monotonic()
            write_in_chunks(a, "/projects/alpha/figures.txt", data, 4 * MIB, steps)
            a.fs("sync_all")
            write_seconds = time.monotonic() - started
            steps.show("sha256 on A: %s" % digest)
            steps.show("write and upload: %.1f MiB/s" % (size / MIB / write_seconds))

        with steps.step("B reads the file back whole, from the bucket (its cache is empty)"):
            daemons.wait_until(lambda: b.fs("file_exists", "/projects/alpha/figures.txt"),
                               "B sees A's file")
            started = time.monotonic()
            back = read_in_chunks(b, "/projects/alpha/figures.txt", size, 4 * MIB)
            read_seconds = time.monotonic() - started
            steps.show("sha256 on B: %s" % hashlib.sha256(back).hexdigest())
            steps.expect(back == data, "B read other bytes than A wrote")
            steps.show("read: %.1f MiB/s" % (size / MIB / read_seconds))

        with steps.step("B renames /projects/alpha to /projects/beta; A sees it"):
            b.fs("move", "/projects/alpha", "/projects/beta")
            daemons.wait_until(lambda: a.names("/projects") == ["beta"], "A sees the rename")
            steps.show("A lists /projects: %s" % a.names("/projects"))
            steps.expect(a.fs("get_entry", "/projects/beta/figures.txt")["size"] == size,
                         "the renamed directory lost its file")

        with steps.step("A and B report the kelsum's size, which the hub counts as they change the tree"):
            # /projects, /projects/beta and the file.
            expected = (3, size)
            for process in (a, b):
                daemons.wait_until(lambda: figures(process) == expected,
                                   "%s reports %d entries and %d bytes of data" % (process.name.upper(), *expected))
                sizes = process.fs("get_size")
                steps.show("%s: get_size() %s" % (process.name.upper(), ", ".join(
                    "%s=%s" % item for item in sorted(sizes.items()))))
                steps.expect(process.fs("get_statistics")["size"] == sizes,
                             "get_statistics() and get_size() differ on %s" % process.name.upper())
            steps.show("3 entries and the file's %d MiB, alike on both; storage stays 0: the hub for tests does "
                       "not weigh the bucket (a later step does)" % (size // MIB))

        with steps.step("A holds a byte-range lock; B is refused until A lets go"):
            path = "/projects/beta/figures.txt"
            held = a.fs("open", path, "r+")
            steps.expect(a.fs("lock_byte_range", held, 0, 4096, "exclusive", False) is True,
                         "A could not lock a free range")
            steps.show("A holds bytes 0-4095 exclusively")
            asking = b.fs("open", path, "r+")
            refused = b.fs("lock_byte_range", asking, 0, 4096, "exclusive", False)
            steps.show("B asks for the same bytes: %s" % ("granted" if refused else "refused"))
            steps.expect(refused is False, "B got a range that A holds")
            a.fs("unlock_byte_range", held, 0, 4096)
            steps.show("A lets go")
            granted = daemons.wait_until(lambda: b.fs("lock_byte_range", asking, 0, 4096, "exclusive", False),
                                         "B is granted the released range")
            steps.show("B asks again: %s" % ("granted" if granted else "refused"))
            b.fs("unlock_all_byte_ranges", asking)
            b.fs("close", asking)
            a.fs("close", held)

        with steps.step("In the bucket the file is compressed, encrypted blocks"):
            objects = bucket_objects(peers)
            stored = sum(os.path.getsize(path) for path in objects)
            clear = [path for path in objects if MARKER[:24] in open(path, "rb").read()]
            steps.show("%d objects, %.1f MiB for %d MiB of text (%.0f %%)" % (
                len(objects), stored / MIB, size // MIB, 100.0 * stored / size))
            steps.show("objects holding the file's text in the clear: %d" % len(clear))
            steps.expect(objects, "the bucket holds no objects")
            steps.expect(not clear, "an object holds the plain text: %s" % clear[:3])
            steps.expect(stored < size, "the blocks were not compressed")

        with steps.step("Unlinking and stopping both daemons"):
            for process in made:
                process.unlink()
                steps.expect(process.close() == 0, "daemon %s did not end cleanly" % process.name)
    finally:
        for process in made:
            if process.alive():
                process.kill()


def run(arguments):
    directory = tempfile.mkdtemp(prefix="orvik-demo-")
    try:
        demo(arguments, directory)
    finally:
        if arguments.keep:
            print("kept", directory)
        else:
            shutil.rmtree(directory, ignore_errors=True)
    print("Demo finished.", flush=True)
