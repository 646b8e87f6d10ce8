"""A hub-backed kelsum on this machine, as the module's tests and the demo
run one: s3rver (which checks SigV4 signatures), the hub for tests and the
web service for tests, each a program of its own on 127.0.0.1, and the
kelsum initialised by its first client (orvik-test-kelsum-init), with the
service account an administrator of the workspace."""

import contextlib
import json
import os
import queue
import re
import subprocess
import threading
import time
import uuid

# The workspace and kelsum names make the kelsum's full name "hub.test",
# the name on the hub's certificate, which the daemon checks.
WORKSPACE = "test"
KELSUM = "hub"
BUCKET = "projects"
# Besides S3RVER:S3RVER, the key pair s3rver knows (tests/support/S3rverPeer.h).
S3_ACCESS_KEY = "AKIAORVIKTESTKEY0001"
S3_SECRET_KEY = "orvikS3cretKeyForTests/0123456789abcdefXY"
# The root user's password of a kelsum of a format below 7, whose first
# client makes that user.
ROOT_PASSWORD = "Kelsum-Passw0rd!"
# The member of the workspace a link of such a kelsum over a daemon's REST
# API logs in: a user of the web service, whose workspace access token names
# the kelsum user (an administrator the root user made, with the root's
# password).
MEMBER_EMAIL = "member@hub.test"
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


def drop_lines(stream, keep=None):
    for line in stream:
        if keep is not None:
            keep(line)


def wait_for_line(process, pattern, what, keep=None):
    """The first match of `pattern` in the lines the process prints; fails
    once the process ends without printing it. What the process prints
    afterwards is read and handed to `keep`, or dropped, so that a peer
    never stalls on a full pipe that nobody reads."""
    seen = []
    for line in process.stdout:
        found = re.search(pattern, line)
        if found:
            threading.Thread(target=drop_lines, args=(process.stdout, keep), daemon=True).start()
            return found
        seen.append(line)
    raise PeerFailure(f"{what} ended without saying where it serves: {''.join(seen)[-2000:]}")


class HubRecords:
    """Asks the hub for tests for the records its metadata store holds, past
    its clients (the program's "records" command)."""

    def __init__(self, hub, kelsum_id):
        self._hub = hub
        self._kelsum_id = kelsum_id
        self._lines = queue.Queue()
        self._lock = threading.Lock()

    def keep(self, line):
        self._lines.put(line)

    def _send(self, command, deadline=120):
        """Sends one command; the time by which its answer is due."""
        self._hub.stdin.write(command + "\n")
        self._hub.stdin.flush()
        return time.monotonic() + deadline

    def _next_line(self, until):
        try:
            return self._lines.get(timeout=max(0.0, until - time.monotonic())).rstrip("\n")
        except queue.Empty:
            raise PeerFailure("the hub did not answer in time") from None

    def member_login(self, principal_id, login):
        """A kelsum token of the member of `principal_id` logs in at the hub
        as the kelsum user `login` from now on."""
        with self._lock:
            until = self._send(f"member-login {principal_id} {login}")
            # Past the other lines the hub prints.
            line = self._next_line(until)
            while line != "ok":
                if line.startswith("error "):
                    raise PeerFailure("the hub's member login: " + line)
                line = self._next_line(until)

    def records(self, deadline=120):
        """Every record of the kelsum's application keys, deleted ones too,
        as (key text, live) in key order."""
        with self._lock:
            until = self._send(f"records {self._kelsum_id}", deadline)
            found = []
            while True:
                line = self._next_line(until)
                if line == "end":
                    return found
                if line.startswith("error "):
                    raise PeerFailure("the hub's records: " + line)
                if line.startswith("record "):
                    state, key = line[len("record "):].split(" ", 1)
                    found.append((key, state == "live"))

    def live_keys(self, deadline=120):
        """The keys of the hub's live records, as their tuples' text."""
        return {key for key, live in self.records(deadline) if live}


class WebGroup:
    """The group of the web service's plain user (`--user-group`): the
    program takes the user out of it on its "leave-group" command."""

    def __init__(self, web):
        self._web = web
        self._lines = queue.Queue()

    def keep(self, line):
        self._lines.put(line)

    def leave(self, deadline=60):
        """Takes the user out of the group; returns once the web service
        says it did."""
        self._web.stdin.write("leave-group\n")
        self._web.stdin.flush()
        until = time.monotonic() + deadline
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, until - time.monotonic()))
            except queue.Empty:
                raise PeerFailure("the web service did not take the user out of the group in time") from None
            if line.startswith('{"leftGroup"'):
                return


