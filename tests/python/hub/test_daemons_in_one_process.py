"""Two daemons of one Python process, each linked to the hub-backed kelsum
with directories of its own: the one left running keeps writing and reading
files whole after the other unlinked and stopped, whichever of the two
stops."""

import os

import pytest

import kelsum_peers
import orvik_native
from kelsum_files import read_all, write_file

# More than one block of the kelsum (256 KiB), so that a write fills whole
# blocks and a part of one.
SIZE = 600 * 1024


def linked(peers, directory):
    daemon = orvik_native.Daemon(kelsum_peers.daemon_settings(peers, directory))
    daemon.start()
    daemon.authenticate(peers.token)
    return daemon, daemon.link_kelsum(peers.workspace_id, kelsum_peers.KELSUM, "", "")


@pytest.mark.parametrize("stopping", [0, 1])
def test_a_daemon_keeps_its_files_working_after_another_of_its_process_stops(peers, tmp_path, stopping):
    daemons = [linked(peers, tmp_path / name) for name in ("first", "second")]
    before = os.urandom(SIZE)
    for index, (_, fs) in enumerate(daemons):
        write_file(fs, f"/p{stopping}-{index}-before.bin", before)
    daemon, _ = daemons[stopping]
    daemon.unlink_kelsum()
    daemon.stop()

    kept, fs = daemons[1 - stopping]
    after = os.urandom(SIZE)
    path = f"/p{stopping}-{1 - stopping}-after.bin"
    write_file(fs, path, after)
    fs.sync_all()
    assert read_all(fs, path) == after
    assert read_all(fs, f"/p{stopping}-{1 - stopping}-before.bin") == before
    # A daemon linked afresh in the process beside it reads that file from
    # the bucket.
    again, again_fs = linked(peers, tmp_path / "again")
    assert read_all(again_fs, path) == after
    for running in (again, kept):
        running.unlink_kelsum()
        running.stop()
