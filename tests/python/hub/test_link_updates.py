"""Changes made on the hub-backed kelsum right after another daemon links
reach that daemon: daemon B links with a store of its own made new and lists
a directory, daemon A writes files into it at set moments after B's link
returned, and B sees each of them whole; a daemon that links while A writes
a stream of files sees every one of them. Each daemon runs in a process of
its own. ORVIK_LINK_UPDATE_ROUNDS runs more rounds (a new B each)."""

import os
import time
import uuid

from daemons import RemoteError, wait_until

ROUNDS = int(os.environ.get("ORVIK_LINK_UPDATE_ROUNDS", "2"))
# Seconds after B's link returned at which A writes a file each.
OFFSETS = [0, 0.1, 0.3, 0.5, 1, 2]
# A change reaches a linked daemon within a few synchronisation cycles; far
# longer means it never will.
SEEN_DEADLINE = 30


def content(name):
    return (name + " ").encode() * 300


def reads_whole(process, path, data):
    try:
        return process.read_file(path) == data
    except RemoteError:
        return False


def seen_by(process, directory, written):
    """Fails naming the first file `process` does not read whole in time."""
    for name, data in written.items():
        path = directory + "/" + name
        wait_until(lambda: reads_whole(process, path, data),
                   f"{process.name} reads {path} whole", deadline=SEEN_DEADLINE)
    assert process.names(directory) == sorted(written)


def test_files_written_right_after_a_link_reach_the_linked_daemon(daemon_processes):
    a = daemon_processes("a").start_linked()
    base = "/link-updates-" + uuid.uuid4().hex[:8]
    a.fs("create_dir", base)
    for round_number in range(ROUNDS):
        directory = f"{base}/round-{round_number}"
        a.fs("create_dir", directory)
        a.write_file(directory + "/before", content("before"))
        # On the hub before B links; what follows travels as changes do.
        a.fs("sync_all")
        b = daemon_processes(f"b{round_number}").spawn()
        b.link()
        linked = time.monotonic()
        # B holds the listing from now on.
        assert b.names(directory) == ["before"]
        written = {"before": content("before")}
        for index, offset in enumerate(OFFSETS):
            left = linked + offset - time.monotonic()
            if left > 0:
                time.sleep(left)
            name = f"after-{index}"
            written[name] = content(f"{round_number} {name}")
            a.write_file(directory + "/" + name, written[name])
        seen_by(b, directory, written)
        # The same store linked again still holds all of them.
        b.unlink()
        b.link()
        assert b.names(directory) == sorted(written)
        for name, data in written.items():
            assert b.read_file(directory + "/" + name) == data
        b.close()
        b.remove_directories()


def test_a_daemon_linking_while_files_are_written_sees_them_all(daemon_processes):
    a = daemon_processes("a").start_linked()
    directory = "/link-stream-" + uuid.uuid4().hex[:8]
    a.fs("create_dir", directory)
    a.fs("sync_all")
    c = daemon_processes("c").spawn()
    written = {}

    def write_next():
        name = f"file-{len(written):03d}"
        written[name] = content(name)
        a.write_file(directory + "/" + name, written[name])

    write_next()
    c.send("worker", "link", c.peers.workspace_id, "hub")
    while not c.has_answer():
        write_next()
    c.receive()
    # C holds the listing from now on, while the stream goes on a little.
    assert set(c.names(directory)) <= set(written)
    linked = time.monotonic()
    while time.monotonic() - linked < 2:
        write_next()
    seen_by(c, directory, written)
