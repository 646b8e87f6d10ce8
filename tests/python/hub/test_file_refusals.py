"""The refusals of tests/python/file_refusals.py on the hub-backed kelsum,
through a daemon in the test's process linked to the session's kelsum (the
checks use names of their own, so they share it)."""

import pytest

import file_refusals
import orvik_native


@pytest.fixture
def fs(hub_settings, peers):
    daemon = orvik_native.Daemon(hub_settings)
    daemon.start()
    daemon.authenticate(peers.token)
    linked = daemon.link_kelsum(peers.workspace_id, "hub", "", "")
    yield linked
    daemon.stop()


def test_open_refuses_a_directory_and_opens_the_target_of_a_link(fs):
    file_refusals.check_open_refuses_directories_and_follows_links(fs)


def test_the_root_is_refused_before_anything_is_deleted(fs):
    file_refusals.check_the_root_is_never_deleted(fs)


def test_a_handle_opened_to_write_only_refuses_reads(fs):
    file_refusals.check_a_handle_opened_to_write_refuses_reads(fs)
