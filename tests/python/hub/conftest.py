"""A kelsum served by a hub, as users of the module meet one: the hub for
tests, s3rver and the web service for tests run as programs of their own,
the kelsum is initialised by its first client (orvik-test-kelsum-init) and
the service account is an administrator of the workspace. Started once for
the whole session; each test gets a daemon's settings of its own."""

import contextlib
import datetime
import hashlib
import hmac
import http.client
import os
import shutil
import urllib.parse

import pytest

import kelsum_peers
from kelsum_peers import BUCKET, S3_ACCESS_KEY, S3_SECRET_KEY
from prerequisites import skip_without_prerequisite

# The periods of the hub's collectors, in milliseconds: a holder of file
# locks silent for "file-lock-silence" loses them at the next sweep; the
# objects that GC markers name go at the second layout pass that finds the
# marker. Deletion records are kept for the hub's own retention.
HUB_COLLECTORS = {"file-lock-sweep": 500, "file-lock-silence": 4000, "layout-gc-period": 1000}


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


@pytest.fixture(scope="session")
def peers(tmp_path_factory):
    if not os.path.isdir(kelsum_peers.S3RVER_MODULES):
        skip_without_prerequisite("the S3 server is not installed (./dev deps)")
    programs = kelsum_peers.Programs.from_environment()
    # The daemons reach the hub through a link a test can cut
    # (`peers.hub_link`).
    with kelsum_peers.running_kelsum(tmp_path_factory.mktemp("peers"), programs, cuttable_hub=True,
                                     hub_collectors=HUB_COLLECTORS) as running:
        yield running


# The newest kelsum format, which `peers` runs.
NEWEST_FORMAT = 11


@pytest.fixture(scope="session")
def format_peers(tmp_path_factory, peers):
    """The peers of a kelsum of another format (`format_peers(10)`), started
    at the first ask and kept for the session, with the same hub options as
    `peers`, which the newest format gets. The harness makes kelsums of the
    formats from 4 on, each on a hub of its key stack; a daemon links those
    of key stack 3 (7 and later): the module's link carries no password, which
    the older ones log their users in with."""
    programs = kelsum_peers.Programs.from_environment()
    started = {NEWEST_FORMAT: peers}
    with contextlib.ExitStack() as stack:

        def get(version):
            if version not in started:
                started[version] = stack.enter_context(
                    kelsum_peers.running_kelsum(tmp_path_factory.mktemp(f"peers-format-{version}"), programs,
                                                cuttable_hub=True, hub_collectors=HUB_COLLECTORS,
                                                kelsum_version=version, trust_in_process=False))
            return started[version]

        yield get


@pytest.fixture(scope="session")
def plain_user_peers(tmp_path_factory):
    """Peers of a kelsum of their own whose workspace also has a user who is
    no administrator, with a share of the root (`plain_user_peers.user`: its
    service account's token, workspace access token and private key), with
    the hub options of `peers`; started at the first ask and kept for the
    session."""
    programs = kelsum_peers.Programs.from_environment()
    with kelsum_peers.running_kelsum(tmp_path_factory.mktemp("peers-plain-user"), programs, cuttable_hub=True,
                                     hub_collectors=HUB_COLLECTORS, trust_in_process=False,
                                     plain_user=True) as running:
        yield running


@pytest.fixture
def s3_objects(peers):
    """Puts objects into the kelsum's bucket on s3rver, signed with the key
    pair a data store of the tests names (S3_ACCESS_KEY)."""

    def put(key, data):
        return put_object(peers.s3_endpoint, BUCKET, key, data)

    return put


@pytest.fixture
def hub_settings(tmp_path, peers):
    """A daemon's settings for the hub-backed kelsum, every file below the
    test's directory."""
    return dict(kelsum_peers.daemon_settings(peers, tmp_path), logLevel="trace")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test, for its fixtures' teardown."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture(autouse=True)
def passed_tests_leave_no_files(request):
    """A passed test's directory goes once all its other fixtures have ended:
    each daemon holds a data cache of about 200 MiB on the disk, and a loop
    of trials would fill it. A failed test's stays to be read."""
    yield
    report = getattr(request.node, "report_call", None)
    tmp_path = request.node.funcargs.get("tmp_path")
    if report is not None and report.passed and tmp_path is not None:
        shutil.rmtree(tmp_path, ignore_errors=True)


