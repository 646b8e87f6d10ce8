"""The FileSystem object a Python program keeps, once the daemon's own REST
API has unlinked its kelsum, linked another in its place, or sent the program
the termination signal on which it stops its daemon: every call raises
RuntimeError as after unlink_kelsum(), the daemon stops cleanly, and a new
link of the program's own works. Each case runs in a process of its
own (rest_road_worker.py), so that a crash fails the case instead of the
whole run."""

import json
import os
import secrets
import subprocess
import sys

import pytest

from rest_road_worker import CALLS

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rest_road_worker.py")
CASE_DEADLINE = 300
DETACHED = "no longer usable"


def free_port():
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_case(settings, webservice, road, call):
    settings = dict(settings, restSecret=secrets.token_hex(16), restEndpoint=f"127.0.0.1:{free_port()}")
    job = {"settings": settings, "token": webservice.token, "workspace_id": webservice.workspace_id,
           "kelsum_id": webservice.kelsum_id, "road": road, "call": call}
    done = subprocess.run([sys.executable, WORKER], input=json.dumps(job) + "\n", capture_output=True, text=True,
                          timeout=CASE_DEADLINE)
    records = {}
    for line in done.stdout.splitlines():
        records.update(json.loads(line))
    assert done.returncode == 0, f"exit {done.returncode}: {records} {done.stderr[-3000:]}"
    return records


FILE_SYSTEM_CALLS = [name for name in CALLS if name not in ("stop", "link_again")]


@pytest.mark.parametrize("road", ["unlink", "link", "exit"])
@pytest.mark.parametrize("call", FILE_SYSTEM_CALLS)
def test_a_kept_file_system_raises_once_the_rest_api_took_its_kelsum(settings, webservice, road, call):
    records = run_case(settings, webservice, road, call)
    assert records["rest"] == 200, records
    assert records.get("terminated", True) is True, records
    assert records.get("type") == "RuntimeError", records
    assert DETACHED in records["text"], records
    assert records["linked"] is False
    assert records["stopped"] is True


@pytest.mark.parametrize("road", ["unlink", "link"])
@pytest.mark.parametrize("call", ["stop", "link_again"])
def test_the_daemon_stops_and_links_again_once_the_rest_api_took_its_kelsum(settings, webservice, road, call):
    records = run_case(settings, webservice, road, call)
    assert records["rest"] == 200, records
    assert records.get("returned") is True, records
    assert records["linked"] is (call == "link_again")
    assert records["stopped"] is True
