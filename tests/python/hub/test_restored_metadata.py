"""A daemon whose local metadata is put back to an older copy, each daemon in
a process of its own on the hub-backed kelsum: A is stopped, its metadata
folder replaced with a copy taken before it made and pushed more changes,
and started again. Its counter for its own changes is then behind the time
the hub holds for it. What A changes afterwards reaches B, the files A
made since the copy was taken keep their own content, and A itself lists
and reads them again: only the hub has them, under A's own times. (A link needs
the hub, so a change made before A reaches it again cannot be made through
the module; the metadata store's own tests cover that one.)

ORVIK_RESTORED_METADATA_TRIALS sets the number of trials."""

import glob
import os
import shutil

from daemons import wait_until

# Each trial stops and starts A; 20 take well under a minute.
TRIALS = int(os.environ.get("ORVIK_RESTORED_METADATA_TRIALS", "20"))
SEEN_DEADLINE = 60


def metadata_folder(daemon):
    found = glob.glob(os.path.join(daemon.settings["rootPath"], "*", "metadb"))
    assert len(found) == 1, found
    return found[0]


def put_back(daemon, copy):
    """Stops the daemon and puts the copy in place of its metadata folder."""
    daemon.close()
    folder = metadata_folder(daemon)
    shutil.rmtree(folder)
    shutil.copytree(copy, folder)


def test_changes_of_a_daemon_whose_metadata_was_put_back_reach_the_other(daemon_processes, tmp_path):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    a.write_file("/restored-base", b"base")
    a.fs("sync_all")
    a.close()
    copy = str(tmp_path / "metadb-copy")
    shutil.copytree(metadata_folder(a), copy)
    a.start_linked()
    for trial in range(TRIALS):
        # Pushed after the copy was taken: the hub's time for A moves past
        # what the copy knows.
        for number in range(3):
            a.write_file(f"/restored-{trial}-pushed-{number}", b"pushed")
        a.fs("sync_all")
        put_back(a, copy)
        a.start_linked()
        made = f"/restored-{trial}-made"
        data = f"made in trial {trial}".encode()
        a.write_file(made, data)
        a.fs("sync_all")
        # The copy held the root's listing; the pull brought what A pushed
        # in every earlier life since the copy was taken.
        listed = set(a.names("/"))
        for earlier in range(trial + 1):
            for number in range(3):
                name = f"restored-{earlier}-pushed-{number}"
                assert name in listed, (trial, name)
                assert a.read_file("/" + name) == b"pushed", (trial, name)
            if earlier < trial:
                assert f"restored-{earlier}-made" in listed, (trial, earlier)
        wait_until(lambda: made[1:] in b.names("/"), f"trial {trial}: b lists {made}", deadline=SEEN_DEADLINE)
        assert b.read_file(made) == data
        assert a.read_file(made) == data
        # What A made after the copy was taken keeps its own records.
        assert b.read_file("/restored-base") == b"base"
        for number in range(3):
            assert b.read_file(f"/restored-{trial}-pushed-{number}") == b"pushed", number
        assert a.alive() and b.alive()
