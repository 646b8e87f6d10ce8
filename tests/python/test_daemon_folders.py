"""The folders of a daemon as a program meets them, a hostile local user
included: one daemon at a time holds its configuration folder, and its root
folder while it is linked; the hold ends with the daemon (its stop, its
unlink, its death by SIGKILL), whatever children it forked, and outlives the
removal of the file that names its holder. That file is never a link the
daemon follows."""

import errno
import http.client
import json
import multiprocessing
import os
import pathlib
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

import orvik_native
from other_user import local_user, shared_folder, swapping

LOCK_FILE = "daemon.lock"


def started(settings):
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    return daemon


def linked(settings, webservice):
    daemon = started(settings)
    daemon.authenticate(webservice.token)
    daemon.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, "")
    return daemon


def assert_refused(settings, folder, start):
    daemon = orvik_native.Daemon(settings)
    with pytest.raises(OSError) as raised:
        start(daemon)
    try:
        assert raised.value.errno == errno.EBUSY, raised.value
        assert folder.rstrip("/") in str(raised.value), raised.value
    finally:
        if daemon.is_running():
            daemon.stop()


@pytest.mark.parametrize("planted", ["symbolic link", "dangling link", "hard link"])
def test_a_file_planted_where_the_daemon_names_its_holder_is_never_written(settings, tmp_path, planted):
    target = tmp_path / "precious"
    os.makedirs(settings["configPath"])
    lock_file = os.path.join(settings["configPath"], LOCK_FILE)
    if planted != "dangling link":
        target.write_bytes(b"precious bytes")
    if planted == "hard link":
        os.link(target, lock_file)
    else:
        os.symlink(target, lock_file)
    daemon = started(settings)
    try:
        assert not os.path.islink(lock_file)
        assert os.stat(lock_file).st_nlink == 1
        with open(lock_file) as note:
            assert note.read() == f"{os.getpid()}\n"
    finally:
        daemon.stop()
    if planted == "dangling link":
        assert not target.exists()
    else:
        assert target.read_bytes() == b"precious bytes"


def child_waits(reader, writer):
    os.close(writer)
    os.read(reader, 1)


@pytest.mark.parametrize("fork", ["os.fork", "multiprocessing"])
def test_a_child_the_program_forked_holds_no_folder_once_the_daemon_stops(settings, webservice, fork):
    daemon = linked(settings, webservice)
    reader, writer = os.pipe()
    if fork == "os.fork":
        child = os.fork()
        if child == 0:
            child_waits(reader, writer)
            os._exit(0)
        reap = lambda: os.waitpid(child, 0)  # noqa: E731
    else:
        process = multiprocessing.get_context("fork").Process(target=child_waits, args=(reader, writer))
        process.start()
        child = process.pid
        reap = lambda: process.join(timeout=60)  # noqa: E731
    try:
        daemon.stop()
        # The child lives on; the folders are free for the next daemon.
        os.kill(child, 0)
        linked(settings, webservice).stop()
    finally:
        os.close(writer)
        os.close(reader)
        reap()


# A daemon in a process of its own that forks a child and prints the
# child's process id once the daemon runs.
HOLDER = """
import json, os, sys, orvik_native
daemon = orvik_native.Daemon(json.loads(sys.argv[1]))
daemon.start()
reader, writer = os.pipe()
child = os.fork()
if child == 0:
    os.close(writer)
    os.read(reader, 1)
    os._exit(0)
print(child, flush=True)
sys.stdin.read()
"""


def test_a_daemon_killed_while_its_forked_child_lives_leaves_its_folder_free(settings):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, json.dumps(settings)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    child = None
    try:
        child = int(holder.stdout.readline())
        assert_refused(settings, settings["configPath"], lambda daemon: daemon.start())
        holder.kill()
        holder.wait(timeout=60)
        os.kill(child, 0)
        started(settings).stop()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait(timeout=60)
        if child is not None:
            os.kill(child, signal.SIGKILL)


