"""Operations during which the connection to the hub is lost: the outcome a
caller gets tells the truth. The daemon is held at a debug point of the
operation while the test cuts its link to the hub (`peers.hub_link`), then
let go on. An operation that succeeded took effect at once for this client,
stays so once the hub is back, and reaches a second client and a client
started afterwards; one that failed left nothing behind anywhere."""

import os

import pytest

from daemons import RemoteError, wait_until

OLD = b"the file before the operation"
DATA = b"the bytes the operation writes"

# (operation, the debug point at which the hub goes away), in the order the
# operation passes them. A delete waits for the hub when it frees the file's
# blocks, after its record is gone: both of its cases cut the hub before
# that request.
CASES = [
    ("delete", "FileSystem.Delete.Begin"),
    ("delete", "FileSystem.Delete.EntryRemoved"),
    ("move", "FileSystem.Move.Begin"),
    ("move", "FileSystem.Move.EntryMoved"),
    ("create", "FileSystem.Create.Begin"),
    ("create", "FileSystem.Create.EntryWritten"),
    ("write", "FileSystem.Create.NodeWritten"),
    ("write", "FileSystem.Write.Begin"),
]


@pytest.fixture
def hub_link(peers):
    """The link of the session's daemons to the hub, restored after the
    test whatever it did."""
    yield peers.hub_link
    peers.hub_link.restore()


def paths(directory):
    return [f"{directory}/file", f"{directory}/moved"]


def view(daemon, directory):
    return {path: daemon.content(path) for path in paths(directory)}


def start(daemon, operation, directory):
    """Sends the operation without waiting for its answer."""
    file, moved = paths(directory)
    if operation == "delete":
        daemon.send("fs", "delete", file)
    elif operation == "move":
        daemon.send("fs", "move", file, moved)
    else:
        daemon.send("worker", "write_file_steps", file, b"" if operation == "create" else DATA)


def finish(daemon, operation, directory):
    """The operation's answer, and what the kelsum must hold after it."""
    file, moved = paths(directory)
    try:
        answer = daemon.receive()
        failed = None
    except RemoteError as error:
        answer, failed = None, error
    if operation == "delete":
        return failed, {file: OLD if failed else None, moved: None}
    if operation == "move":
        return failed, {file: OLD if failed else None, moved: None if failed else OLD}
    done = answer["done"]
    failed = answer["error"]
    if "create" not in done:
        content = None
    elif "write" in done:
        content = b"" if operation == "create" else DATA
    else:
        # Created, then the write failed: an empty file, nothing written.
        content = b""
    return failed, {file: content, moved: None}


def pushed(writer, reader, expected):
    """Whether `reader` reads `expected`, once `writer` was asked to push
    what it holds (which it does once it is connected again). Both lost the
    hub at every cut: until a session is back, a sync, or a read of what the
    reader never held, fails with ConnectionError."""
    try:
        writer.fs("sync_all")
        return {path: reader.content(path) for path in expected} == expected
    except RemoteError as error:
        if error.kind != "ConnectionError":
            raise
        return False


TRIALS = int(os.environ.get("ORVIK_HUB_LOSS_TRIALS", "1"))


@pytest.mark.parametrize("trial", range(TRIALS))
def test_outcomes_with_the_hub_lost_at_each_step(daemon_processes, hub_link, trial):
    a = daemon_processes("a", debug=True).start_linked()
    directories = [f"/lost-{trial}-{index}-{operation}" for index, (operation, _) in enumerate(CASES)]
    for directory, (operation, _) in zip(directories, CASES):
        a.fs("create_dir", directory)
        if operation in ("delete", "move"):
            a.write_file(paths(directory)[0], OLD)
    a.fs("sync_all")
    # The second client reads each folder first at the end, from the hub.
    b = daemon_processes("b").start_linked()
    expected = {}
    outcomes = []
    for directory, (operation, point) in zip(directories, CASES):
        a.set_condition("DebugPoint.Hold")
        a.arm(point, "Hold")
        start(a, operation, directory)
        wait_until(lambda: a.fired(point), f"{operation} reaches {point}")
        refused = hub_link.refused
        hub_link.cut()
        # The client has lost the hub once it tried to reach it again.
        wait_until(lambda: hub_link.refused > refused, "the client tries the hub again")
        a.reset_condition("DebugPoint.Hold")
        failed, after = finish(a, operation, directory)
        outcomes.append((operation, point, failed))
        assert view(a, directory) == after, (operation, point, failed)

        hub_link.restore()
        expected.update(after)

    # What the client kept reaches the hub once the client is back on it,
    # and stays what the client sees; a client linked afterwards reads it.
    wait_until(lambda: pushed(a, b, expected), f"the second client reads {expected} after {outcomes}")
    assert {path: a.content(path) for path in expected} == expected, outcomes
    c = daemon_processes("c").start_linked()
    assert {path: c.content(path) for path in expected} == expected, outcomes
