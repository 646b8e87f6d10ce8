"""Daemons of the module in processes of their own, linked to the one
hub-backed kelsum of the session, as users run several machines on one
kelsum: each is a `daemon_worker.py` process, driven call by call, that a
test can also kill with SIGKILL at any point and start again on the same
directories."""

import base64
import collections
import errno
import glob
import http.client
import json
import os
import random
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import uuid

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "daemon_worker.py")
# A call that takes longer than this has hung: the test fails instead of
# waiting for ctest's limit.
CALL_DEADLINE = float(os.environ.get("ORVIK_TEST_DEADLINE", "120"))


class RemoteError(Exception):
    """An exception a call raised in the worker: its Python type name,
    text and errno."""

    def __init__(self, kind, message, errno=None, filename=None, trace=""):
        super().__init__(f"{kind}: {message}")
        self.kind = kind
        self.message = message
        self.errno = errno
        self.filename = filename
        self.trace = trace


class WorkerGone(Exception):
    """The worker's process ended (killed, or it ended itself)."""


def _decode(value):
    if "bytes" in value:
        return base64.b64decode(value["bytes"])
    if "dict" in value:
        return {key: _decode(item) for key, item in value["dict"].items()}
    if "list" in value:
        return [_decode(item) for item in value["list"]]
    return value["value"]


def _encode(value):
    if isinstance(value, (bytes, bytearray)):
        return {"bytes": base64.b64encode(bytes(value)).decode()}
    return value