def test_removing_the_file_that_names_the_holder_lets_no_second_daemon_in(settings, webservice, tmp_path):
    first = linked(settings, webservice)
    try:
        os.remove(os.path.join(settings["configPath"], LOCK_FILE))
        assert_refused(settings, settings["configPath"], lambda daemon: daemon.start())
        # The root folder too, for a daemon of a folder of its own.
        other = dict(settings, configPath=str(tmp_path / "other-config"))
        os.remove(os.path.join(settings["rootPath"], LOCK_FILE))
        assert_refused(other, settings["rootPath"], lambda daemon: linked_by(daemon, webservice))
        assert first.get_status()["linked"] == "true"
    finally:
        first.stop()


def linked_by(daemon, webservice):
    daemon.start()
    daemon.authenticate(webservice.token)
    daemon.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, "")


def test_an_unlinked_daemon_leaves_its_root_folder_to_the_next(settings, webservice, tmp_path):
    first = linked(settings, webservice)
    other = dict(settings, configPath=str(tmp_path / "other-config"))
    try:
        assert_refused(other, settings["rootPath"], lambda daemon: linked_by(daemon, webservice))
        first.unlink_kelsum()
        second = linked(other, webservice)
        second.stop()
    finally:
        first.stop()


# -- the daemon's own files and folders ------------------------------------------------------------

LOG_FILE = os.path.join("log", "PythonOrvik")
# A user the test process is not, as another local user who planted a file.
STRANGER = 54321


def linked_and_stopped(settings, webservice):
    """A daemon started, linked, then stopped: every line it wrote is in its
    log."""
    linked(settings, webservice).stop()


@pytest.mark.parametrize("planted", ["symbolic link", "dangling link", "hard link", "file of another user"])
def test_a_file_planted_where_the_daemon_logs_is_never_written(settings, webservice, tmp_path, planted):
    target = tmp_path / "precious"
    log_file = os.path.join(settings["configPath"], LOG_FILE)
    os.makedirs(os.path.dirname(log_file))
    if planted != "dangling link":
        target.write_bytes(b"precious bytes")
    if planted == "hard link":
        os.link(target, log_file)
    elif planted == "file of another user":
        target = pathlib.Path(log_file)
        target.write_bytes(b"precious bytes")
        os.chown(log_file, STRANGER, STRANGER)
    else:
        os.symlink(target, log_file)
    linked_and_stopped(settings, webservice)
    found = os.lstat(log_file)
    assert stat.S_ISREG(found.st_mode) and found.st_nlink == 1 and found.st_uid == os.geteuid()
    assert b"Process started" in pathlib.Path(log_file).read_bytes()
    if planted == "dangling link":
        assert not target.exists()
    elif planted != "file of another user":
        assert target.read_bytes() == b"precious bytes"


@pytest.mark.parametrize("planted", ["symbolic link", "dangling link"])
def test_a_link_planted_where_the_daemon_keeps_its_log_folder_is_never_followed(settings, webservice, tmp_path,
                                                                                planted):
    elsewhere = tmp_path / "elsewhere"
    if planted == "symbolic link":
        elsewhere.mkdir()
    os.makedirs(settings["configPath"])
    os.symlink(elsewhere, os.path.join(settings["configPath"], "log"))
    linked_and_stopped(settings, webservice)
    assert stat.S_ISDIR(os.lstat(os.path.join(settings["configPath"], "log")).st_mode)
    assert os.path.getsize(os.path.join(settings["configPath"], LOG_FILE)) > 0
    if planted == "symbolic link":
        assert os.listdir(elsewhere) == []
    else:
        assert not elsewhere.exists()


def test_every_file_and_folder_the_daemon_makes_is_its_owners_alone(settings, webservice):
    """Under the usual umask, with a folder above the daemon's that it makes
    as well; at the trace level the log tells the kelsum's names."""
    settings["configPath"] = os.path.join(os.path.dirname(settings["configPath"]), "made", "config")
    settings["rootPath"] = os.path.join(os.path.dirname(settings["rootPath"]), "made-root", "root")
    previous = os.umask(0o022)
    try:
        daemon = linked(settings, webservice)
        daemon.stop()
    finally:
        os.umask(previous)
    made = {}
    for top in [os.path.dirname(settings["configPath"]), os.path.dirname(settings["rootPath"])]:
        made[top] = os.lstat(top)
        for folder, folders, files in os.walk(top):
            for name in folders + files:
                made[os.path.join(folder, name)] = os.lstat(os.path.join(folder, name))
    assert os.path.join(settings["configPath"], LOG_FILE) in made
    wider = {path: oct(found.st_mode) for path, found in made.items()
             if found.st_mode & 0o777 != (0o700 if stat.S_ISDIR(found.st_mode) else 0o600)}
    assert wider == {}


