"""The Connect object and the FileSystem object a program keeps, once the
daemon's own REST API has unlinked the hub-backed kelsum under it, or linked
it anew in the program's link's place: every call raises RuntimeError as
after unlink_kelsum(), and the program's process goes on (a call reaching
the freed client would end it). Its route app/exit sends the program the
termination signal: a program that stops its daemon then meets the same
refusals, and one that ends on it ends as it asked. The daemon, in a process
of its own, serves its REST API with a secret the test knows."""

import http.client
import signal
import uuid

import pytest

import kelsum_peers
from daemons import CALL_DEADLINE, RemoteError, wait_until

GONE = "no longer usable"


def kept_path():
    """A file of the test's own: the session's tests share one kelsum, and a
    create meets another test's file of the same name."""
    return f"/kept-{uuid.uuid4().hex[:12]}"
# Each Connect call with arguments of the right form.
CONNECT_CALLS = [
    ("add_data_store", "late-store", "AKIAORVIKTESTKEY0002", "secret", "bucket", "us-east-1", "http://127.0.0.1:1"),
    ("remove_data_store", "late-store"),
    ("list_data_stores",),
    ("get_data_store", "late-store"),
    ("rekey_data_store", "late-store", "AKIAORVIKTESTKEY0003", "secret"),
    ("link_file", "/late.bin", "late-store", "external/late.bin"),
    ("link_http_file", "/late-http.bin", "http://127.0.0.1:1/late.bin", 4),
    ("update_http_file_url", "/late-http.bin", "http://127.0.0.1:1/later.bin"),
    ("unlink_file", "/late.bin"),
    ("list_external_files", "late-store"),
    ("count_external_files", "late-store"),
    ("are_data_stores_available",),
]
FILE_SYSTEM_CALLS = [
    ("read_dir", "/"),
    ("file_exists", "/kept"),
    ("create_dir", "/late"),
    ("open", "/kept", "r"),
    ("get_size",),
]


@pytest.mark.parametrize("road", ["unlink", "link"])
def test_connect_and_file_system_raise_once_the_rest_api_took_their_kelsum(daemon_processes, peers, road):
    b = daemon_processes("b", debug=True)
    # The REST link's workspace token is checked with the web service's key.
    b.settings["workspaceTokenKey"] = peers.token_key
    b.start_linked()
    b.worker("keep_connect")
    b.write_file(kept_path(), b"kept")
    if road == "unlink":
        b.rest("PUT", "app/unlink")
    else:
        b.rest("PUT", "app/link", **dict(kelsum_peers.rest_link_parameters(peers, peers.workspace_token)))
    for target, calls in (("connect", CONNECT_CALLS), ("fs", FILE_SYSTEM_CALLS)):
        for method, *args in calls:
            with pytest.raises(RemoteError) as raised:
                if target == "connect":
                    b.worker("connect_call", method, *args)
                else:
                    b.fs(method, *args)
            assert raised.value.kind == "RuntimeError", (method, raised.value)
            assert GONE in raised.value.message, (method, raised.value)
    assert b.daemon("is_linked") is False
    # The program links again, and the new link's objects work.
    b.link()
    b.worker("keep_connect")
    assert b.worker("connect_call", "list_data_stores") == []
    assert b.write_file(kept_path(), b"after") == 5


def test_connect_and_file_system_raise_once_the_program_stopped_on_the_rest_api_exit(daemon_processes):
    """`PUT app/exit` sends the program the termination signal; a program
    that notes it and stops its daemon finds every kept object refusing
    calls, as after unlink_kelsum(), and links again."""
    b = daemon_processes("b", debug=True).start_linked()
    b.worker("keep_connect")
    kept = kept_path()
    b.write_file(kept, b"kept")
    handle = b.fs("open", kept, "r")
    b.worker("catch_termination", "note")
    b.rest("PUT", "app/exit")
    wait_until(lambda: b.worker("was_terminated"), "the program gets the termination signal")
    b.daemon("stop")
    for target, calls in (("connect", CONNECT_CALLS), ("fs", FILE_SYSTEM_CALLS + [("read", handle)])):
        for method, *args in calls:
            with pytest.raises(RemoteError) as raised:
                if target == "connect":
                    b.worker("connect_call", method, *args)
                else:
                    b.fs(method, *args)
            assert raised.value.kind == "RuntimeError", (method, raised.value)
            assert GONE in raised.value.message, (method, raised.value)
    b.worker("start")
    b.link()
    b.worker("keep_connect")
    assert b.worker("connect_call", "list_data_stores") == []
    assert b.read_file(kept) == b"kept"


@pytest.mark.parametrize("how,ends", [("exit", 7), ("default", -signal.SIGTERM)])
def test_the_rest_api_exit_ends_the_program_without_a_crash(daemon_processes, how, ends):
    """A program that ends on the termination signal, by its own handler
    (the module's objects, a handle open, all still alive as the
    interpreter ends) or by the signal's default action, ends as it asked:
    never by a fault of the module."""
    b = daemon_processes("b", debug=True).start_linked()
    b.worker("keep_connect")
    kept = kept_path()
    b.write_file(kept, b"kept")
    b.fs("open", kept, "r")
    if how == "exit":
        b.worker("catch_termination", "exit")
    try:
        b.rest("PUT", "app/exit")
    except (AssertionError, OSError, http.client.HTTPException):
        # The process may end before its answer is out.
        pass
    assert b.ended() == ends, b.stderr()[-3000:]
