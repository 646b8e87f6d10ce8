"""A kelsum served by a hub, as users of the module meet one: the hub for
tests, s3rver and the web service for tests run as programs of their own,
the kelsum is initialised by its first client (orvik-test-kelsum-init) and
the service account is an administrator of the workspace. Started once for
the whole session; each test gets a daemon's settings of its own."""

import datetime
import hashlib
import hmac
import http.client
import json
import os
import re
import subprocess
import urllib.parse
import uuid

import pytest

HUB = os.environ.get("ORVIK_TEST_HUB", "")
WEBSERVICE = os.environ.get("ORVIK_TEST_WEBSERVICE", "")
KELSUM_INIT = os.environ.get("ORVIK_TEST_KELSUM_INIT", "")
S3RVER_LAUNCHER = os.environ.get("ORVIK_S3RVER_LAUNCHER", "")
S3RVER_MODULES = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "orvik",
                              "s3rver-4.0.4", "node_modules")

# The workspace and kelsum names make the kelsum's full name "hub.test",
# the name on the hub's certificate, which the daemon checks.
WORKSPACE = "test"
KELSUM = "hub"
BUCKET = "projects"
# Besides S3RVER:S3RVER, the key pair s3rver knows (tests/support/S3rverPeer.h).
S3_ACCESS_KEY = "AKIAORVIKTESTKEY0001"
S3_SECRET_KEY = "orvikS3cretKeyForTests/0123456789abcdefXY"
# The periods of the hub's collectors, in milliseconds: a holder of file
# locks silent for "file-lock-silence" loses them at the next sweep; the
# objects that GC markers name go at the second layout pass that finds
# the marker. Deletion records are kept for the hub's own retention: a
# daemon that links after the hub has collected any ends on "Detected
# stale metadata during sync" (its first hub time is 0:0).
HUB_COLLECTORS = {"file-lock-sweep": 500, "file-lock-silence": 4000, "layout-gc-period": 1000}


def wait_for_line(process, pattern, what):
    """The first match of `pattern` in the lines the process prints; fails
    once the process ends without printing it."""
    seen = []
    for line in process.stdout:
        found = re.search(pattern, line)
        if found:
            return found
        seen.append(line)
    raise AssertionError(f"{what} ended without saying where it serves: {''.join(seen)[-2000:]}")


def stop(process):
    if process.stdin is not None:
        process.stdin.close()
    if process.poll() is None:
        process.terminate()
    return process.wait(timeout=60)


