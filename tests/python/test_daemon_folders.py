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
import signal
import subprocess
import sys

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
