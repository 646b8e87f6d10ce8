"""An application-mode link over the daemon's REST API by a workspace access
token alone, with no web-service address: the daemon's "workspaceTokenKey"
lets the linked kelsum's identity service check the token's signature, so
its issuer is believed and the link logs in to the kelsum there. A token
whose signature does not verify is refused with the reason."""

import functools
import glob
import json
import os
import secrets

import pytest

import kelsum_peers
import orvik_native
import local_rest
from daemons import free_port

# A link over REST waits for the hub and the web service of the tests.
rest = functools.partial(local_rest.rest, timeout=300)


@pytest.fixture
def daemon_and_settings(hub_settings, peers):
    settings = dict(hub_settings, workspaceTokenKey=peers.token_key, restSecret=secrets.token_hex(16),
                    restEndpoint=f"127.0.0.1:{free_port()}")
    # The link names no web-service address, and the daemon holds none.
    settings.pop("webservice.url", None)
    created = orvik_native.Daemon(settings)
    created.start()
    yield created, settings
    if created.is_running():
        created.stop()


def link_parameters(peers, token):
    return kelsum_peers.rest_link_parameters(peers, token)


def client_state(settings):
    status, body = rest(settings, "GET", "/app/status")
    assert status == 200, body
    return json.loads(body)["clientState"]


def test_a_signed_workspace_token_links_without_a_web_service_address(daemon_and_settings, peers):
    _, settings = daemon_and_settings
    status, body = rest(settings, "PUT", "/app/link", link_parameters(peers, peers.workspace_token))
    assert status == 200, f"{body} / {client_state(settings)}"
    assert client_state(settings)["state"] == "Linked"
    status, body = rest(settings, "PUT", "/app/unlink")
    assert status == 200, body
    assert client_state(settings)["state"] == "Unlinked"


def daemon_logs(settings):
    """Every log file the daemon wrote below its directories."""
    paths = set(glob.glob(os.path.join(settings["configPath"], "log", "*")))
    for root in (settings["configPath"], settings["rootPath"]):
        paths.update(glob.glob(os.path.join(root, "**", "*.log*"), recursive=True))
    text = []
    for path in sorted(paths):
        if os.path.isfile(path):
            with open(path, "rb") as stream:
                text.append(stream.read().decode(errors="replace"))
    return "".join(text)


def test_a_workspace_token_whose_signature_does_not_verify_is_refused_with_the_reason(daemon_and_settings, peers):
    daemon, settings = daemon_and_settings
    token = peers.workspace_token
    forged = token[:-3] + ("B" if token[-3] == "A" else "A") + token[-2:]
    status, body = rest(settings, "PUT", "/app/link", link_parameters(peers, forged))
    assert status != 200, body
    assert client_state(settings)["state"] != "Linked"
    # The hub login turns every refusal of the identity service into
    # "Unauthorized!"; the daemon's log keeps the reason. A stopped daemon
    # has written out every line.
    daemon.stop()
    logs = daemon_logs(settings)
    assert "Workspace token is not signed by the web service" in logs, logs[-4000:]