def test_a_start_narrows_a_log_and_its_folder_that_an_earlier_run_made_wider(settings, webservice):
    linked_and_stopped(settings, webservice)
    log_folder = os.path.join(settings["configPath"], "log")
    os.chmod(log_folder, 0o755)
    os.chmod(os.path.join(log_folder, "PythonOrvik"), 0o644)
    linked_and_stopped(settings, webservice)
    assert (os.stat(log_folder).st_mode & 0o777, os.stat(os.path.join(log_folder, "PythonOrvik")).st_mode & 0o777) \
        == (0o700, 0o600)


def test_settings_another_user_planted_through_a_link_are_not_read(settings, tmp_path):
    planted = tmp_path / "planted.json"
    planted.write_text('{"restSecret": "planted-secret", "logLevel": "fatal"}')
    os.makedirs(settings["configPath"])
    config_file = os.path.join(settings["configPath"], "PythonOrvik.json")
    os.symlink(planted, config_file)
    os.lchown(config_file, STRANGER, STRANGER)
    started(settings).stop()
    assert not os.path.islink(config_file)
    assert "planted-secret" not in pathlib.Path(config_file).read_text()
    assert planted.read_text() == '{"restSecret": "planted-secret", "logLevel": "fatal"}'


def test_a_read_only_log_folder_fails_the_start_clearly_and_keeps_the_log(settings, tmp_path):
    from small_disk import mounted_tmpfs

    log_folder = os.path.join(settings["configPath"], "log")
    with mounted_tmpfs(log_folder, "64k"):
        os.chmod(log_folder, 0o700)
        with open(os.path.join(log_folder, "PythonOrvik"), "wb") as log:
            log.write(b"an earlier run's lines\n")
        os.chmod(os.path.join(log_folder, "PythonOrvik"), 0o600)
        subprocess.run(["mount", "-o", "remount,ro", log_folder], check=True)
        daemon = orvik_native.Daemon(settings)
        begun = time.monotonic()
        with pytest.raises(OSError) as raised:
            daemon.start()
        assert time.monotonic() - begun < 60
        assert str(raised.value) == "Failed to start daemon: Unable to open the log file: " + \
            os.strerror(errno.EROFS)
        assert daemon.is_running() is False
        with open(os.path.join(log_folder, "PythonOrvik"), "rb") as log:
            assert log.read() == b"an earlier run's lines\n"
    # The folder is free again for the next daemon.
    started(settings).stop()


def test_a_start_that_fails_once_it_holds_the_folder_leaves_it_to_the_next_daemon(settings):
    # A log name that names itself cannot be read: the start fails after it
    # took the configuration folder, and its teardown reads the name again.
    with pytest.warns(UserWarning):
        failing = orvik_native.Daemon(dict(settings, **{
            "application.executableBaseName": "${application.executableBaseName}"}))
    with pytest.raises(RuntimeError) as raised:
        failing.start()
    assert "Circular reference" in str(raised.value)
    assert failing.is_running() is False
    started(settings).stop()


# -- another local user ------------------------------------------------------------------------------
#
# A second user of the machine, made by the test, who makes the daemon's
# folders first (or the folder above them) in a folder every user may write
# (as /tmp), and swaps names in them without pause while the daemon starts
# again and again: the daemon refuses such a folder, naming it, on every
# start, and never reads what they put there nor writes where they point.


# Starts against one swapper; ORVIK_OTHER_USER_TRIALS sets more.
TRIALS = int(os.environ.get("ORVIK_OTHER_USER_TRIALS", "20"))
PLANTED_SECRET = "planted-secret"