@pytest.fixture
def daemon_processes(tmp_path, peers, format_peers):
    """Makes daemons in processes of their own, each with directories of its
    own below the test's (`make("a")`), linked to the session's kelsum on
    request, or to the kelsum of another format (`make("a",
    kelsum_version=10)`); every one still running is stopped at the end, and
    one that ended itself fails the test unless the test killed it."""
    from daemons import DaemonProcess

    made = []

    def make(name, debug=False, kelsum_version=NEWEST_FORMAT):
        linked = format_peers(kelsum_version)
        settings = dict(kelsum_peers.daemon_settings(linked, tmp_path / name), logLevel="debug")
        process = DaemonProcess(settings, linked.token, linked, name, debug=debug)
        made.append(process)
        return process

    yield make
    for process in made:
        if process.process is not None:
            process.close()


@contextlib.contextmanager
def _lock_waiting_kelsum(tmp_path_factory, name, wait_ms):
    """A running kelsum of its own (in a folder `name`) whose hub polls a
    refused blocking lock call for `wait_ms` before it answers, with this
    suite's collectors."""
    programs = kelsum_peers.Programs.from_environment()
    with kelsum_peers.running_kelsum(tmp_path_factory.mktemp(name), programs,
                                     hub_options=("--file-lock-wait", str(wait_ms)),
                                     hub_collectors=HUB_COLLECTORS, trust_in_process=False) as running:
        yield running


# A hub that takes a silent node's locks back once it has been silent for
# the least wait a client honours (10 s) and a sweep, and tells its clients
# each lock's silence at once: the kelsum of the suites whose daemons are
# stopped past the collector's wait.
STOPPED_HOLDERS_SILENCE_MS = 10000


@contextlib.contextmanager
def _stopped_holders_kelsum(root):
    """A running kelsum in `root` whose hub collects as above."""
    programs = kelsum_peers.Programs.from_environment()
    collectors = {"file-lock-sweep": 500, "file-lock-silence": STOPPED_HOLDERS_SILENCE_MS, "layout-gc-period": 1000}
    with kelsum_peers.running_kelsum(root, programs, hub_collectors=collectors,
                                     hub_options=("--publish-file-lock-silence", "1"),
                                     trust_in_process=False) as running:
        yield running


@contextlib.contextmanager
def _daemons_on(tmp_path, kelsum):
    """make(name, token, linked) -> a daemon in a process of its own on
    `kelsum`, with its REST routes, linked through the module unless told;
    every one still running is stopped at the end."""
    from daemons import DaemonProcess

    made = []

    def make(name, token, linked=True):
        settings = dict(kelsum_peers.daemon_settings(kelsum, tmp_path / name), logLevel="debug")
        process = DaemonProcess(settings, token, kelsum, name, debug=True)
        made.append(process)
        return process.start_linked() if linked else process.spawn()

    try:
        yield make
    finally:
        for process in made:
            if process.process is not None:
                process.close()


@pytest.fixture
def plain_user_daemons(tmp_path, plain_user_peers):
    """Daemons on the kelsum of `plain_user_peers` (`_daemons_on`)."""
    with _daemons_on(tmp_path, plain_user_peers) as make:
        yield make


@pytest.fixture(scope="session")
def group_user_peers(tmp_path_factory):
    """Peers of a kelsum of their own whose workspace has a user who is no
    administrator and holds the share of the root only through a group,
    which it leaves on `group_user_peers.user.leave_group()` for the rest of
    the session; started at the first ask and kept for the session."""
    programs = kelsum_peers.Programs.from_environment()
    with kelsum_peers.running_kelsum(tmp_path_factory.mktemp("peers-group-user"), programs,
                                     hub_collectors=HUB_COLLECTORS, trust_in_process=False,
                                     plain_user_group=True) as running:
        yield running


@pytest.fixture
def group_user_daemons(tmp_path, group_user_peers):
    """Daemons on the kelsum of `group_user_peers` (`_daemons_on`)."""
    with _daemons_on(tmp_path, group_user_peers) as make:
        yield make


@pytest.fixture
def stalled_hub(peers):
    """The link of the session's daemons to the hub, restored after the test
    whatever it did."""
    yield peers.hub_link
    peers.hub_link.restore()