def put_object(endpoint, bucket, key, data, access_key=S3_ACCESS_KEY, secret_key=S3_SECRET_KEY,
               region="us-east-1"):
    """Stores `data` under `key` with one path-style PUT signed with
    Signature Version 4, as any S3 client would: s3rver checks the
    signature, so a link of the object meets it as users' objects are."""
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    path = "/" + bucket + "/" + urllib.parse.quote(key, safe="/-_.~")
    payload = hashlib.sha256(data).hexdigest()
    headers = {"host": endpoint, "x-amz-content-sha256": payload, "x-amz-date": stamp}
    signed = ";".join(sorted(headers))
    canonical = "\n".join(["PUT", path, "", *(f"{name}:{headers[name]}" for name in sorted(headers)), "", signed,
                           payload])
    scope = f"{day}/{region}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    signing_key = ("AWS4" + secret_key).encode()
    for part in (day, region, "s3", "aws4_request"):
        signing_key = hmac.new(signing_key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(signing_key, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["authorization"] = (f"AWS4-HMAC-SHA256 Credential={access_key}/{scope}, SignedHeaders={signed}, "
                                f"Signature={signature}")
    host, port = endpoint.split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=60)
    try:
        connection.request("PUT", path, body=data, headers=headers)
        answer = connection.getresponse()
        body = answer.read()
        assert answer.status == 200, f"PUT {path}: {answer.status} {body[:500]!r}"
        return answer.getheader("ETag", "").strip('"')
    finally:
        connection.close()


class Peers:
    """Where each peer serves, and what the daemon's link needs."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.fixture(scope="session")
def peers(tmp_path_factory):
    for name, value in [("ORVIK_TEST_HUB", HUB), ("ORVIK_TEST_WEBSERVICE", WEBSERVICE),
                        ("ORVIK_TEST_KELSUM_INIT", KELSUM_INIT), ("ORVIK_S3RVER_LAUNCHER", S3RVER_LAUNCHER)]:
        assert value, f"{name} names the program"
    if not os.path.isdir(S3RVER_MODULES):
        pytest.skip("the S3 server is not installed (./dev deps)")
    root = tmp_path_factory.mktemp("peers")
    started = []
    try:
        environment = dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider",
                           S3_EXTRA_KEYS=f"{S3_ACCESS_KEY}:{S3_SECRET_KEY}")
        s3 = subprocess.Popen(["/usr/bin/node", S3RVER_LAUNCHER, "-d", str(root / "s3"), "-a", "127.0.0.1", "-p", "0",
                               "-s", "--configure-bucket", BUCKET],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment)
        started.append(s3)
        s3_endpoint = "127.0.0.1:" + wait_for_line(s3, r"S3rver listening on 127\.0\.0\.1:(\d+)", "s3rver").group(1)

        # The hub serves the kelsum by the id the web service hands out.
        kelsum_id = str(uuid.uuid4())
        hub_state = root / "hub"
        # The hub's collectors run on their own, at periods short enough for
        # a test to see them work (HUB_COLLECTORS).
        hub = subprocess.Popen([HUB, "--state", str(hub_state), "--kelsum", kelsum_id, "--announced-key-stack", "3",
                                "--kelsum-version", "11", "--external-files", "1",
                                "--object-store", s3_endpoint, "--bucket", BUCKET,
                                "--object-store-key", f"{S3_ACCESS_KEY}:{S3_SECRET_KEY}",
                                *(word for name, value in HUB_COLLECTORS.items() for word in (f"--{name}", str(value)))],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(hub)
        hub_port = wait_for_line(hub, r"orvik-test-hub listening on 127\.0\.0\.1:(\d+)", "the hub").group(1)
        hub_ca = (hub_state / "hub-ca.pem").read_text()

        web = subprocess.Popen([WEBSERVICE, "--workspace", WORKSPACE, "--kelsum", KELSUM, "--kelsum-id", kelsum_id,
                                "--hub", f"127.0.0.1:{hub_port}", "--admin", "true"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(web)
        line = web.stdout.readline()
        assert line, "the web service program printed nothing"
        info = json.loads(line)
        assert info["kelsumId"] == kelsum_id

        initialised = subprocess.run(
            [KELSUM_INIT, "--web", info["url"], "--web-ca", info["caFile"], "--kelsum", KELSUM, "--hub-port",
             hub_port, "--hub-ca", str(hub_state / "hub-ca.pem"), "--s3", s3_endpoint, "--bucket", BUCKET,
             "--dir", str(root / "first-client")],
            input=info["token"] + "\n", capture_output=True, text=True, timeout=300)
        assert initialised.returncode == 0, initialised.stderr[-4000:]
        assert initialised.stdout.strip() == f"initialised {kelsum_id}"

        # The daemon's TLS client takes its trusted CAs from here when it
        # first starts in the process.
        os.environ["SSL_CERT_FILE"] = info["caFile"]
        yield Peers(web_url=info["url"], workspace_id=info["workspaceId"], kelsum_id=kelsum_id, token=info["token"],
                    account_name=info["serviceAccountName"], hub_ca=hub_ca, s3_endpoint=s3_endpoint,
                    s3_data=str(root / "s3"))
    finally:
        # Each peer ends cleanly when told; none outlives the session.
        codes = [stop(process) for process in reversed(started)]
        assert all(code == 0 for code in codes[:-1]), codes


@pytest.fixture
def s3_objects(peers):
    """Puts objects into the kelsum's bucket on s3rver, signed with the key
    pair a data store of the tests names (S3_ACCESS_KEY)."""

    def put(key, data):
        return put_object(peers.s3_endpoint, BUCKET, key, data)

    return put


@pytest.fixture
def hub_settings(tmp_path, peers):
    """A daemon's settings for the hub-backed kelsum: the hub's certificate
    authority as the deployment names it, every file below the test's
    directory, nothing on a fixed port."""
    return {
        "webservice.url": peers.web_url,
        "tlsCaCertificates": peers.hub_ca,
        "configPath": str(tmp_path / "config"),
        "rootPath": str(tmp_path / "root"),
        "portFinderEndpoint": "127.0.0.1:0",
        "restEndpoint": "127.0.0.1",
        "logLevel": "trace",
    }


@pytest.fixture
def daemon_processes(tmp_path, peers):
    """Makes daemons in processes of their own, each with directories of its
    own below the test's (`make("a")`), linked to the session's kelsum on
    request; every one still running is stopped at the end, and one that
    ended itself fails the test unless the test killed it."""
    from daemons import DaemonProcess

    made = []

    def make(name):
        settings = {
            "webservice.url": peers.web_url,
            "tlsCaCertificates": peers.hub_ca,
            "configPath": str(tmp_path / name / "config"),
            "rootPath": str(tmp_path / name / "root"),
            "portFinderEndpoint": "127.0.0.1:0",
            "restEndpoint": "127.0.0.1",
            "logLevel": "debug",
        }
        process = DaemonProcess(settings, peers.token, peers, name)
        made.append(process)
        return process

    yield make
    for process in made:
        if process.process is not None:
            process.close()
