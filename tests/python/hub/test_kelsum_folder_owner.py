"""A linked kelsum's local data as another local user of the machine meets
it: the root folder and the kelsum's folder are the daemon's owner's alone,
every file in them 0600 and every folder 0700 whatever the umask, and a
root or kelsum folder that another user made first, or a link they planted
in it, is refused with an error that names it: nothing of the kelsum is
written there, nor where their link points."""

import errno
import os
import stat

import pytest

from daemons import RemoteError
from other_user import local_user, shared_folder


def kelsum_folder_name(daemon_processes):
    """The name of the kelsum's folder below a root folder, as a link of a
    daemon of folders of its own makes it."""
    probe = daemon_processes("probe").start_linked()
    probe.close()
    names = os.listdir(probe.settings["rootPath"])
    names.remove("daemon.lock")
    assert len(names) == 1, names
    return names[0]


def test_every_file_and_folder_of_a_linked_hub_kelsum_is_its_owners_alone(daemon_processes):
    previous = os.umask(0o022)
    try:
        daemon = daemon_processes("a").start_linked()
        daemon.write_file("/some-file.txt", b"the kelsum's contents")
        daemon.fs("sync_all")
        daemon.close()
    finally:
        os.umask(previous)
    wider = {}
    for top in (daemon.settings["configPath"], daemon.settings["rootPath"]):
        for folder, folders, files in os.walk(top):
            for name in [folder] + [os.path.join(folder, name) for name in folders + files]:
                found = os.lstat(name)
                if stat.S_IMODE(found.st_mode) != (0o700 if stat.S_ISDIR(found.st_mode) else 0o600):
                    wider[name] = oct(found.st_mode)
    assert wider == {}


def refused_link(daemon, folder):
    with pytest.raises(RemoteError) as raised:
        daemon.start_linked()
    assert raised.value.kind in ("OSError", "PermissionError"), raised.value
    assert raised.value.errno == errno.EPERM, raised.value
    assert folder in raised.value.message, raised.value.message


def test_a_root_folder_another_user_made_first_is_refused_and_their_link_in_it_never_written(
        daemon_processes, tmp_path):
    kelsum = kelsum_folder_name(daemon_processes)
    # A folder of root's that the other user may not write.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    with local_user() as other, shared_folder() as shared:
        root = os.path.join(shared, "root")
        other.run("import os, sys; os.makedirs(os.path.join(sys.argv[1], sys.argv[2], 'metadb')); "
                  "[os.chmod(folder, 0o777) for folder, _, _ in os.walk(sys.argv[1])]; "
                  "os.symlink(os.path.join(sys.argv[3], 'data.mdb'), "
                  "os.path.join(sys.argv[1], sys.argv[2], 'metadb', 'data.mdb'))",
                  root, kelsum, str(elsewhere))
        daemon = daemon_processes("b")
        daemon.settings["rootPath"] = root
        refused_link(daemon, root)
        daemon.close()
        assert os.listdir(elsewhere) == []
        assert sorted(os.listdir(root)) == [kelsum]


def test_a_kelsum_folder_of_another_user_in_the_user_s_own_root_is_refused(daemon_processes):
    kelsum = kelsum_folder_name(daemon_processes)
    with local_user() as other:
        daemon = daemon_processes("c")
        root = daemon.settings["rootPath"]
        os.makedirs(os.path.join(root, kelsum), mode=0o700)
        # Left there by another user, as an administrator's copy would be.
        os.chown(os.path.join(root, kelsum), other.uid, other.gid)
        refused_link(daemon, os.path.join(root, kelsum))
        daemon.close()
        assert os.listdir(os.path.join(root, kelsum)) == []
