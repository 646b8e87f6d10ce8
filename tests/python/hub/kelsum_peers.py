"""A hub-backed kelsum on this machine, as the module's tests and the demo
run one: s3rver (which checks SigV4 signatures), the hub for tests and the
web service for tests, each a program of its own on 127.0.0.1, and the
kelsum initialised by its first client (orvik-test-kelsum-init), with the
service account an administrator of the workspace."""

import contextlib
import json
import os
import re
import subprocess
import uuid

# The workspace and kelsum names make the kelsum's full name "hub.test",
# the name on the hub's certificate, which the daemon checks.
WORKSPACE = "test"
KELSUM = "hub"
BUCKET = "projects"
# Besides S3RVER:S3RVER, the key pair s3rver knows (tests/support/S3rverPeer.h).
S3_ACCESS_KEY = "AKIAORVIKTESTKEY0001"
S3_SECRET_KEY = "orvikS3cretKeyForTests/0123456789abcdefXY"
S3RVER_MODULES = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "orvik",
                              "s3rver-4.0.4", "node_modules")


class PeerFailure(Exception):
    pass


class Programs:
    """Where the peers' programs are."""

    def __init__(self, hub, webservice, kelsum_init, s3rver_launcher):
        self.hub = hub
        self.webservice = webservice
        self.kelsum_init = kelsum_init
        self.s3rver_launcher = s3rver_launcher

    @staticmethod
    def from_environment():
        names = {"hub": "ORVIK_TEST_HUB", "webservice": "ORVIK_TEST_WEBSERVICE",
                 "kelsum_init": "ORVIK_TEST_KELSUM_INIT", "s3rver_launcher": "ORVIK_S3RVER_LAUNCHER"}
        found = {field: os.environ.get(variable, "") for field, variable in names.items()}
        for field, variable in names.items():
            if not found[field]:
                raise PeerFailure(f"{variable} names the program")
        return Programs(**found)


class Peers:
    """Where each peer serves, and what a daemon's link needs."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def wait_for_line(process, pattern, what):
    """The first match of `pattern` in the lines the process prints; fails
    once the process ends without printing it."""
    seen = []
    for line in process.stdout:
        found = re.search(pattern, line)
        if found:
            return found
        seen.append(line)
    raise PeerFailure(f"{what} ended without saying where it serves: {''.join(seen)[-2000:]}")


def stop(process):
    if process.stdin is not None:
        process.stdin.close()
    if process.poll() is None:
        process.terminate()
    return process.wait(timeout=60)


@contextlib.contextmanager
def running_kelsum(root, programs, hub_options=(), cuttable_hub=False):
    """Starts the peers below directory `root`, initialises the kelsum and
    yields its `Peers`; every peer is stopped when the block ends, and one
    that does not end cleanly fails it. With `cuttable_hub` the daemons
    reach the hub through a forwarder a test can cut (`Peers.hub_link`);
    the kelsum's first client goes straight to the hub."""
    if not os.path.isdir(S3RVER_MODULES):
        raise PeerFailure("the S3 server is not installed (./dev deps)")
    root = str(root)
    started = []
    link = None
    try:
        environment = dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider",
                           S3_EXTRA_KEYS=f"{S3_ACCESS_KEY}:{S3_SECRET_KEY}")
        s3_data = os.path.join(root, "s3")
        s3 = subprocess.Popen(["/usr/bin/node", programs.s3rver_launcher, "-d", s3_data, "-a", "127.0.0.1", "-p",
                               "0", "-s", "--configure-bucket", BUCKET],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment)
        started.append(s3)
        s3_endpoint = "127.0.0.1:" + wait_for_line(s3, r"S3rver listening on 127\.0\.0\.1:(\d+)", "s3rver").group(1)

        # The hub serves the kelsum by the id the web service hands out.
        kelsum_id = str(uuid.uuid4())
        hub_state = os.path.join(root, "hub")
        hub = subprocess.Popen([programs.hub, "--state", hub_state, "--kelsum", kelsum_id, "--announced-key-stack",
                                "3", "--kelsum-version", "11", "--external-files", "1", *hub_options],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(hub)
        hub_port = wait_for_line(hub, r"orvik-test-hub listening on 127\.0\.0\.1:(\d+)", "the hub").group(1)
        with open(os.path.join(hub_state, "hub-ca.pem")) as stream:
            hub_ca = stream.read()
        if cuttable_hub:
            from hub_link import HubLink

            link = HubLink(hub_port)
        # The port the daemons meet the hub on, which the web service hands out.
        daemon_hub_port = link.port if link is not None else int(hub_port)

        web = subprocess.Popen([programs.webservice, "--workspace", WORKSPACE, "--kelsum", KELSUM, "--kelsum-id",
                                kelsum_id, "--hub", f"127.0.0.1:{daemon_hub_port}", "--admin", "true"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(web)
        line = web.stdout.readline()
        if not line:
            raise PeerFailure("the web service for tests printed nothing")
        info = json.loads(line)
        if info["kelsumId"] != kelsum_id:
            raise PeerFailure("the web service names another kelsum")

        initialised = subprocess.run(
            [programs.kelsum_init, "--web", info["url"], "--web-ca", info["caFile"], "--kelsum", KELSUM,
             "--hub-port", hub_port, "--hub-ca", os.path.join(hub_state, "hub-ca.pem"), "--s3", s3_endpoint,
             "--bucket", BUCKET, "--dir", os.path.join(root, "first-client")],
            input=info["token"] + "\n", capture_output=True, text=True, timeout=300)
        if initialised.returncode != 0:
            raise PeerFailure("the kelsum's initialisation failed: " + initialised.stderr[-4000:])
        if initialised.stdout.strip() != f"initialised {kelsum_id}":
            raise PeerFailure("the kelsum's initialisation said: " + initialised.stdout)

        # The daemon's TLS client takes its trusted CAs from here when it
        # first starts in the process; daemons in processes of their own
        # inherit it.
        os.environ["SSL_CERT_FILE"] = info["caFile"]
        yield Peers(web_url=info["url"], workspace_id=info["workspaceId"], kelsum_id=kelsum_id, token=info["token"],
                    account_name=info["serviceAccountName"], hub_ca=hub_ca, s3_endpoint=s3_endpoint,
                    s3_data=s3_data, bucket=BUCKET, hub_port=int(hub_port), daemon_hub_port=daemon_hub_port,
                    hub_link=link)
    finally:
        # Each peer ends cleanly when told; none outlives the block.
        codes = [stop(process) for process in reversed(started)]
        if link is not None:
            link.close()
        if not all(code == 0 for code in codes[:-1]):
            raise PeerFailure(f"a peer did not end cleanly: {codes}")


def daemon_settings(peers, directory):
    """A daemon's settings for the kelsum: the hub's certificate authority
    as a deployment names it, every file below `directory`, nothing on a
    fixed port."""
    return {
        "webservice.url": peers.web_url,
        "tlsCaCertificates": peers.hub_ca,
        "configPath": os.path.join(str(directory), "config"),
        "rootPath": os.path.join(str(directory), "root"),
        "portFinderEndpoint": "127.0.0.1:0",
        "restEndpoint": "127.0.0.1",
    }
