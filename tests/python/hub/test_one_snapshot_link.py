"""A daemon of the module linked over its REST API to one snapshot of the
kelsum, from a fresh directory (its store knows nothing of the kelsum yet):
the snapshot another daemon took is mounted and shows that daemon's tree as
it was when taken, and an id the hub holds no snapshot for is refused."""

import json
import uuid

import kelsum_peers
import local_rest
from daemons import wait_until


def test_a_fresh_daemon_mounts_one_snapshot_another_took_and_is_refused_one_the_hub_does_not_hold(plain_user_daemons, plain_user_peers):
    peers = plain_user_peers
    writer = plain_user_daemons("writer", peers.token)
    docs = "/snap-" + uuid.uuid4().hex[:8]
    writer.fs("create_dir", docs)
    writer.write_file(docs + "/kept.txt", b"in the snapshot")
    writer.fs("sync_all")
    created = writer.rest("PUT", "snapshot/create", name="kept", workspaceAccessToken=peers.workspace_token)
    snapshot = (created[-1] if isinstance(created, list) else created)["id"]

    def taken():
        listed = {entry["id"]: entry["status"] for entry in writer.rest("GET", "snapshot/list")}
        return listed.get(snapshot) == "valid"

    wait_until(taken, "the snapshot is taken")
    writer.write_file(docs + "/later.txt", b"after the snapshot")
    writer.fs("sync_all")

    reader = plain_user_daemons("reader", peers.user.token, linked=False)
    link = [("fileSystemName", f"{kelsum_peers.KELSUM}.{kelsum_peers.WORKSPACE}"), ("password", peers.user.token),
            ("kelsumId", peers.kelsum_id), ("unencryptedWorkspaceCommonKey", peers.workspace_key),
            ("unencryptedPrivateKey", peers.user.private_key),
            ("workspaceAccessToken", peers.user.workspace_token),
            ("hubEndpoints", f"127.0.0.1:{peers.daemon_hub_port}"), ("webServiceUrl", peers.web_url),
            ("noMount", "")]

    def ask(method, route, parameters=()):
        return local_rest.rest(reader.settings, method, route, parameters, timeout=300)

    # Linked at the first ask: the fresh store learns of the snapshot from
    # the hub during the start.
    status, body = ask("PUT", "/app/link", link + [("snapshot", str(snapshot))])
    assert status == 200, body
    status, body = ask("GET", "/fsEntry", [("path", docs + "/kept.txt")])
    assert status == 200, body
    assert json.loads(body)["size"] == len(b"in the snapshot"), body
    status, body = ask("GET", "/fsEntry", [("path", docs + "/later.txt")])
    assert status != 200, body
    status, body = ask("PUT", "/app/unlink")
    assert status == 200, body

    # An id the hub holds no snapshot for: the link is refused at once.
    status, body = ask("PUT", "/app/link", link + [("snapshot", str(snapshot + 1000))])
    assert status != 200, body
    assert f"Snapshot with ID {snapshot + 1000} does not exist" in body, body
