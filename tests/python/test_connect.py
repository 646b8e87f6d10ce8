"""The class Connect as a Python program meets it through the built module:
its methods come in their order with their keywords, and Daemon.get_connect hands it out only to a running, linked
daemon whose user is an administrator of the kelsum, asking again after
each refusal."""

import pytest

import orvik_native

CONNECT_METHODS = [
    "add_data_store", "remove_data_store", "list_data_stores", "get_data_store", "rekey_data_store", "link_file",
    "link_http_file", "update_http_file_url", "unlink_file", "list_external_files", "count_external_files",
    "are_data_stores_available",
]

NOT_RUNNING = "Daemon is not running. Call start() first."
NOT_LINKED = "Not linked to kelsum. Call link_kelsum() first."
NOT_ADMIN = "Connect is not available: user is not an admin"


@pytest.fixture
def daemon(settings):
    created = orvik_native.Daemon(settings)
    yield created
    if created.is_running():
        created.stop()


# Each method's arguments and result as Python shows them, and its
# docstring's summary.
SIGNATURES = {
    "add_data_store": ("name: str, access_key: str, secret_key: str, bucket_name: str, region: str, endpoint: str = '', "
                       "url_expiration_minutes: int = 10080, use_virtual_addressing: bool = False) -> dict",
                       "Add a new S3 data store."),
    "remove_data_store": ("name: str) -> None", "Remove a data store by name."),
    "list_data_stores": (") -> list", "List all data stores."),
    "get_data_store": ("name: str) -> object", "Get a data store by name."),
    "rekey_data_store": ("name: str, new_access_key: str, new_secret_key: str) -> None",
                         "Rotate credentials for a data store."),
    "link_file": ("file_path: str, data_store_name: str, object_id: str, size: Optional[int] = None, "
                  "checksum: str = '') -> None", "Link an S3 object as an external file in the kelsum."),
    "link_http_file": ("file_path: str, url: str, size: Optional[int] = None) -> None",
                       "Link an HTTP URL as an external file in the kelsum."),
    "update_http_file_url": ("file_path: str, new_url: str, size: Optional[int] = None) -> None",
                             "Update the URL of an existing HTTP link file."),
    "unlink_file": ("file_path: str) -> None", "Remove an external file link from the kelsum."),
    "list_external_files": ("data_store_name: str, limit: int = 100, cursor: str = '') -> dict",
                            "List external files linked to a data store."),
    "count_external_files": ("data_store_name: str) -> int",
                             "Count external files linked to a data store (no path resolution)."),
    "are_data_stores_available": (") -> bool", "Check if data stores can be managed on this kelsum."),
}


def test_connect_methods_come_in_their_order_with_their_keywords():
    names = [n for n in vars(orvik_native.Connect) if not n.startswith("_")]
    assert names == CONNECT_METHODS
    for name in CONNECT_METHODS:
        arguments, summary = SIGNATURES[name]
        first, rest = getattr(orvik_native.Connect, name).__doc__.split("\n", 1)
        self_part = "(self: orvik_native.Connect" + (", " if not arguments.startswith(")") else "")
        assert first == name + self_part + arguments
        # The docstring proper: a line break, then the summary 16 blanks in.
        assert rest.startswith("\n\n                " + summary + "\n"), rest
        if "self: orvik_native.Connect)" not in first:
            assert "\n                Args:\n" in rest, name
        if not first.endswith("-> None"):
            assert "\n                Returns:\n" in rest, name


def test_get_connect_says_what_it_gives_and_raises():
    doc = orvik_native.Daemon.get_connect.__doc__
    assert "Connect object for data store and external file operations" in doc
    assert "RuntimeError: If not linked or Connect is not available" in doc


def test_get_connect_before_start_and_before_link_says_what_is_missing(daemon, webservice):
    with pytest.raises(RuntimeError) as refused:
        daemon.get_connect()
    assert str(refused.value) == NOT_RUNNING
    daemon.start()
    with pytest.raises(RuntimeError) as refused:
        daemon.get_connect()
    assert str(refused.value) == NOT_LINKED
    daemon.authenticate(webservice.token)
    with pytest.raises(RuntimeError) as refused:
        daemon.get_connect()
    assert str(refused.value) == NOT_LINKED


def test_a_user_who_is_no_administrator_gets_no_connect_and_each_call_asks_again(daemon, webservice):
    # The in-memory kelsum's identity service holds no administrators' key
    # for the service account.
    daemon.start()
    daemon.authenticate(webservice.token)
    daemon.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, "")
    texts = []
    for _ in range(2):
        with pytest.raises(RuntimeError) as refused:
            daemon.get_connect()
        texts.append(str(refused.value))
    assert texts == [NOT_ADMIN, NOT_ADMIN]
    daemon.unlink_kelsum()
    with pytest.raises(RuntimeError) as refused:
        daemon.get_connect()
    assert str(refused.value) == NOT_LINKED
