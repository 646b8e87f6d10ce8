"""The folders of a daemon as a program meets them, a hostile local user
included: one daemon at a time holds its configuration folder, and its root
folder while it is linked; the hold ends with the daemon (its stop, its
unlink, its death by SIGKILL), whatever children it forked, and outlives the
removal of the file that names its holder. That file is never a link the
daemon follows."""

import errno
import json
import multiprocessing
import os
import pathlib
import signal
import stat
import subprocess
import sys
import time

import pytest

import orvik_native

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
