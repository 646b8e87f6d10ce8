"""Operations cut off by SIGKILL at each of their steps. A daemon in a
process of its own is killed at a debug point of a delete followed by a
create of the same path, or of a move: after each commit of the metadata and
at the request to the hub the delete waits for. Started again on the same
directories, the path holds the old file, the new one, or nothing, and then
can be created; a second client sees the same. Creations are cut off on the
kelsum formats whose creations take different steps."""

import os

import pytest

from daemons import WorkerGone, wait_until

OLD = b"the old content"
NEW = b"the new content, longer"
FRESH = b"made after the restart"

# Every step of replacing a file by deleting it and creating one of the same
# name, in the order they pass.
REPLACE_STEPS = [
    "FileSystem.Delete.Begin",
    "FileSystem.Delete.EntryRemoved",
    "FileSystem.DeleteData.AttributesRemoved",
    # No request to the hub comes between: the file's block range is a
    # write-only range of the metadata cache, which a delete changes unfetched.
    "FileStore.Delete.BlocksReleased",
    "FileNodeManager.Delete.LocalRemoved",
    "FileNodeManager.Delete.GlobalRemoved",
    "FileSystem.DeleteData.NodeRemoved",
    "FileSystem.Delete.Done",
    "FileSystem.Create.Begin",
    # The file node is written while the link record commits; both are in
    # before the entry record.
    "FileSystemManager.Create.LinkRecordCommitted",
    "FileSystem.Create.NodeWritten",
    # Created, not yet written: the new file, empty.
    "FileSystem.Create.EntryWritten",
    "FileSystem.Write.Begin",
]

# Every step of making an HTTP link file, in the order they pass: its link
# record, its node (metadata and layout pointer), then its entry.
EXTERNAL_STEPS = [
    "FileSystemManager.Create.LinkRecordCommitted",
    "ExternalFiles.BeforeMetadata",
    "ExternalFiles.EntryWritten",
]
LINK_URL = "https://files.example/linked.txt"
LINK_SIZE = 12

# The formats whose creations differ: the newest commits a link record
# beside the node, format 10 writes none (formats 5 to 10 share its
# manager). The formats below 7 cannot be linked through the harness.
FORMATS = [11, 10]
LINK_RECORD_STEP = "FileSystemManager.Create.LinkRecordCommitted"


def steps_of(steps, kelsum_version):
    """The steps that a creation on the format passes."""
    return [step for step in steps if kelsum_version >= 11 or step != LINK_RECORD_STEP]


MOVE_STEPS = [
    "FileSystem.Move.Begin",
    "FileSystem.Move.EntryMoved",
]


def kill_at(daemon, point, target, method, *args):
    """Runs `method` of `target` ("worker", "fs") with `point` armed to end
    the process; the point must be reached. The daemon is started again,
    linked."""
    daemon.arm(point, "Crash")
    daemon.send(target, method, *args)
    try:
        daemon.receive()
    except WorkerGone:
        daemon.kill()
        daemon.start_linked()
        return
    pytest.fail(f"{point} was not reached by {method}{args}")


def prepared(daemon_processes, files, kelsum_version=11):
    """`a`, which is killed and started again, after it wrote `files` (path:
    content) and pushed them."""
    a = daemon_processes("a", debug=True, kelsum_version=kelsum_version).start_linked()
    for path, content in files.items():
        directory = os.path.dirname(path)
        if not a.fs("dir_exists", directory):
            a.fs("create_dir", directory)
        a.write_file(path, content)
    a.fs("sync_all")
    return a


def second_client(daemon_processes, kelsum_version=11):
    """A client linked after the kills: what it reads comes from the hub,
    not from a cache of the time before them."""
    return daemon_processes("b", kelsum_version=kelsum_version).start_linked()


TRIALS = int(os.environ.get("ORVIK_KILL_TRIALS", "1"))


@pytest.mark.parametrize("trial", range(TRIALS))
@pytest.mark.parametrize("kelsum_version", FORMATS)
def test_replace_killed_at_each_step_leaves_a_usable_name(daemon_processes, kelsum_version, trial):
    paths = {point: f"/replace-{trial}-{index}/file.txt"
             for index, point in enumerate(steps_of(REPLACE_STEPS, kelsum_version))}
    a = prepared(daemon_processes, {path: OLD for path in paths.values()}, kelsum_version)
    outcome = {}
    for point, path in paths.items():
        kill_at(a, point, "worker", "replace_file", path, NEW)
        seen = a.content(path)
        # The old file, the new one (empty until its write), or nothing.
        assert seen in (OLD, NEW, b"", None), (point, seen)
        assert (os.path.basename(path) in a.names(os.path.dirname(path))) == (seen is not None), point
        if seen is None:
            # Nothing there: the name can be used again.
            a.write_file(path, FRESH)
            seen = a.content(path)
            assert seen == FRESH, point
        outcome[point] = seen
        # What the restarted client holds is pushed to the hub.
        a.fs("sync_all")
    b = second_client(daemon_processes, kelsum_version)
    assert {point: b.content(path) for point, path in paths.items()} == outcome


@pytest.mark.parametrize("trial", range(TRIALS))
def test_move_killed_at_each_step_keeps_the_file_under_one_name(daemon_processes, trial):
    moves = {point: (f"/move-{trial}-{index}/from.txt", f"/move-{trial}-{index}/to.txt")
             for index, point in enumerate(MOVE_STEPS)}
    a = prepared(daemon_processes, {source: OLD for source, _ in moves.values()})
    outcome = {}
    for point, (source, target) in moves.items():
        kill_at(a, point, "fs", "move", source, target)
        outcome[point] = (a.content(source), a.content(target))
        # Exactly one of the two names holds the file.
        assert outcome[point] in ((OLD, None), (None, OLD)), (point, outcome[point])
        a.fs("sync_all")
    b = second_client(daemon_processes)
    assert {point: (b.content(source), b.content(target)) for point, (source, target) in moves.items()} == outcome


@pytest.mark.parametrize("trial", range(TRIALS))
@pytest.mark.parametrize("kelsum_version", FORMATS)
def test_external_file_creation_killed_at_each_step_leaves_a_usable_name(daemon_processes, kelsum_version, trial):
    a = daemon_processes("a", debug=True, kelsum_version=kelsum_version).start_linked()
    directory = f"/external-{trial}"
    a.fs("create_dir", directory)
    # At the hub: a make not there yet goes with a kill, as a local disk
    # loses a new name no fsync covered.
    a.fs("sync_all")
    names = {point: f"link-{index}.txt" for index, point in enumerate(steps_of(EXTERNAL_STEPS, kelsum_version))}
    for point, name in names.items():
        path = f"{directory}/{name}"
        kill_at(a, point, "worker", "link_http_file", path, LINK_URL, LINK_SIZE)
        if name not in a.names(directory):
            # Nothing there: the name can be used again.
            a.worker("link_http_file", path, LINK_URL, LINK_SIZE)
        assert name in a.names(directory), point
        assert a.fs("get_entry", path)["size"] == LINK_SIZE, point
        a.fs("sync_all")
    b = second_client(daemon_processes, kelsum_version)
    assert b.names(directory) == sorted(names.values())
