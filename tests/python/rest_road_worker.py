"""A program that links the in-memory kelsum, keeps its FileSystem object
with an open handle, then has the daemon's own REST API unlink it, link
another kelsum in its place, or end the program (which stops its daemon on
the signal), and makes one call on what it kept. Run as a
process of its own, so that a crash is its exit status; it prints one JSON
line per step on standard output. The job comes as one JSON line on
standard input: "settings", "token", "workspace_id", "kelsum_id", "road"
("unlink", "link" or "exit") and "call" (a key of CALLS)."""

import base64
import json
import signal
import sys
import threading

import orvik_native
from local_rest import rest


def other_kelsum_link(workspace_name):
    """A REST link of another in-memory kelsum: the in-memory client checks
    no key, so any of the right form will do."""
    key = base64.b64encode(b"another kelsum's key").decode()
    return [("fileSystemName", f"other.{workspace_name}"), ("password", "member:key:secret"),
            ("kelsumId", "another-kelsum"), ("unencryptedWorkspaceCommonKey", key),
            ("unencryptedPrivateKey", key), ("workspaceAccessToken", "token"),
            ("hubEndpoints", "127.0.0.1:1"), ("rendezvousAddress", "127.0.0.1:1"), ("noMount", "")]


# Each call gets the daemon, the kept FileSystem object, its open handle and
# the job.
CALLS = {
    "read_dir": lambda d, fs, h, job: fs.read_dir("/"),
    "file_exists": lambda d, fs, h, job: fs.file_exists("/kept"),
    "dir_exists": lambda d, fs, h, job: fs.dir_exists("/"),
    "create_dir": lambda d, fs, h, job: fs.create_dir("/late"),
    "create": lambda d, fs, h, job: fs.create("/late-file"),
    "open": lambda d, fs, h, job: fs.open("/kept", "r"),
    "open_locked": lambda d, fs, h, job: fs.open("/kept", "r", "shared"),
    "read": lambda d, fs, h, job: fs.read(h),
    "write": lambda d, fs, h, job: fs.write(h, b"late", 0),
    "close": lambda d, fs, h, job: fs.close(h),
    "get_entry": lambda d, fs, h, job: fs.get_entry("/kept"),
    "get_size": lambda d, fs, h, job: fs.get_size(),
    "move": lambda d, fs, h, job: fs.move("/kept", "/moved"),
    "delete": lambda d, fs, h, job: fs.delete("/kept"),
    "sync_all": lambda d, fs, h, job: fs.sync_all(),
    "lock_byte_range": lambda d, fs, h, job: fs.lock_byte_range(h, 0, 1, "exclusive"),
    "get_name": lambda d, fs, h, job: fs.get_name(),
    # The daemon's own calls after the road: a stop, and a new link of the
    # program's own whose FileSystem object works.
    "stop": lambda d, fs, h, job: d.stop(),
    "link_again": lambda d, fs, h, job: d.link_kelsum(job["workspace_id"], "", job["kelsum_id"], "").read_dir("/"),
}


def say(**record):
    print(json.dumps(record), flush=True)


def main():
    job = json.loads(sys.stdin.readline())
    settings = job["settings"]
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    account = daemon.authenticate(job["token"])
    fs = daemon.link_kelsum(job["workspace_id"], "", job["kelsum_id"], "")
    handle = fs.create("/kept")
    fs.write(handle, b"kept", 0)
    if job["road"] == "exit":
        # The route sends the process the termination signal; this program
        # notes it and stops its daemon, as a program that ends its work
        # does. The handler runs on this thread, inside the wait.
        terminated = threading.Event()
        signal.signal(signal.SIGTERM, lambda number, frame: terminated.set())
        status, body = rest(settings, "PUT", "/app/exit")
        say(rest=status, body=body, terminated=terminated.wait(60))
        daemon.stop()
    elif job["road"] == "unlink":
        status, body = rest(settings, "PUT", "/app/unlink")
        say(rest=status, body=body)
    else:
        status, body = rest(settings, "PUT", "/app/link", other_kelsum_link(account["workspace_name"]))
        say(rest=status, body=body)
    try:
        CALLS[job["call"]](daemon, fs, handle, job)
        say(returned=True)
    except Exception as raised:
        say(type=type(raised).__name__, text=str(raised))
    say(linked=daemon.is_linked())
    if daemon.is_running():
        daemon.stop()
    say(stopped=True)


if __name__ == "__main__":
    main()
