"""A child process that the program using the module starts while a linked
daemon works (blocks going to and from S3, the hub connection up, a REST
connection open) holds only its standard descriptors: none of the daemon's
sockets, files, pipes or wait instances reach it."""

import os
import socket

from daemons import wait_until

# Rounds of traffic, each followed by a child; more with the variable.
ROUNDS = int(os.environ.get("ORVIK_CHILD_DESCRIPTOR_ROUNDS", "2"))


class RestCall:
    """A REST call the daemon is in the middle of serving: the request's
    head is sent but for its last line, so the daemon holds the connection
    while it waits for the rest; `finish` sends it and answers the status."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.socket.sendall(b"GET /app/info HTTP/1.1\r\nHost: 127.0.0.1\r\n")

    def finish(self):
        self.socket.sendall(b"Connection: close\r\n\r\n")
        answer = b""
        while chunk := self.socket.recv(65536):
            answer += chunk
        self.socket.close()
        return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def test_a_child_started_while_the_daemon_works_inherits_only_its_standard_descriptors(daemon_processes, peers):
    daemon = daemon_processes("a").start_linked()
    s3_port = int(peers.s3_endpoint.rsplit(":", 1)[1])
    rest_ports = wait_until(daemon.rest_ports, "the daemon's log names its REST services")
    reached = set()
    daemon.fs("create_dir", "/children")
    for round in range(ROUNDS):
        data = os.urandom((1 << 20) + round)
        daemon.write_file(f"/children/{round}.bin", data)
        # The blocks go to S3 now, over connections the client keeps.
        daemon.fs("sync_all")
        calls = [RestCall(port) for port in rest_ports]
        # Once the daemon has taken the connection.
        wait_until(lambda: len(set(rest_ports) & {mine for mine, _ in daemon.spawned_descriptors()["connections"]})
                   == len(rest_ports), "the daemon holds the REST connections")
        seen = daemon.spawned_descriptors()
        assert 200 in [call.finish() for call in calls], rest_ports
        # What the child could have got: the daemon held connections to the
        # peers at that moment.
        remote = {theirs for _, theirs in seen["connections"]}
        local = {mine for mine, _ in seen["connections"]}
        reached |= {name for name, held in [("s3", s3_port in remote), ("hub", peers.daemon_hub_port in remote),
                                            ("rest", bool(local & set(rest_ports)))] if held}
        assert seen["inherited"] == [], f"round {round}: {seen['inherited']}"
        assert daemon.read_file(f"/children/{round}.bin") == data
    assert reached == {"s3", "hub", "rest"}, reached
