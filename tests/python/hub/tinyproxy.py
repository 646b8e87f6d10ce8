"""A real HTTP proxy (Debian's tinyproxy) of the test's own on 127.0.0.1,
its log kept in a file, for tests of what goes through a proxy."""

import os
import re
import subprocess
import time

from daemons import free_port

PROGRAM = "/usr/bin/tinyproxy"


class TinyProxy:
    """Runs in the foreground with its configuration and log in `directory`
    until `stop`. A port taken between the choice and the bind makes the
    proxy exit; it is started again on another."""

    def __init__(self, directory):
        self.directory = str(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.log_path = os.path.join(self.directory, "tinyproxy.log")
        self.process = None
        for _ in range(5):
            if self._start():
                return
        raise AssertionError("tinyproxy did not start: " + self.log()[-2000:])

    def _start(self, port=None):
        self.port = port or free_port()
        config = os.path.join(self.directory, "tinyproxy.conf")
        with open(config, "w") as stream:
            stream.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n"
                         "Allow 127.0.0.1\n")
        # What an earlier run of the proxy logged says nothing of this one.
        logged = len(self.log()) if os.path.exists(self.log_path) else 0
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([PROGRAM, "-d", "-c", config], stdout=log, stderr=log)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if "Accepting connections" in self.log()[logged:]:
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.05)
        self.stop()
        return False

    @property
    def uri(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self):
        with open(self.log_path, errors="replace") as stream:
            return stream.read()

    def requests(self, target):
        """The requests the proxy logged for addresses that begin with
        `target` ("http://127.0.0.1:4568/"), as "METHOD address" texts."""
        return re.findall(r"Request \(file descriptor \d+\): (\S+ " + re.escape(target) + r"\S*)", self.log())

    def cut(self):
        """Ends the proxy and with it every connection through it, as a
        network that drops one machine: new connections are refused until
        `restore`."""
        self.stop()

    def restore(self):
        """The proxy again, on the same port, which the daemons name."""
        if not self._start(self.port):
            raise AssertionError(f"tinyproxy did not start again on {self.port}: " + self.log()[-2000:])

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
