"""The daemon's local services as the other processes of its machine meet
them: the port finder, which lists the REST ports of the machine's daemons
and runs nothing for whoever asks, and the REST service, which answers a
request with the secret while other local processes hold connections open
without sending, or stop half-way through a request's head."""

import http.client
import json
import os
import random
import secrets
import socket
import subprocess
import sys
import time

import pytest

# The ports the port finder probes.
PROBED_PORTS = (7778, 19278)
# A wait for what must happen: past it, the test fails instead of hanging.
DEADLINE = float(os.environ.get("ORVIK_TEST_DEADLINE", "120"))

DAEMON_PROGRAM = """
import json, sys
import orvik_native
daemon = orvik_native.Daemon(json.loads(sys.argv[1]))
daemon.start()
print("started", flush=True)
sys.stdin.read()
daemon.stop()
"""


def free_port(low=1024, high=65535):
    """A port of 127.0.0.1 in [low, high] that nothing listens on now."""
    for _ in range(1000):
        port = random.randint(low, high)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError(f"no free port from {low} to {high}")


class DaemonProcess:
    """A started daemon of the module in a Python process of its own, run
    from `directory`; ends when the test ends."""

    def __init__(self, settings, directory):
        self.settings = settings
        self.rest_port = int(settings["restEndpoint"].rsplit(":", 1)[1])
        self.finder_port = int(settings["portFinderEndpoint"].rsplit(":", 1)[1])
        self.secret = settings["restSecret"]
        self.process = subprocess.Popen([sys.executable, "-c", DAEMON_PROGRAM, json.dumps(settings)], cwd=directory,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line == "started\n", line

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=DEADLINE) == 0


@pytest.fixture
def start_daemon(settings, tmp_path):
    """Starts daemons, each in a process of its own with directories of its
    own, its REST service on a port the port finder probes and a port finder
    of its own."""
    started = []

    def start(name, directory):
        own = dict(settings, configPath=str(tmp_path / name / "config"), rootPath=str(tmp_path / name / "root"),
                   restEndpoint=f"127.0.0.1:{free_port(*PROBED_PORTS)}",
                   portFinderEndpoint=f"127.0.0.1:{free_port()}", restSecret=secrets.token_hex(16),
                   logLevel="info")
        started.append(DaemonProcess(own, directory))
        return started[-1]

    yield start
    for daemon in started:
        daemon.close()


