"""The audit trail of a daemon of the module on the hub-backed kelsum: an
administrator switches the trail on over the daemon's local REST API, the
daemon's own operations become lines of the log files the trail keeps in
the kelsum's audit directory, and each stored line says who acted and on
which machine: the logged-in user's id and name, and the system's name and
version."""

import json
import os
import secrets
import uuid

import pytest

import orvik_native
import local_rest
from daemons import free_port, wait_until
from kelsum_files import read_all, write_file

AUDIT_DIR = "/.orvik_audit"


@pytest.fixture
def daemon_and_settings(hub_settings, peers):
    settings = dict(hub_settings, restSecret=secrets.token_hex(16), restEndpoint=f"127.0.0.1:{free_port()}")
    created = orvik_native.Daemon(settings)
    created.start()
    created.authenticate(peers.token)
    yield created, settings
    if created.is_running():
        created.stop()


def files_below(fs, directory):
    """Every file below `directory`, at any depth."""
    found = []
    for entry in fs.read_dir(directory):
        path = directory.rstrip("/") + "/" + entry["name"]
        if entry["is_dir"]:
            found.extend(files_below(fs, path))
        else:
            found.append(path)
    return found


def stored_lines(fs):
    """The records of every log file of the audit directory, parsed; none
    while the directory is still being prepared."""
    if not fs.dir_exists(AUDIT_DIR):
        return []
    records = []
    for path in files_below(fs, AUDIT_DIR):
        for line in read_all(fs, path).decode().splitlines():
            if line.strip():
                records.append(json.loads(line))
    return records


def test_a_stored_audit_line_names_the_user_who_acted_and_the_machine(daemon_and_settings, peers):
    daemon, settings = daemon_and_settings
    fs = daemon.link_kelsum(peers.workspace_id, "hub", "", "")
    status, body = local_rest.rest(settings, "PUT", "/config/global",
                                   [("Audit.FsEvents", "1"), ("workspaceAccessToken", peers.workspace_token)])
    assert status == 200, body

    # The switch reaches the file system once the directory is ready, which
    # no event of the module announces: each round creates a file of its
    # own until the creation of one of them is a stored line.
    base = f"/audited-{uuid.uuid4().hex[:8]}"
    fs.create_dir(base)
    made = []

    def created_line():
        path = f"{base}/f{len(made)}.txt"
        write_file(fs, path, b"audited")
        made.append(path)
        for record in stored_lines(fs):
            operation = record.get("operation", {})
            if operation.get("entryPath") in made and operation.get("action") == "FileCreate":
                return record
        return None

    record = wait_until(created_line, "a stored audit line of a file the daemon created", pause=0.5)

    user = record["user"]
    assert user["id"], user
    assert str(uuid.UUID(user["id"])) == user["id"], user
    assert uuid.UUID(user["id"]) != uuid.UUID(int=0), user
    assert user["name"], user
    device = record["device"]
    machine = os.uname()
    assert device["osName"] == machine.sysname, device
    assert device["osVersion"] == machine.release, device
    assert device["hostName"], device
    event = record["event"]
    assert event["kelsumUuid"] == peers.kelsum_id, event
    # Every line of the trail says the same of who acted.
    for other in stored_lines(fs):
        assert other["user"] == user, other
        assert other["device"]["osName"] == machine.sysname, other
        assert other["device"]["osVersion"] == machine.release, other
