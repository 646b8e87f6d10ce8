"""A link while the hub cannot be reached at all, its address refusing every
connection (a hub that is down), fails as a ConnectionError behind the
link's prefix, as the help of `link_kelsum` says: it is no refused secret
(PermissionError). The kelsum's peers are this file's own, since the hub's
address goes away for good."""

import os

import pytest

import kelsum_peers
import orvik_native
from prerequisites import skip_without_prerequisite


@pytest.fixture(scope="module")
def unreachable_hub(tmp_path_factory):
    """Peers whose hub address, the one the web service hands out, refuses
    every connection."""
    if not os.path.isdir(kelsum_peers.S3RVER_MODULES):
        skip_without_prerequisite("the S3 server is not installed (./dev deps)")
    programs = kelsum_peers.Programs.from_environment()
    with kelsum_peers.running_kelsum(tmp_path_factory.mktemp("peers"), programs, cuttable_hub=True) as running:
        running.hub_link.close()
        yield running


def test_a_link_to_a_hub_that_refuses_every_connection_is_a_connection_error(unreachable_hub, tmp_path):
    peers = unreachable_hub
    daemon = orvik_native.Daemon(kelsum_peers.daemon_settings(peers, tmp_path))
    daemon.start()
    try:
        daemon.authenticate(peers.token)
        with pytest.raises(ConnectionError) as raised:
            daemon.link_kelsum(peers.workspace_id, "hub", "", "")
        assert str(raised.value).startswith("Failed to link to kelsum: "), raised.value
        assert "refused" in str(raised.value), raised.value
        assert not daemon.is_linked()
    finally:
        daemon.stop()
