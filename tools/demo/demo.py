#!/usr/bin/python3
"""The main job of `./dev demo`: the shared file system itself. It starts
s3rver, the hub for tests and the web service for tests on 127.0.0.1,
initialises a kelsum, links two daemons in two Python processes to it, and
shows them sharing it: a file written by one and read whole by the other,
a rename seen across, the kelsum's size as both report it (the entries and
the data that the hub counts), a byte-range lock that keeps the other out
until it is let go, the blocks in the bucket compressed and encrypted, and
the throughput of the write and the read (tools/demo/shared_kelsum.py).

With --memory it walks instead through the module's calls on the in-memory
kelsum, which needs no hub and no object storage: the web service for tests
(one workspace, one service account and the in-memory kelsum), a Daemon with
"memfs" true, its directories, writes and reads at offsets, byte-range
locks, symbolic links, listings, statistics and sync, each step printed.

    demo.py --webservice PATH [--hub PATH --kelsum-init PATH --s3rver-launcher PATH]
            [--size MIB] [--memory] [--keep]

Any failure ends it with a non-zero status and names the step. Run with
Debian's /usr/bin/python3 and the built module first on PYTHONPATH
(./dev demo does both)."""

import argparse
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


class DemoFailure(Exception):
    pass


def step(text):
    print("==", text, flush=True)


def show(text):
    print("   ", text, flush=True)


def expect(condition, what):
    if not condition:
        raise DemoFailure(what)


class WebService:
    """The web service for tests, as a program: serves until its standard
    input closes."""

    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise DemoFailure("the web service for tests did not start (status %s)" % self.process.returncode)
        self.info = json.loads(line)

    def close(self):
        self.process.stdin.close()
        status = self.process.wait(timeout=60)
        expect(status == 0, "the web service for tests ended with status %d" % status)


def file_work(fs):
    step("Directories")
    fs.create_dir("/projects")
    fs.create_dir("/projects/alpha")
    show("created /projects and /projects/alpha; dir_exists: %s" % fs.dir_exists("/projects/alpha"))

    step("Writes and reads at offsets")
    handle = fs.create("/projects/alpha/notes.txt")
    written = fs.write(handle, b"Hello, kelsum!\n", 0)
    written += fs.write(handle, b"A second line.\n", 15)
    fs.close(handle)
    show("wrote %d bytes to /projects/alpha/notes.txt" % written)
    handle = fs.open("/projects/alpha/notes.txt", "r+")
    fs.write(handle, b"KELSUM", 7)
    middle = fs.read(handle, 6, 7)
    whole = fs.read(handle)
    fs.close(handle)
    show("read 6 bytes at offset 7: %r" % middle)
    show("whole file: %r" % whole)
    expect(middle == b"KELSUM", "the write at offset 7 did not read back")
    expect(whole == b"Hello, KELSUM!\nA second line.\n", "the file does not hold what was written")

    handle = fs.open("/projects/alpha/notes.txt", "a")
    fs.write(handle, b"Appended.\n")
    fs.close(handle)
    size = fs.get_entry("/projects/alpha/notes.txt")["size"]
    show("after an append the file has %d bytes" % size)
    expect(size == 40, "the append did not land at the end")

    handle = fs.open("/projects/alpha/notes.txt", "w")
    fs.write(handle, b"Fresh.\n")
    fs.close(handle)
    size = fs.get_entry("/projects/alpha/notes.txt")["size"]
    show("opened with \"w\" and rewritten: %d bytes" % size)
    expect(size == 7, "opening with \"w\" did not empty the file")

    step("Byte-range locks")
    first = fs.open("/projects/alpha/notes.txt", "r+")
    second = fs.open("/projects/alpha/notes.txt", "r+")
    expect(fs.lock_byte_range(first, 0, 4, "exclusive", False), "an exclusive lock of a free range was refused")
    show("handle %d holds bytes 0-3 exclusively" % first)
    expect(fs.lock_byte_range(second, 4, 3, "shared", False), "a shared lock beside the held range was refused")
    show("handle %d holds bytes 4-6 shared" % second)
    # The in-memory kelsum shares its files with no other node and grants
    # every lock; on a kelsum served by a hub the two handles would keep
    # each other out of the range.
    taken = fs.lock_byte_range(second, 2, 4, "shared", False)
    show("handle %d asks for bytes 2-5 shared without waiting: %s" % (second, "granted" if taken else "refused"))
    fs.unlock_byte_range(first, 0, 4)
    show("handle %d released bytes 0-3" % first)
    fs.unlock_all_byte_ranges(second)
    show("handle %d released all its ranges" % second)
    expect(fs.lock_byte_range(first, 0, 7, "exclusive", False), "the released ranges were still held")
    show("handle %d now holds the whole file exclusively" % first)
    fs.close(first)
    fs.close(second)
    with_lock = fs.open("/projects/alpha/notes.txt", "r", "shared")
    show("opened with a shared whole-file lock (held until close): handle %d" % with_lock)
    fs.close(with_lock)
    try:
        fs.lock_byte_range(with_lock, 0, 1, "read")
        raise DemoFailure("a closed handle still took a lock")
    except OSError as refused:
        expect(refused.errno == errno.EBADF, "a closed handle is refused with errno %s" % refused.errno)
        show("a closed handle is refused: %s (errno EBADF)" % refused)

    step("Symbolic links")
    fs.create_symlink("/projects/alpha/notes.txt", "/projects/latest")
    target = fs.read_symlink("/projects/latest")
    show("/projects/latest -> %s" % target)
    expect(target == "/projects/alpha/notes.txt", "the link points elsewhere")

    step("Listings")
    for path in ("/", "/projects", "/projects/alpha"):
        entries = fs.read_dir(path)
        show("%s: %s" % (path, ", ".join("%s (%s, %d bytes)" % (e["name"], e["type"], e["size"]) for e in entries)))
    names = sorted(e["name"] for e in fs.read_dir("/projects"))
    expect(names == ["alpha", "latest"], "the listing of /projects is %s" % names)

    step("Move and delete")
    fs.move("/projects/alpha/notes.txt", "/projects/alpha/readme.txt")
    show("moved notes.txt to readme.txt; notes.txt exists: %s, readme.txt exists: %s" % (
        fs.file_exists("/projects/alpha/notes.txt"), fs.file_exists("/projects/alpha/readme.txt")))
    expect(fs.file_exists("/projects/alpha/readme.txt"), "the move lost the file")
    fs.delete("/projects/latest")

    step("Statistics")
    statistics = fs.get_statistics()
    show(", ".join("%s=%s" % item for item in sorted(statistics.items())))
    sizes = fs.get_size()
    show(", ".join("%s=%s" % item for item in sorted(sizes.items())))
    # Zeros are this kelsum's true answer, not a fault: from format 4 on the
    # entry counts are not walked, and the sizes copy the kelsum-wide
    # counter records, which no client writes and no hub keeps here.
    show("all 0 here: a kelsum of format 4 or newer (the in-memory one is format 10) counts no files, dirs "
         "or symlinks, and its sizes are the kelsum-wide counters, which a hub keeps (./dev demo shows them) "
         "and the in-memory kelsum has none")

    step("Sync")
    started = time.monotonic()
    fs.sync_all()
    show("synchronised in %.3f s" % (time.monotonic() - started))


