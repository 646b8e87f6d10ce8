"""The account's failures on the hub-backed kelsum reach Python by their
kind, behind the call's prefix: a secret that does not unwrap the account's
key fails the link as a PermissionError, and the daemon stays usable for the
right one."""

import pytest

import orvik_native


@pytest.fixture
def daemon(hub_settings):
    created = orvik_native.Daemon(hub_settings)
    created.start()
    yield created
    if created.is_running():
        created.stop()


def test_a_refused_secret_fails_the_link_as_a_permission_error(daemon, peers):
    access_key, secret = peers.token.rsplit(":", 1)
    daemon.authenticate(access_key + ":" + secret[:-4] + "AAA=")
    with pytest.raises(PermissionError) as raised:
        daemon.link_kelsum(peers.workspace_id, "hub", "", "")
    assert str(raised.value).startswith("Failed to link to kelsum: ")
    assert not daemon.is_linked()
    daemon.authenticate(peers.token)
    fs = daemon.link_kelsum(peers.workspace_id, "hub", "", "")
    assert fs.get_id() == peers.kelsum_id