def get(port, route, secret=None):
    """The status and body of GET `route` on 127.0.0.1:`port`."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        headers = {"Authorization": "Bearer " + secret} if secret else {}
        connection.request("GET", "/" + route, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def listed_ports(finder_port):
    """The ports the port finder lists, once it serves (it starts beside the
    daemon's start, which does not wait for it)."""
    end = time.monotonic() + DEADLINE
    while True:
        try:
            status, body = get(finder_port, "v1")
            assert status == 200, body
            return json.loads(body)["ports"]
        except ConnectionRefusedError:
            assert time.monotonic() < end, "the port finder never served"
            time.sleep(0.05)


def test_each_daemon_s_port_finder_lists_the_other_and_runs_no_program_of_the_working_directory(
        start_daemon, tmp_path):
    # What a stranger could leave in a daemon's working directory, under the
    # names a lister started through the interpreter would take as a script.
    work = tmp_path / "work"
    work.mkdir()
    marker = tmp_path / "ran"
    (work / "sudo").write_text(f"open({str(marker)!r}, 'w').write('ran')\n")
    (work / "--get-orvik-inodes").write_text(f"open({str(marker)!r}, 'w').write('ran')\n")
    first = start_daemon("first", work)
    second = start_daemon("second", work)
    for asked in (first, second):
        ports = listed_ports(asked.finder_port)
        assert first.rest_port in ports and second.rest_port in ports, (ports, first.rest_port, second.rest_port)
        assert ports == sorted(set(ports))
    assert not marker.exists(), "a program of the working directory ran"


class Holder:
    """A connection of another local process to the REST service that sends
    nothing ("silent") or a request head but for its end ("partial")."""

    def __init__(self, port, kind):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        if kind == "partial":
            self.socket.sendall(b"GET /app/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */")

    def still_open(self):
        """Whether the service keeps the connection: nothing to read and no end."""
        self.socket.setblocking(False)
        try:
            return self.socket.recv(1) != b""
        except BlockingIOError:
            return True
        except ConnectionError:
            return False

    def close(self):
        self.socket.close()


@pytest.mark.parametrize("kind", ["silent", "partial"])
@pytest.mark.parametrize("count", [3, 20, 200])
def test_a_request_with_the_secret_is_answered_while_other_connections_send_nothing_or_half_a_head(
        start_daemon, tmp_path, count, kind):
    daemon = start_daemon("daemon", tmp_path)
    holders = [Holder(daemon.rest_port, kind) for _ in range(count)]
    try:
        for route in ("app/status", "app/info"):
            status, body = get(daemon.rest_port, route, daemon.secret)
            assert status == 200, body
        # Answered in their presence, not once the service gave up on them.
        assert all(holder.still_open() for holder in holders)
        status, _ = get(daemon.rest_port, "app/status")
        assert status == 401
    finally:
        for holder in holders:
            holder.close()


# -- what other local users reach -----------------------------------------------------------------

# A process of another local user that looks like a daemon to the port
# finder (it maps a file of the module's name) and answers the probe on a
# port of the probed range: with an endless body ("flood"), or a byte at a
# time ("trickle"), until the prober lets go or its minute is over. It
# prints its port, then the bytes it sent once done.
IMPOSTOR = """
import mmap, os, socket, sys, time
name, kind, low, high = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(name, "wb") as image:
    image.write(b"\\0" * 4096)
image = open(name, "rb")
mapped = mmap.mmap(image.fileno(), 4096, prot=mmap.PROT_READ)
server = socket.socket()
for port in range(low, high):
    try:
        server.bind(("127.0.0.1", port))
        break
    except OSError:
        continue
server.listen(8)
print(port, flush=True)
connection, _ = server.accept()
connection.recv(65536)
sent, end = 0, time.monotonic() + 60
head = b"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: 1073741824\\r\\n\\r\\n"
try:
    connection.sendall(head)
    chunk = b"[" + b" " * 65535
    while time.monotonic() < end:
        if kind == "flood":
            connection.sendall(chunk)
            sent += len(chunk)
            chunk = b" " * 65536
        else:
            connection.sendall(b" ")
            sent += 1
            time.sleep(0.2)
except OSError:
    pass
print(sent, flush=True)
"""


def peak_memory(pid):
    """The most memory (VmHWM, KiB) process `pid` has held so far."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.parametrize("kind", ["flood", "trickle"])
def test_the_port_finder_reads_a_bounded_answer_within_its_time_limit_from_another_user_s_impostor(
        start_daemon, tmp_path, kind):
    from other_user import local_user, shared_folder

    daemon = start_daemon("daemon", tmp_path)
    with local_user() as other, shared_folder() as shared:
        image = os.path.join(shared, "orvik_native.cpython-311-x86_64-linux-gnu.so")
        impostor = other.popen(IMPOSTOR, image, kind, str(PROBED_PORTS[0]), str(PROBED_PORTS[1]),
                               stdout=subprocess.PIPE, text=True)
        try:
            assert int(impostor.stdout.readline()) >= PROBED_PORTS[0]
            before = peak_memory(daemon.process.pid)
            began = time.monotonic()
            ports = listed_ports(daemon.finder_port)
            took = time.monotonic() - began
            sent = int(impostor.stdout.readline())
        finally:
            impostor.kill()
            impostor.wait(timeout=DEADLINE)
        assert daemon.rest_port in ports
        # A few KiB kept, a little more on the way in the sockets' buffers;
        # the probe's ten seconds, and as many for a wait for more bytes.
        assert peak_memory(daemon.process.pid) - before < 64 * 1024, (before, sent)
        assert took < 40, (took, sent)


def test_the_routes_open_to_every_local_user_tell_only_what_finds_the_daemon(settings, webservice):
    import orvik_native

    port = free_port(*PROBED_PORTS)
    secret = secrets.token_hex(16)
    daemon = orvik_native.Daemon(dict(settings, restEndpoint=f"127.0.0.1:{port}", restSecret=secret))
    daemon.start()
    try:
        daemon.authenticate(webservice.token)
        daemon.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, "")
        status, body = get(port, "app/info")
        assert status == 200, body
        info = json.loads(body)
        assert list(info) == ["process"] and list(info["process"]) == ["version"], info
        assert info["process"]["version"]["versionMajor"] >= 3
        status, body = get(port, "v1")
        assert (status, json.loads(body)) == (200, {})
        # The daemon's owner, who holds the secret, is told the rest.
        status, body = get(port, "app/info", secret)
        assert {"processId", "configDir", "currentDir", "logLevel", "version"} <= set(json.loads(body)["process"])
        assert set(json.loads(body)["system"]) >= {"osName", "nodeName", "UTCOffset"}
        status, body = get(port, "v1", secret)
        kelsums = json.loads(body)["kelsums"]
        assert len(kelsums) == 1 and kelsums[0], kelsums
    finally:
        daemon.stop()
