"""The audit directory as a user who is no administrator meets it through
the module: the administrator's daemon switches the audit trail on, so that
the kelsum holds the directory and a log inside it, and the user's daemon,
linked to the same kelsum with a share of its root, is refused every call
on the directory and on the log, in any letter case and through a link to
the root, with PermissionError, while the administrator reads them; the
rest of the kelsum stays the user's."""

import urllib.parse
import uuid

import pytest

import kelsum_peers
import local_rest
from daemons import RemoteError, wait_until

AUDIT_DIR = "/.orvik_audit"


def files_below(daemon, directory):
    return [path for path in daemon.tree(directory) if not path.endswith("/")]


def audited_kelsum(plain_user_daemons, peers):
    """The administrator's daemon, with the audit trail switched on and one
    of its logs in the kelsum ("/.orvik_audit/..."), and a directory of the
    test's own with "a.txt", a link "r" to the root, and "marker.txt"
    written after the log, all at the hub; returns the daemon, the log's
    path and the directory's."""
    admin = plain_user_daemons("admin", peers.token)
    admin.rest("PUT", "config/global", **{"Audit.FsEvents": "1", "workspaceAccessToken": peers.workspace_token})
    docs = "/docs-" + uuid.uuid4().hex[:8]
    admin.fs("create_dir", docs)
    admin.write_file(docs + "/a.txt", b"plain")
    admin.fs("create_symlink", "/", docs + "/r")

    # The trail writes its log once the directory is ready, which no event
    # announces: each round gives it one more line to write.
    rounds = []

    def a_log():
        admin.write_file(f"{docs}/round{len(rounds)}.txt", b"audited")
        rounds.append(True)
        return admin.fs("dir_exists", AUDIT_DIR) and files_below(admin, AUDIT_DIR)

    log = wait_until(a_log, "a log file in the audit directory", pause=0.5)[0]
    # Written after the log, so that a daemon that sees it sees the log too.
    admin.write_file(docs + "/marker.txt", b"after the log")
    admin.fs("sync_all")
    return admin, log, docs


def test_a_user_who_is_no_administrator_is_refused_the_audit_directory_and_its_logs(plain_user_daemons, plain_user_peers):
    peers = plain_user_peers
    admin, log, docs = audited_kelsum(plain_user_daemons, peers)
    name = log[len(AUDIT_DIR):]

    user = plain_user_daemons("user", peers.user.token)
    assert user.daemon("get_status")["is_admin"] == "false"

    def sees_marker():
        user.fs("sync_all")
        return user.fs("file_exists", docs + "/marker.txt")

    wait_until(sees_marker, "the user's daemon sees what the administrator wrote after the log")

    through_root_link = docs + "/r" + AUDIT_DIR
    reads = [
        ("get_entry", AUDIT_DIR),
        ("get_entry", AUDIT_DIR.upper()),
        ("get_entry", docs + "/.." + AUDIT_DIR),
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
        ("move", log, docs + "/taken.json"),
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
    assert user.read_file(docs + "/r" + docs + "/a.txt") == b"plain"
    assert AUDIT_DIR[1:] not in user.names("/")
    assert AUDIT_DIR[1:] in admin.names("/")


def test_every_mount_of_the_user_gives_the_audit_directory_the_refusal_of_the_live_one(plain_user_daemons, plain_user_peers):
    """The live, read-only, one-snapshot and all-snapshots links of the
    user's daemon, each over the daemon's REST API (the module's own link is
    live only), asked through its REST routes, which take the facade's
    rules: by path, in other letter case, through the link to the root, as a
    listing and by id."""
    peers = plain_user_peers
    admin, log, docs = audited_kelsum(plain_user_daemons, peers)
    name = log[len(AUDIT_DIR):]
    log_id = admin.rest("GET", "fsEntry", path=log)["id"]
    created = admin.rest("PUT", "snapshot/create", name="audited", workspaceAccessToken=peers.workspace_token)
    snapshot = (created[-1] if isinstance(created, list) else created)["id"]

    def taken():
        listed = {entry["id"]: entry["status"] for entry in admin.rest("GET", "snapshot/list")}
        return listed.get(snapshot) == "valid"

    wait_until(taken, "the snapshot is taken")

    user = plain_user_daemons("user", peers.user.token, linked=False)
    link = [("fileSystemName", f"{kelsum_peers.KELSUM}.{kelsum_peers.WORKSPACE}"), ("password", peers.user.token),
            ("kelsumId", peers.kelsum_id), ("unencryptedWorkspaceCommonKey", peers.workspace_key),
            ("unencryptedPrivateKey", peers.user.private_key),
            ("workspaceAccessToken", peers.user.workspace_token),
            ("hubEndpoints", f"127.0.0.1:{peers.daemon_hub_port}"), ("webServiceUrl", peers.web_url),
            ("noMount", "")]
    mounts = [
        ("live", [], "", None),
        ("read-only", [("readonly", "")], "", None),
        ("one snapshot", [("snapshot", str(snapshot))], "", snapshot),
        ("all snapshots", [("allSnapshots", "")], f"/Snapshot {snapshot} audited", snapshot),
    ]

    def ask(method, route, parameters=()):
        return local_rest.rest(user.settings, method, route, parameters, timeout=300)

    answers = {}
    for kind, mode, root, snapshot_id in mounts:
        # A new link learns of the snapshot from the hub, which may tell it
        # only after the link's start has asked: the link is asked again.
        linked = []

        def links():
            linked.append(ask("PUT", "/app/link", link + mode))
            return linked[-1][0] == 200

        wait_until(links, f"the {kind} link of the user", pause=0.5)

        def sees_marker():
            return ask("GET", "/fsEntry", [("path", root + docs + "/marker.txt")])[0] == 200

        wait_until(sees_marker, f"the {kind} link shows what the administrator wrote after the log")
        by_id = [("id", log_id)] + ([("snapshot", str(snapshot_id))] if snapshot_id is not None else [])
        rows = {
            "entry of the dir": ("/fsEntry", [("path", root + AUDIT_DIR)]),
            "entry of the dir in capitals": ("/fsEntry", [("path", root + AUDIT_DIR.upper())]),
            "entry of the log": ("/fsEntry", [("path", root + log)]),
            "entry of the log in mixed case": ("/fsEntry", [("path", root + "/.Orvik_Audit" + name)]),
            "entry of the log through the link": ("/fsEntry", [("path", root + docs + "/r" + log)]),
            "listing of the dir": ("/files" + urllib.parse.quote(root + AUDIT_DIR), []),
            "listing through the link": ("/files" + urllib.parse.quote(root + docs + "/r" + AUDIT_DIR), []),
            "entry of the log by id": ("/fsEntry", by_id),
        }
        for row, (route, parameters) in rows.items():
            answers[kind, row] = ask("GET", route, parameters)
        # Elsewhere the user reads on.
        status, body = ask("GET", "/fsEntry", [("path", root + docs + "/r" + docs + "/a.txt")])
        assert status == 200, (kind, body)
        status, body = ask("PUT", "/app/unlink")
        assert status == 200, (kind, body)

    for (kind, row), (status, body) in answers.items():
        assert status != 200, (kind, row, body)
        assert (status, body) == answers["live", row], (kind, row)