def free_rest_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def rest_get(port, route, secret=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("GET", "/" + route, headers={"Authorization": "Bearer " + secret} if secret else {})
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


# Each case: the folder the other user makes first (mode 0777), and the
# folder the daemon is given, below it or that folder itself.
THEIR_FOLDERS = {"the configuration folder itself": ("config", "config"),
                 "the folder above it": ("theirs", "theirs/config")}


@pytest.mark.parametrize("theirs", list(THEIR_FOLDERS))
def test_another_user_never_chooses_the_rest_secret(settings, theirs):
    made_first, given = THEIR_FOLDERS[theirs]
    with local_user() as other, shared_folder() as shared:
        top, config = os.path.join(shared, made_first), os.path.join(shared, given)
        other.run("import os, sys; os.mkdir(sys.argv[1]); os.chmod(sys.argv[1], 0o777)", top)
        if config == top:
            # The daemon's settings file swapped for theirs, in the folder.
            decoy, swapped = os.path.join(config, "planted.json"), os.path.join(config, "PythonOrvik.json")
            plant = os.path.join(config, "planted.json")
        else:
            # The daemon's folder swapped for one of theirs holding their file.
            decoy, swapped = os.path.join(top, "decoy"), config
            plant = os.path.join(decoy, "PythonOrvik.json")
            other.run("import os, sys; os.mkdir(sys.argv[1], 0o777)", decoy)
        other.run("import json, sys; open(sys.argv[1], 'w').write(json.dumps({'restSecret': sys.argv[2]}))", plant,
                  PLANTED_SECRET)
        planted, refused = 0, 0
        with swapping(other, swapped, decoy):
            for _ in range(TRIALS):
                port = free_rest_port()
                daemon = orvik_native.Daemon(dict(settings, configPath=config, restEndpoint=f"127.0.0.1:{port}"))
                try:
                    daemon.start()
                except OSError as e:
                    assert e.errno == errno.EPERM, e
                    assert os.path.join(shared, made_first) in str(e), e
                    refused += 1
                    continue
                try:
                    status, _ = rest_get(port, "app/status", PLANTED_SECRET)
                    planted += status == 200
                finally:
                    daemon.stop()
        assert (planted, refused) == (0, TRIALS)


def test_another_user_never_points_the_log_elsewhere(settings, tmp_path):
    # A folder of root's that the other user may not write: a log made in
    # it would be written where they pointed.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    with local_user() as other, shared_folder() as shared:
        config = os.path.join(shared, "config")
        other.run("import os, sys; os.mkdir(sys.argv[1]); os.chmod(sys.argv[1], 0o777); "
                  "os.symlink(sys.argv[2], os.path.join(sys.argv[1], 'link'))", config, str(elsewhere))
        refused = 0
        with swapping(other, os.path.join(config, "log"), os.path.join(config, "link")):
            for _ in range(TRIALS):
                daemon = orvik_native.Daemon(dict(settings, configPath=config))
                try:
                    daemon.start()
                except OSError as e:
                    assert e.errno == errno.EPERM and config in str(e), e
                    refused += 1
                    continue
                daemon.stop()
        assert (os.listdir(elsewhere), refused) == ([], TRIALS)


def test_a_folder_another_user_can_write_or_owns_is_refused_naming_it_and_one_of_the_user_s_own_is_used(
        settings, tmp_path):
    with local_user() as other, shared_folder() as shared:
        # Under a folder every user may write, as /tmp: the daemon's own
        # folders are its owner's alone.
        own = dict(settings, configPath=os.path.join(shared, "mine", "config"))
        started(own).stop()
        assert stat.S_IMODE(os.stat(os.path.join(shared, "mine")).st_mode) == 0o700
        for name, mode, owner in [("open", 0o777, os.geteuid()), ("grouped", 0o770, os.geteuid()),
                                  ("theirs", 0o755, other.uid)]:
            folder = os.path.join(shared, name)
            os.mkdir(folder)
            os.chmod(folder, mode)
            os.chown(folder, owner, -1)
            with pytest.raises(OSError) as raised:
                orvik_native.Daemon(dict(settings, configPath=folder)).start()
            assert raised.value.errno == errno.EPERM, raised.value
            assert folder in str(raised.value), raised.value
            assert os.listdir(folder) == []
        # Reached through a link of theirs, to a folder of the user's own.
        os.symlink(os.path.join(shared, "mine", "config"), os.path.join(shared, "their link"))
        os.lchown(os.path.join(shared, "their link"), other.uid, other.gid)
        with pytest.raises(OSError) as raised:
            orvik_native.Daemon(dict(settings, configPath=os.path.join(shared, "their link"))).start()
        assert raised.value.errno == errno.EPERM and "their link" in str(raised.value), raised.value
