"""Threads of a program keep calling the module while its link goes and
comes back under them, round after round: by the program's own unlink and
link on another of its threads, and by the daemon's local REST API, whose
unlink stops the link's actors on a thread of the daemon. The calls are
get_connect (which reads the link's settings from its actors), get_status,
and read_dir and open on the FileSystem object of whichever link is
current. The program's process never crashes, no call hangs, and each one
answers or fails with a RuntimeError that says why."""

import os

import pytest

import kelsum_peers
from daemons import CALL_DEADLINE, RemoteError, wait_until

# Each round takes one or two links, a fraction of a second; ORVIK_RELINK_ROUNDS
# sets more for a longer run.
ROUNDS = int(os.environ.get("ORVIK_RELINK_ROUNDS", "20"))
CALLERS = 4
# The module's own words for a call whose link has gone or is not there yet.
CLEAR_FAILURES = (
    "RuntimeError: This FileSystem object is no longer usable: its kelsum was unlinked or its daemon stopped",
    "RuntimeError: Not linked to kelsum. Call link_kelsum() first.",
)


def test_calls_while_the_link_goes_and_comes_back_answer_or_fail_clearly(daemon_processes, peers):
    b = daemon_processes("b", debug=True)
    # The REST link's workspace token is checked with the web service's key.
    b.settings["workspaceTokenKey"] = peers.token_key
    b.start_linked()
    b.write_file("/kept", b"kept")
    b.worker("start_callers", CALLERS)
    for number in range(ROUNDS):
        if number % 2 == 1:
            b.rest("PUT", "app/unlink")
            b.rest("PUT", "app/link", **dict(kelsum_peers.rest_link_parameters(peers, peers.workspace_token)))
        b.worker("relink", peers.workspace_id, "hub")
        assert b.worker("await_answers", 3, CALL_DEADLINE), number
    result = b.worker("stop_callers")
    assert b.alive(), b.stderr()[-3000:]
    outcomes = result["outcomes"]
    unclear = {outcome: count for outcome, count in outcomes.items()
               if not outcome.endswith((": ok", ": no FileSystem object")) and
               not outcome.split(": ", 1)[1] in CLEAR_FAILURES}
    assert not unclear, outcomes
    for kind in ("get_connect", "get_status", "read_dir", "open"):
        assert outcomes.get(f"{kind}: ok", 0) > 0, outcomes
    assert result["slowest"] < CALL_DEADLINE, result
    # The last link works as any.
    assert b.read_file("/kept") == b"kept"


def test_get_connect_whose_link_goes_while_it_asks_fails_as_a_call_without_a_link(daemon_processes, peers):
    """get_connect held once it found the daemon linked, while the local REST
    API unlinks on a thread of the daemon: it fails as a call with no link
    does, never telling the administrator that the user is none; the next
    link hands out a Connect object again."""
    b = daemon_processes("b", debug=True)
    b.settings["workspaceTokenKey"] = peers.token_key
    b.start_linked()
    point = "PythonDaemon.GetConnect.Linked"
    b.set_condition("DebugPoint.Hold")
    b.arm(point, "Hold")
    try:
        b.send("worker", "keep_connect")
        wait_until(lambda: b.fired(point), f"get_connect reaches {point}")
        b.rest("PUT", "app/unlink")
    finally:
        b.reset_condition("DebugPoint.Hold")
    with pytest.raises(RemoteError) as failed:
        b.receive()
    assert f"{failed.value.kind}: {failed.value.message}" == CLEAR_FAILURES[1]
    b.worker("relink", peers.workspace_id, "hub")
    b.worker("keep_connect")