def stop(process):
    if process.stdin is not None:
        process.stdin.close()
    if process.poll() is None:
        process.terminate()
    return process.wait(timeout=60)


def key_stack_of(kelsum_version):
    """The key stack the hub of a kelsum format runs: 1 below format 4, 2
    below 7, 3 from 7 on."""
    return 1 if kelsum_version < 4 else 2 if kelsum_version < 7 else 3


@contextlib.contextmanager
def running_kelsum(root, programs, hub_options=(), cuttable_hub=False, hub_collectors=None, kelsum_version=11,
                   trust_in_process=True, plain_user=False, plain_user_group=False):
    """Starts the peers below directory `root`, initialises the kelsum and
    yields its `Peers`; every peer is stopped when the block ends, and one
    that does not end cleanly fails it. With `cuttable_hub` the daemons
    reach the hub through a forwarder a test can cut (`Peers.hub_link`);
    the kelsum's first client goes straight to the hub. `hub_collectors`
    gives the periods of the hub's collectors (option name to milliseconds)
    and lets it collect the objects of the kelsum's bucket; without it the
    hub keeps a deployed hub's periods and collects no objects. The kelsum
    has the format `kelsum_version`, and the hub runs its key stack. With
    `trust_in_process` the process trusts the web service's CA from then
    on. With `plain_user` the workspace has a second service account, a
    user who is no administrator, with a share of the kelsum's root
    (`Peers.user`). With `plain_user_group` that user is a member of a group
    of the workspace instead, and the share of the root is the group's: the
    user holds it only through the group, which it leaves on
    `Peers.user.leave_group()`. A kelsum of a format below 7 has a member who
    is a user of the web service (`Peers.member`) and a kelsum user of its
    email with ROOT_PASSWORD (`rest_member_link_parameters`)."""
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
        collecting = []
        if hub_collectors is not None:
            collecting = ["--object-store", s3_endpoint, "--bucket", BUCKET, "--object-store-key",
                          f"{S3_ACCESS_KEY}:{S3_SECRET_KEY}",
                          *(word for name, value in hub_collectors.items() for word in (f"--{name}", str(value)))]
        hub = subprocess.Popen([programs.hub, "--state", hub_state, "--kelsum", kelsum_id, "--announced-key-stack",
                                str(key_stack_of(kelsum_version)), "--kelsum-version", str(kelsum_version),
                                "--external-files", "1", *collecting, *hub_options],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(hub)
        hub_records = HubRecords(hub, kelsum_id)
        hub_port = wait_for_line(hub, r"orvik-test-hub listening on 127\.0\.0\.1:(\d+)", "the hub",
                                 keep=hub_records.keep).group(1)
        with open(os.path.join(hub_state, "hub-ca.pem")) as stream:
            hub_ca = stream.read()
        if cuttable_hub:
            from hub_link import HubLink

            link = HubLink(hub_port)
        # The port the daemons meet the hub on, which the web service hands out.
        daemon_hub_port = link.port if link is not None else int(hub_port)

        older_format = kelsum_version < 7
        web = subprocess.Popen([programs.webservice, "--workspace", WORKSPACE, "--kelsum", KELSUM, "--kelsum-id",
                                kelsum_id, "--hub", f"127.0.0.1:{daemon_hub_port}", "--admin", "true",
                                *(["--user", "plain-user"] if plain_user or plain_user_group else []),
                                *(["--user-group", "true"] if plain_user_group else []),
                                *(["--member", MEMBER_EMAIL] if older_format else [])],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(web)
        group = WebGroup(web) if plain_user_group else None
        info = json.loads(wait_for_line(web, r"^\{.*\}$", "the web service for tests",
                                        keep=group.keep if group is not None else None).group(0))
        if info["kelsumId"] != kelsum_id:
            raise PeerFailure("the web service names another kelsum")

        # The kelsum users the web service's members log in as at the hub of
        # an older format: the root user for the account, whose token the
        # first client logs in with, and the member's own.
        if older_format:
            hub_records.member_login(info["accountPrincipalId"], "root")
            hub_records.member_login(info["memberPrincipalId"], MEMBER_EMAIL)
        # The older formats' first client makes the kelsum on the bucket, its
        # root user and the member's kelsum user.
        older = ["--password", ROOT_PASSWORD, "--object-store-key", f"{S3_ACCESS_KEY}:{S3_SECRET_KEY}",
                 "--kelsum-user", MEMBER_EMAIL]
        # The second share of the root goes to the plain user, or to its group.
        sharer = None
        if plain_user_group:
            sharer = (info["userGroupPrincipalId"], info["userGroupPrivateKey"])
        elif plain_user:
            sharer = (info["userPrincipalId"], info["userPrivateKey"])
        initialised = subprocess.run(
            [programs.kelsum_init, "--web", info["url"], "--web-ca", info["caFile"], "--kelsum", KELSUM,
             "--hub-port", hub_port, "--hub-ca", os.path.join(hub_state, "hub-ca.pem"), "--s3", s3_endpoint,
             "--bucket", BUCKET, "--dir", os.path.join(root, "first-client"), "--kelsum-version",
             str(kelsum_version), *(older if older_format else []),
             *(["--user-principal", sharer[0]] if sharer is not None else [])],
            input=info["token"] + "\n" + (sharer[1] + "\n" if sharer is not None else ""),
            capture_output=True, text=True, timeout=300)
        if initialised.returncode != 0:
            raise PeerFailure("the kelsum's initialisation failed: " + initialised.stderr[-4000:])
        if initialised.stdout.strip() != f"initialised {kelsum_id}":
            raise PeerFailure("the kelsum's initialisation said: " + initialised.stdout)

        # The daemon's TLS client takes its trusted CAs from here when it
        # first starts in the process; daemons in processes of their own
        # inherit it, or are given the one of their kelsum's web service
        # (`Peers.web_ca_file`) when a process runs several kelsums.
        if trust_in_process:
            os.environ["SSL_CERT_FILE"] = info["caFile"]
        yield Peers(web_url=info["url"], workspace_id=info["workspaceId"], kelsum_id=kelsum_id, token=info["token"],
                    workspace_token=info["workspaceToken"], member_private_key=info["memberPrivateKey"],
                    workspace_key=info["workspaceKey"], token_key=info["tokenKey"],
                    account_name=info["serviceAccountName"], hub_ca=hub_ca, s3_endpoint=s3_endpoint,
                    s3_data=s3_data, bucket=BUCKET, hub_port=int(hub_port), daemon_hub_port=daemon_hub_port,
                    hub_link=link, hub_records=hub_records, web_ca_file=info["caFile"],
                    user=Peers(token=info["userToken"], workspace_token=info["userWorkspaceToken"],
                               private_key=info["userPrivateKey"],
                               leave_group=group.leave if group is not None else None)
                    if plain_user or plain_user_group else None,
                    member=Peers(email=info["memberEmail"], workspace_token=info["memberWorkspaceToken"],
                                 private_key=info["memberUserPrivateKey"]) if older_format else None)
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


def rest_link_parameters(peers, token):
    """The parameters of a link of the kelsum over a daemon's REST API
    ("app/link") by the workspace access token `token`, without a mount. The
    service account's token is the password: the principal is the token's
    member, whom the web service names."""
    return [("fileSystemName", f"{KELSUM}.{WORKSPACE}"), ("password", peers.token),
            ("kelsumId", peers.kelsum_id), ("unencryptedWorkspaceCommonKey", peers.workspace_key),
            ("unencryptedPrivateKey", peers.member_private_key), ("workspaceAccessToken", token),
            ("hubEndpoints", f"127.0.0.1:{peers.daemon_hub_port}"), ("noMount", "")]


def rest_member_link_parameters(peers):
    """The parameters of a link over a daemon's REST API ("app/link") of a
    kelsum of a format below 7, without a mount: the workspace access token
    of `Peers.member` names the kelsum user, whose password opens its keys.
    The daemon checks the token with the web service's key
    ("workspaceTokenKey")."""
    return [("fileSystemName", f"{KELSUM}.{WORKSPACE}"), ("password", ROOT_PASSWORD),
            ("kelsumId", peers.kelsum_id), ("unencryptedWorkspaceCommonKey", peers.workspace_key),
            ("unencryptedPrivateKey", peers.member.private_key), ("workspaceAccessToken", peers.member.workspace_token),
            ("hubEndpoints", f"127.0.0.1:{peers.daemon_hub_port}"), ("noMount", "")]