def free_port():
    """A port of 127.0.0.1 that nothing listens on at the moment, below the
    system's range of ephemeral ports: one from that range may be taken by
    any outgoing connection of the machine between this probe and the
    daemon's bind."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ranges:
        lowest_ephemeral = int(ranges.read().split()[0])
    for port in random.SystemRandom().sample(range(20000, lowest_ephemeral), 200):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below the ephemeral range")


class DaemonProcess:
    """One daemon in a process of its own. `settings` are the daemon's
    settings (its own directories), `token` the service account's token.
    With `debug` the daemon serves its debug routes on a REST port of its
    own, so that the test arms debug points in it (`arm`) in every life; the
    port is chosen afresh for each life, since a port free when the first
    life began may be the local end of some connection by the next."""

    def __init__(self, settings, token, peers, name="daemon", debug=False):
        self.settings = settings
        self.token = token
        self.peers = peers
        self.name = name
        self.process = None
        self.stderr_path = os.path.join(settings["configPath"] + "-" + name + ".stderr")
        self.debug = debug
        if debug:
            self.settings = dict(settings, debug="true", restSecret=secrets.token_hex(16))

    # The process.
    def spawn(self):
        """Starts the process and its daemon, authenticated, not linked."""
        if self.debug:
            self.settings["restEndpoint"] = f"127.0.0.1:{free_port()}"
        os.makedirs(os.path.dirname(self.stderr_path), exist_ok=True)
        self._stderr = open(self.stderr_path, "ab")
        # The CA of its own kelsum's web service, also where the test runs
        # kelsums of several formats.
        environment = dict(os.environ, SSL_CERT_FILE=self.peers.web_ca_file)
        # In a session of its own, as a daemon on a machine of its own: a
        # test stops it (SIGSTOP), and a process group with a stopped member
        # that loses its last parent outside it (the shell that started the
        # tests in the background exits) is sent SIGHUP and SIGCONT by the
        # kernel, which ended the stopped daemon (a history test's, started
        # so) or would have woken it early.
        self.process = subprocess.Popen([sys.executable, WORKER, json.dumps(self.settings), self.token],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                                        bufsize=0, env=environment, start_new_session=True)
        self._pending = b""
        first = self._read_line(CALL_DEADLINE)
        assert json.loads(first) == {"ready": True}, first
        self.worker("start")
        return self

    def start_linked(self):
        self.spawn()
        self.link()
        return self

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stopped(self):
        """Whether the process is stopped (SIGSTOP), as the kernel tells."""
        try:
            with open(f"/proc/{self.process.pid}/stat") as stat:
                # The state follows the command's name, which may hold spaces.
                return stat.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
        except (FileNotFoundError, ProcessLookupError):
            return False

    def returncode(self):
        return None if self.process is None else self.process.poll()

    def kill(self):
        """SIGKILL, as a machine that loses power or an OOM kill ends it."""
        if self.alive():
            self.process.send_signal(signal.SIGKILL)
        if self.process is not None:
            self.process.wait(timeout=CALL_DEADLINE)
            self._close_streams()

    def close(self):
        """Stops the daemon and ends the process; kills it if it does not end."""
        if self.alive():
            try:
                self.worker("stop")
                self.process.stdin.close()
                self.process.wait(timeout=CALL_DEADLINE)
            except (RemoteError, WorkerGone, OSError, subprocess.TimeoutExpired):
                self.kill()
        self._close_streams()
        return self.returncode()

    def ended(self, deadline=CALL_DEADLINE):
        """The process's return code once it has ended; past `deadline` it
        fails with where the program's threads stood and the ends of its
        stderr and of the daemon's log, and kills it."""
        try:
            return self.process.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            where = self.where_it_stands()
            self.kill()
            raise AssertionError(f"{self.name} did not end within {deadline} s\n{where}") from None

    def where_it_stands(self, native=False):
        """What a hung process shows: its signal state, its Python threads'
        stacks (the worker dumps them on SIGUSR1), with `native` its
        threads' native stacks as gdb reads them, and the ends of its stderr
        and of the daemon's log."""
        signals = self._signal_state()
        before = self.stderr().count("most recent call first")
        try:
            self.process.send_signal(signal.SIGUSR1)
            wait_until(lambda: self.stderr().count("most recent call first") > before, "the thread dump", 10)
        except (AssertionError, OSError):
            pass  # what stderr holds is all there is
        stacks = ""
        if native and shutil.which("gdb"):
            try:
                stacks = subprocess.run(["gdb", "-batch", "-p", str(self.process.pid), "-ex", "thread apply all bt 30"],
                                        capture_output=True, text=True, timeout=120).stdout
            except (OSError, subprocess.TimeoutExpired) as error:
                stacks = f"no native stacks: {error}"
        return (f"{signals}\nstderr:\n{self.stderr()[-6000:]}\nnative stacks:\n{stacks[-40000:]}\n"
                f"log:\n{self.logs()[-6000:]}")

    def _signal_state(self):
        """The process's pending, blocked and caught signals, as /proc shows
        them: the process's own lines, then each thread's mask and pending
        set where they differ from the rest."""
        lines = []
        pid = self.process.pid
        try:
            with open(f"/proc/{pid}/status") as status:
                lines += [line.strip() for line in status if line.startswith(("State", "ShdPnd", "SigIgn", "SigCgt"))]
            threads = collections.Counter()
            for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
                with open(f"/proc/{pid}/task/{tid}/status") as status:
                    fields = dict(line.split(":", 1) for line in status if line.startswith(("SigBlk", "SigPnd")))
                key = f"SigBlk {fields['SigBlk'].strip()} SigPnd {fields['SigPnd'].strip()}"
                threads[key + (" (main)" if int(tid) == pid else "")] += 1
            lines += [f"{count} thread(s): {key}" for key, count in threads.items()]
        except OSError as error:
            lines.append(f"no signal state: {error}")
        return "\n".join(lines)

    def remove_directories(self):
        """Removes the directories of a daemon that has ended, so that a loop
        of many daemons does not fill the disk."""
        assert not self.alive()
        for key in ("configPath", "rootPath"):
            shutil.rmtree(self.settings[key], ignore_errors=True)

    def _close_streams(self):
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self._stderr.close()

    def stderr(self):
        with open(self.stderr_path, "rb") as stream:
            return stream.read().decode(errors="replace")

    def logs(self):
        """Every log file the daemon wrote below its directories."""
        text = []
        # The daemon's own log has no extension: "PythonOrvik" in its log folder.
        paths = set(glob.glob(os.path.join(self.settings["configPath"], "log", "*")))
        for root in (self.settings["configPath"], self.settings["rootPath"]):
            paths.update(glob.glob(os.path.join(root, "**", "*.log*"), recursive=True))
        for path in sorted(paths):
            if os.path.isfile(path):
                with open(path, "rb") as stream:
                    text.append(stream.read().decode(errors="replace"))
        return "".join(text)

    # The daemon's REST routes (a daemon made with `debug`, which knows its
    # port and secret): its own, the linked kelsum's and the debug ones.
    def rest(self, method, route, **parameters):
        """The body of a 200 answer to `method` on `route` ("pin",
        "metastore/stats"), parsed as JSON when it is not empty."""
        host, port = self.settings["restEndpoint"].split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=CALL_DEADLINE)
        try:
            connection.request(method, f"/{route}?{urllib.parse.urlencode(parameters)}",
                               headers={"Authorization": "Bearer " + self.settings["restSecret"]})
            answer = connection.getresponse()
            body = answer.read()
            assert answer.status == 200, f"{method} {route} {parameters}: {answer.status} {body[:500]!r}"
        finally:
            connection.close()
        return json.loads(body) if body.strip() else None

    # Debug points, through the daemon's debug routes.
    def _debug(self, command, **parameters):
        self.rest("PUT", f"debug/{command}", **parameters)

    def arm(self, point, action, times=1):
        """Arms `point` with `action` ("Crash", "Hold", "AwaitHold", ...) for its next
        `times` passes (0: every pass)."""
        self._debug("arm", point=point, action=action, times=times)

    def disarm(self, point):
        self._debug("disarm", point=point)

    def set_condition(self, condition):
        self._debug("set", condition=condition)

    def reset_condition(self, condition):
        self._debug("reset", condition=condition)

    def fired(self, point):
        """Whether an armed `point` has fired in this daemon (its fatal log
        line names it)."""
        return self.times_fired(point) > 0

    def times_fired(self, point):
        """How often armed points named `point` fired in this daemon, in
        every life on its directories."""
        return self.logs().count(f" of point {point}\n")

    # Calls.
    def _read_line(self, deadline):
        end = time.monotonic() + deadline
        while b"\n" not in self._pending:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.name}: no answer within {deadline} s")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 1 << 20)
                if not chunk:
                    raise WorkerGone(f"{self.name} ended with {self.process.wait()}: {self.stderr()[-3000:]}")
                self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line

    def call(self, target, method, *args, deadline=CALL_DEADLINE):
        request = {"target": target, "method": method, "args": [_encode(arg) for arg in args]}
        try:
            self.process.stdin.write((json.dumps(request) + "\n").encode())
        except (BrokenPipeError, ValueError) as error:
            raise WorkerGone(f"{self.name} ended with {self.process.poll()}") from error
        reply = json.loads(self._read_line(deadline))
        if "error" in reply:
            raise RemoteError(reply["error"], reply["message"], reply.get("errno"), reply.get("filename"),
                              reply.get("trace", ""))
        return _decode(reply["ok"])

    def send(self, target, method, *args):
        """Sends a call without waiting for its answer (`receive` takes it):
        a test kills the process while the call runs."""
        request = {"target": target, "method": method, "args": [_encode(arg) for arg in args]}
        self.process.stdin.write((json.dumps(request) + "\n").encode())

    def has_answer(self):
        """Whether the answer of a call sent with `send` has arrived (or the
        process ended), without waiting."""
        if b"\n" in self._pending:
            return True
        ready, _, _ = select.select([self.process.stdout], [], [], 0)
        return bool(ready)

    def receive(self, deadline=CALL_DEADLINE):
        reply = json.loads(self._read_line(deadline))
        if "error" in reply:
            raise RemoteError(reply["error"], reply["message"], reply.get("errno"), reply.get("filename"),
                              reply.get("trace", ""))
        return _decode(reply["ok"])

    def fs(self, method, *args, **options):
        return self.call("fs", method, *args, **options)

    def daemon(self, method, *args, **options):
        return self.call("daemon", method, *args, **options)

    def worker(self, method, *args, **options):
        return self.call("worker", method, *args, **options)

    # Steps of several calls.
    def link(self):
        self.worker("link", self.peers.workspace_id, "hub")

    def unlink(self):
        self.worker("unlink")

    def link_then(self, steps):
        """Links and runs `steps` ([worker method, *args]) right after the
        link returned, in the worker: their outcomes (`Worker.link_then`)."""
        encoded = [[method, *(_encode(arg) for arg in args)] for method, *args in steps]
        return self.worker("link_then", self.peers.workspace_id, "hub", encoded)

    def write_file(self, path, data):
        return self.worker("write_file", path, data)

    def read_file(self, path):
        return self.worker("read_file", path)

    def make_files(self, directory, count, data=b"", deadline=CALL_DEADLINE):
        return self.worker("make_files", directory, count, data, deadline=deadline)

    def make_and_delete_files(self, directory, count, deadline=CALL_DEADLINE):
        return self.worker("make_and_delete_files", directory, count, deadline=deadline)

    def sync_all_once_back(self):
        """sync_all once the daemon is back on the hub after a cut: until its
        session has reconnected, a sync fails at once with ConnectionError."""

        def synced():
            try:
                self.fs("sync_all")
                return True
            except RemoteError as error:
                if error.kind == "ConnectionError":
                    return False
                raise

        wait_until(synced, f"{self.name} syncs once back on the hub", pause=0.2)

    def content(self, path):
        """The file's bytes, or None when the path names nothing. A file that
        another daemon's delete reaches between the open and the read names
        nothing either: the read through the handle says ESTALE then."""
        try:
            return self.read_file(path)
        except RemoteError as error:
            if error.kind == "FileNotFoundError" or error.errno == errno.ESTALE:
                return None
            raise

    def names(self, path):
        return self.worker("names", path)

    def tree(self, path="/"):
        return self.worker("tree", path)

    def spawned_descriptors(self):
        """{"inherited": the targets of what a child started now inherits,
        "connections": [local port, remote port] of the TCP connections the
        daemon's process holds meanwhile}."""
        return self.worker("spawned_descriptors")

    def rest_ports(self):
        """The ports the daemon's REST services listen on, as its log (the
        files below its configuration's "log" folder) names them."""
        text = []
        for path in sorted(glob.glob(os.path.join(self.settings["configPath"], "log", "*"))):
            with open(path, "rb") as stream:
                text.append(stream.read().decode(errors="replace"))
        return sorted({int(port) for port in re.findall(r"^.*    http://127\.0\.0\.1:(\d+)\s*$", "".join(text), re.M)})


def shared_file(writer, reader, name, data, suffix=".db"):
    """The path of a new file "/<name>-<random><suffix>" holding `data`, which
    `writer` made and synchronised, once `reader` lists it."""
    path = f"/{name}-{uuid.uuid4().hex[:8]}{suffix}"
    writer.write_file(path, data)
    writer.fs("sync_all")
    wait_until(lambda: reader.fs("file_exists", path), f"{path} reaches {reader.name}")
    return path


def shared_dir(maker, reader, name):
    """The path of a new directory "/<name>-<random>", which `maker` made and
    synchronised, once `reader` finds it."""
    path = f"/{name}-{uuid.uuid4().hex[:8]}"
    maker.fs("create_dir", path)
    maker.fs("sync_all")
    wait_until(lambda: reader.fs("dir_exists", path), f"{path} reaches {reader.name}")
    return path


def wait_until(condition, what, deadline=CALL_DEADLINE, pause=0.05):
    """Polls `condition` until it holds; fails with `what` after `deadline`
    seconds. For state another process reaches on its own (the hub's
    pushes), which no event of this process announces."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"not within {deadline} s: {what}")
        time.sleep(pause)
