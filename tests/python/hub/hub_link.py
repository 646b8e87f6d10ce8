"""The daemons' connection to the hub for tests, through a forwarder on
127.0.0.1 that a test can cut and restore: while cut, every connection to
the hub is closed and new ones are closed as soon as they are accepted, as
a client meets a hub that stopped or a network that dropped it; the hub
itself keeps running with its state. While stalled, the connections stay
open and take new ones, but nothing passes either way, as a client meets a
hub that no longer answers; restored, what was held goes on.

The forwarder runs in a process of its own (this file as a program, driven
over its standard streams), so that a daemon in the test's own process,
whose calls may hold the interpreter's lock while they wait for the hub,
never stops it."""

import os
import socket
import subprocess
import sys
import threading


class HubLink:
    """The test's handle of the forwarder process."""

    def __init__(self, hub_port):
        self._process = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(hub_port)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.port = int(self._ask("port"))

    def _ask(self, command):
        self._process.stdin.write(command + "\n")
        self._process.stdin.flush()
        answer = self._process.stdout.readline()
        assert answer, f"the hub link ended at {command!r}"
        return answer.strip()

    def cut(self):
        """Closes every connection to the hub; new ones are refused until
        `restore`."""
        self._ask("cut")

    def stall(self):
        """Holds everything sent either way until `restore`."""
        self._ask("stall")

    def restore(self):
        self._ask("restore")

    @property
    def refused(self):
        """How many connections the link closed while cut: a test waits for
        the client's attempt to reach the hub again to have met the cut."""
        return int(self._ask("refused"))

    def close(self):
        """Ends the forwarder: its port refuses connections from then on.
        Once closed, closing again does nothing."""
        if self._process.stdin.closed:
            return
        try:
            self._ask("close")
        finally:
            self._process.stdin.close()
            self._process.wait(timeout=30)


class _Forwarder:
    def __init__(self, hub_port):
        self._hub = ("127.0.0.1", int(hub_port))
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._cut = False
        self._closing = False
        self._pairs = set()
        self._flowing = threading.Event()
        self._flowing.set()
        # Counts the connections the link closed: a test waits for the
        # client's reconnection attempt to have met the cut.
        self.refused = 0
        self._accepting = threading.Thread(target=self._accept, name="hub-link", daemon=True)
        self._accepting.start()

    def cut(self):
        """Closes every connection to the hub; new ones are refused until
        `restore`."""
        with self._lock:
            self._cut = True
            pairs = list(self._pairs)
            self._pairs.clear()
        for pair in pairs:
            _close(*pair)

    def stall(self):
        self._flowing.clear()

    def restore(self):
        with self._lock:
            self._cut = False
        self._flowing.set()

    def is_cut(self):
        with self._lock:
            return self._cut

    def shut(self):
        with self._lock:
            self._closing = True
        self.cut()
        self._flowing.set()
        try:
            # Wakes the accepting thread.
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        except OSError:
            pass
        self._accepting.join(timeout=10)
        self._listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                if self._closing:
                    client.close()
                    return
                refused = self._cut
                if refused:
                    self.refused += 1
            if refused:
                _close(client)
                continue
            try:
                hub = socket.create_connection(self._hub, timeout=10)
            except OSError:
                _close(client)
                continue
            hub.settimeout(None)
            pair = (client, hub)
            with self._lock:
                if self._cut or self._closing:
                    _close(*pair)
                    continue
                self._pairs.add(pair)
            for source, target in ((client, hub), (hub, client)):
                threading.Thread(target=self._pump, args=(pair, source, target), daemon=True).start()

    def _pump(self, pair, source, target):
        try:
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                self._flowing.wait()
                target.sendall(data)
        except OSError:
            pass
        with self._lock:
            self._pairs.discard(pair)
        _close(*pair)


def _close(*sockets):
    for item in sockets:
        try:
            item.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            item.close()
        except OSError:
            pass


def main():
    forwarder = _Forwarder(int(sys.argv[1]))
    for line in sys.stdin:
        command = line.strip()
        if command == "port":
            answer = forwarder.port
        elif command == "cut":
            forwarder.cut()
            answer = "ok"
        elif command == "stall":
            forwarder.stall()
            answer = "ok"
        elif command == "restore":
            forwarder.restore()
            answer = "ok"
        elif command == "refused":
            with forwarder._lock:
                answer = forwarder.refused
        elif command == "close":
            forwarder.shut()
            answer = "ok"
        else:
            answer = "unknown"
        sys.stdout.write(f"{answer}\n")
        sys.stdout.flush()
        if command == "close":
            break


if __name__ == "__main__":
    main()
