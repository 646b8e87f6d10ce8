"""What the tests of the module share: the web service for tests, started as
a program (one workspace, one service account and the in-memory kelsum) for
the whole session, and a daemon's settings in a directory of its own."""

import json
import os
import subprocess

import pytest

WEBSERVICE = os.environ.get("ORVIK_TEST_WEBSERVICE", "")


class WebService:
    """The running program and the line it printed."""

    def __init__(self, process, info):
        self.process = process
        self.url = info["url"]
        self.ca_file = info["caFile"]
        self.workspace_id = info["workspaceId"]
        self.workspace_name = info["workspaceName"]
        self.kelsum_id = info["kelsumId"]
        self.kelsum_name = info["kelsumName"]
        self.account_name = info["serviceAccountName"]
        self.token = info["token"]


@pytest.fixture(scope="session")
def webservice():
    assert WEBSERVICE, "ORVIK_TEST_WEBSERVICE names the web service program"
    process = subprocess.Popen([WEBSERVICE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line, "the web service program printed nothing"
        service = WebService(process, json.loads(line))
        # The daemon's TLS client takes its trusted CAs from here when it
        # first starts in the process.
        os.environ["SSL_CERT_FILE"] = service.ca_file
        yield service
    finally:
        process.stdin.close()
        assert process.wait(timeout=60) == 0


@pytest.fixture
def settings(tmp_path, webservice):
    """A daemon's settings: the in-memory kelsum, the web service for tests,
    every file below the test's directory, nothing on a fixed port."""
    return {
        "memfs": "true",
        "webservice.url": webservice.url,
        "configPath": str(tmp_path / "config"),
        "rootPath": str(tmp_path / "root"),
        "portFinderEndpoint": "127.0.0.1:0",
        "restEndpoint": "127.0.0.1",
        "logLevel": "trace",
    }