def run_memory(arguments):
    import orvik_native

    print("orvik_native %s from %s" % (orvik_native.__version__, orvik_native.__file__), flush=True)
    step("Starting the web service for tests")
    service = WebService(arguments.webservice)
    info = service.info
    show("serving at %s (workspace %r, kelsum %r)" % (info["url"], info["workspaceName"], info["kelsumName"]))
    # The daemon's TLS client trusts the test CA when it starts.
    os.environ["SSL_CERT_FILE"] = info["caFile"]
    directory = tempfile.mkdtemp(prefix="orvik-demo-")
    try:
        settings = {
            "memfs": "true",
            "webservice.url": info["url"],
            "configPath": os.path.join(directory, "config"),
            "rootPath": os.path.join(directory, "root"),
            # Nothing on a fixed port: the demo may run beside other daemons.
            "portFinderEndpoint": "127.0.0.1:0",
            "restEndpoint": "127.0.0.1",
        }
        step("Creating the daemon")
        daemon = orvik_native.Daemon(settings)
        show("status: %s" % daemon.get_status())
        step("Starting it")
        daemon.start()
        show("running: %s" % daemon.is_running())

        step("Authenticating the service account")
        auth = daemon.authenticate(info["token"])
        show("workspace %s (%s), service account %s" % (auth["workspace_name"], auth["workspace_id"],
                                                       auth["service_account_name"]))

        step("Listing the workspace's kelsums")
        kelsums = daemon.list_kelsums(auth["workspace_id"])
        for kelsum in kelsums:
            show("%s  %s  created %s  %d bytes" % (kelsum["id"], kelsum["name"], kelsum["created"], kelsum["size"]))
        chosen = [k for k in kelsums if k["name"] == info["kelsumName"]]
        expect(len(chosen) == 1, "the in-memory kelsum is not listed")

        step("Linking kelsum %r" % chosen[0]["name"])
        started = time.monotonic()
        fs = daemon.link_kelsum(auth["workspace_id"], "", chosen[0]["id"], "")
        show("linked in %.3f s: %s (%s)" % (time.monotonic() - started, fs.get_name(), fs.get_id()))
        status = daemon.get_status()
        show("status: linked=%s kelsum_id=%s" % (status["linked"], status["kelsum_id"]))

        file_work(fs)

        step("Unlinking")
        daemon.unlink_kelsum()
        show("linked: %s" % daemon.is_linked())
        try:
            fs.read_dir("/")
            raise DemoFailure("the FileSystem object still worked after the unlink")
        except RuntimeError as refused:
            show("the kept FileSystem object now raises: %s" % refused)
        step("Stopping")
        daemon.stop()
        show("running: %s" % daemon.is_running())
        del daemon
    finally:
        service.close()
        if arguments.keep:
            print("kept", directory)
        else:
            shutil.rmtree(directory, ignore_errors=True)
    print("Demo finished.", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--webservice", required=True, help="the web service for tests program")
    parser.add_argument("--hub", help="the hub for tests program")
    parser.add_argument("--kelsum-init", help="the program that initialises a kelsum as its first client")
    parser.add_argument("--s3rver-launcher", help="tests/support/s3rver/run.js")
    parser.add_argument("--size", type=int, default=64, help="MiB of the file the daemons share (64)")
    parser.add_argument("--memory", action="store_true", help="the walk-through on the in-memory kelsum")
    parser.add_argument("--keep", action="store_true", help="keep the daemons' directories")
    arguments = parser.parse_args()
    try:
        if arguments.memory:
            run_memory(arguments)
        else:
            for needed in ("hub", "kelsum_init", "s3rver_launcher"):
                if not getattr(arguments, needed):
                    parser.error("--%s is needed for the shared kelsum (or --memory)" % needed.replace("_", "-"))
            import shared_kelsum

            shared_kelsum.run(arguments)
    except Exception as failure:
        print("Demo FAILED: %s: %s" % (type(failure).__name__, failure), file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
