"""The audit directory as a user who is no administrator meets it through
the module: the administrator's daemon switches the audit trail on, so that
the kelsum holds the directory and a log inside it, and the user's daemon,
linked to the same kelsum with a share of its root, is refused every call
on the directory and on the log, in any letter case and through a link to
the root, with PermissionError, while the administrator reads them; the
rest of the kelsum stays the user's."""

import pytest

import kelsum_peers
from daemons import DaemonProcess, RemoteError, wait_until

AUDIT_DIR = "/.orvik_audit"


@pytest.fixture
def daemons(tmp_path, plain_user_peers):
    """make(name, token) -> a linked daemon in a process of its own."""
    made = []

    def make(name, token):
        settings = dict(kelsum_peers.daemon_settings(plain_user_peers, tmp_path / name), logLevel="debug")
        process = DaemonProcess(settings, token, plain_user_peers, name, debug=True)
        made.append(process)
        return process.start_linked()

    yield make
    for process in made:
        if process.process is not None:
            process.close()


def files_below(daemon, directory):
    return [path for path in daemon.tree(directory) if not path.endswith("/")]


def test_a_user_who_is_no_administrator_is_refused_the_audit_directory_and_its_logs(daemons, plain_user_peers):
    peers = plain_user_peers
    admin = daemons("admin", peers.token)
    admin.rest("PUT", "config/global", **{"Audit.FsEvents": "1", "workspaceAccessToken": peers.workspace_token})
    admin.fs("create_dir", "/docs")
    admin.write_file("/docs/a.txt", b"plain")
    admin.fs("create_symlink", "/", "/docs/r")

    # The trail writes its log once the directory is ready, which no event
    # announces: each round gives it one more line to write.
    rounds = []

    def a_log():
        admin.write_file(f"/docs/round{len(rounds)}.txt", b"audited")
        rounds.append(True)
        return admin.fs("dir_exists", AUDIT_DIR) and files_below(admin, AUDIT_DIR)

    log = wait_until(a_log, "a log file in the audit directory", pause=0.5)[0]
    name = log[len(AUDIT_DIR):]
    # Written after the log, so that a daemon that sees it sees the log too.
    admin.write_file("/docs/marker.txt", b"after the log")
    admin.fs("sync_all")

    user = daemons("user", peers.user.token)
    assert user.daemon("get_status")["is_admin"] == "false"

    def sees_marker():
        user.fs("sync_all")
        return user.fs("file_exists", "/docs/marker.txt")

    wait_until(sees_marker, "the user's daemon sees what the administrator wrote after the log")

    through_root_link = "/docs/r" + AUDIT_DIR
    reads = [
        ("get_entry", AUDIT_DIR),
        ("get_entry", AUDIT_DIR.upper()),
        ("get_entry", "/docs/.." + AUDIT_DIR),
        ("get_entry", log),
        ("get_entry", "/.Orvik_Audit" + name),
        ("get_entry", through_root_link + name),
        ("dir_exists", AUDIT_DIR),
        ("dir_exists", through_root_link),
        ("file_exists", log),
        ("file_exists", through_root_link + name),
        ("read_dir", AUDIT_DIR),
        ("read_dir", AUDIT_DIR.upper()),
        ("read_dir", through_root_link),
        ("read_file", log),
        ("read_file", through_root_link + name),
    ]
    changes = [
        ("write_file", AUDIT_DIR + "/new.json", b"{}"),
        ("write_file", through_root_link + "/new.json", b"{}"),
        ("create_dir", AUDIT_DIR + "/made"),
        ("delete", log),
        ("delete", through_root_link + name),
        ("move", log, "/docs/taken.json"),
        ("delete_dir", AUDIT_DIR),
    ]

    def call(daemon, method, *args):
        target = "worker" if method == "read_file" or method == "write_file" else "fs"
        return daemon.call(target, method, *args)

    for row in reads + changes:
        with pytest.raises(RemoteError) as refused:
            call(user, *row)
        assert refused.value.kind == "PermissionError", (row, refused.value)
    for row in reads:
        call(admin, *row)

    # The log is still there, as the administrator reads it, and the rest of
    # the kelsum is the user's, the root's listing without the directory.
    assert admin.read_file(log)
    assert user.read_file("/docs/r/docs/a.txt") == b"plain"
    assert AUDIT_DIR[1:] not in user.names("/")
    assert AUDIT_DIR[1:] in admin.names("/")
