"""Daemon.get_connect on a linked, hub-backed kelsum whose service account is
an administrator: one Connect object per link, handed out again until the
unlink, its data stores (their secrets sealed for the administrators) and
external files working on the kelsum, refusals once the kelsum is gone, and
a new object after a relink."""

import errno
import glob
import os
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

import orvik_native
from kelsum_files import read_all

STORE_KEYS = ["name", "access_key", "secret_key", "bucket_name", "region", "endpoint", "url_expiration_minutes",
              "use_virtual_addressing", "kind", "key_id", "rekey_state"]
STORE_TYPES = [str, str, str, str, str, str, int, bool, str, str, str]
NOT_LINKED = "Not linked to kelsum. Call link_kelsum() first."
GONE = "This Connect object is no longer usable: its kelsum was unlinked or its daemon stopped"


@pytest.fixture
def daemon(hub_settings, peers):
    created = orvik_native.Daemon(hub_settings)
    created.start()
    created.authenticate(peers.token)
    yield created
    if created.is_running():
        created.stop()


def link(daemon, peers):
    # By name: the daemon checks the hub's certificate for the kelsum's full
    # name, "hub.test".
    return daemon.link_kelsum(peers.workspace_id, "hub", "", "")


def add_store(connect, peers, name="projects-store"):
    return connect.add_data_store(name, "AKIAORVIKTESTKEY0001", "store-secret", "projects", "us-east-1",
                                  "http://" + peers.s3_endpoint)


def test_the_link_reaches_the_hub_and_its_files_work(daemon, peers):
    fs = link(daemon, peers)
    status = daemon.get_status()
    assert status["linked"] == "true"
    assert status["kelsum_id"] == peers.kelsum_id
    assert status["is_admin"] == "true", status
    assert fs.get_id() == peers.kelsum_id
    assert fs.get_name() == "hub.test"
    handle = fs.create("/note.txt")
    assert fs.write(handle, b"through the hub", 0) == 15
    fs.close(handle)
    handle = fs.open("/note.txt", "r")
    assert fs.read(handle, 3, 8) == b"the"
    fs.close(handle)


def test_get_connect_gives_one_object_per_link_and_a_new_one_after_a_relink(daemon, peers):
    link(daemon, peers)
    first = daemon.get_connect()
    assert isinstance(first, orvik_native.Connect)
    assert daemon.get_connect() is first
    assert first.are_data_stores_available() is True

    daemon.unlink_kelsum()
    with pytest.raises(RuntimeError) as refused:
        daemon.get_connect()
    assert str(refused.value) == NOT_LINKED
    with pytest.raises(RuntimeError) as refused:
        first.list_data_stores()
    assert str(refused.value) == GONE

    link(daemon, peers)
    again = daemon.get_connect()
    assert again is not first
    assert daemon.get_connect() is again
    assert isinstance(again.list_data_stores(), list)
    with pytest.raises(RuntimeError) as refused:
        first.are_data_stores_available()
    assert str(refused.value) == GONE


def test_data_stores_are_kept_with_their_secret_sealed_for_the_administrators(daemon, peers):
    link(daemon, peers)
    connect = daemon.get_connect()
    added = add_store(connect, peers)
    assert list(added) == STORE_KEYS
    assert [type(added[key]) for key in STORE_KEYS] == STORE_TYPES
    assert added["name"] == "projects-store"
    assert added["access_key"] == "AKIAORVIKTESTKEY0001"
    assert added["bucket_name"] == "projects"
    assert added["kind"] == "S3DataStore"
    assert added["secret_key"] == ""
    assert [store["name"] for store in connect.list_data_stores()] == ["projects-store"]
    # Only the administrators' key opens the secret again.
    kept = connect.get_data_store("projects-store")
    assert list(kept) == STORE_KEYS
    assert kept["secret_key"] == "store-secret"
    assert (kept["url_expiration_minutes"], kept["use_virtual_addressing"]) == (10080, False)
    assert kept["endpoint"] == "http://" + peers.s3_endpoint
    assert connect.get_data_store("no-such-store") is None

    connect.rekey_data_store("projects-store", "S3RVER", "S3RVER")
    rekeyed = connect.get_data_store("projects-store")
    assert rekeyed["access_key"] == "S3RVER"
    assert rekeyed["secret_key"] == "S3RVER"

    # The records live in the kelsum, not in the object: a relinked daemon
    # finds them.
    daemon.unlink_kelsum()
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    assert [store["name"] for store in connect.list_data_stores()] == ["projects-store"]
    connect.remove_data_store("projects-store")
    assert connect.list_data_stores() == []
    assert connect.get_data_store("projects-store") is None
    # The relink sent the store's records to the hub; the removal goes there
    # too before the daemon stops, so the next tests' daemons list none.
    fs.sync_all()


def test_external_files_are_linked_listed_counted_and_unlinked(daemon, peers):
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    add_store(connect, peers, "external")
    # A size with a checksum spares the object store's look-up.
    connect.link_file("/linked.bin", "external", "objects/linked.bin", 5, "5d41402abc4b2a76b9719d911017c592")
    connect.link_http_file("/web.txt", "https://files.example/web.txt", 12)
    connect.update_http_file_url("/web.txt", "https://files.example/moved.txt", 12)
    with pytest.raises(OSError) as refused:
        connect.update_http_file_url("/web.txt", "https://files.example/other.txt", 13)
    assert "The URL must point to the same content." in str(refused.value)
    assert fs.file_exists("/linked.bin") is True
    assert connect.count_external_files("external") == 1
    page = connect.list_external_files("external")
    assert list(page) == ["file_paths", "file_ids", "has_more", "cursor"]
    assert page["file_paths"] == ["/linked.bin"]
    assert page["file_ids"] == [fs.get_entry("/linked.bin")["file_id_external"]]
    assert page["has_more"] is False and page["cursor"] == ""
    # Numbers that do not fit the native unsigned 32-bit arguments never
    # reach the kelsum.
    for wrong in (-1, 2**32, 1.5):
        with pytest.raises(TypeError):
            connect.list_external_files("external", limit=wrong)
        with pytest.raises(TypeError):
            connect.add_data_store("never", "A", "S", "b", "r", url_expiration_minutes=wrong)
    assert connect.get_data_store("never") is None
    with pytest.raises(RuntimeError) as refused:
        connect.remove_data_store("external")
    assert str(refused.value) == "Cannot remove data store with associated files"

    handle = fs.create("/plain.txt")
    fs.close(handle)
    with pytest.raises(ValueError) as refused:
        connect.unlink_file("/plain.txt")
    assert "Not an external file: /plain.txt" in str(refused.value)
    assert fs.file_exists("/plain.txt") is True

    connect.unlink_file("/linked.bin")
    connect.unlink_file("/web.txt")
    assert fs.file_exists("/linked.bin") is False
    assert connect.count_external_files("external") == 0
    connect.remove_data_store("external")
    assert connect.list_data_stores() == []


# The HTTP server of the tests, shared with the native tests: byte i of
# each of its objects is i mod 251.
HTTP_TEST_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support",
                                "https_test_server.py")


@pytest.fixture
def http_files():
    """The base URL of the HTTP server of the tests, over plain http."""
    server = subprocess.Popen([sys.executable, HTTP_TEST_SERVER, "unused", "unused", "--plain"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = server.stdout.readline().split()
        assert first[:1] == ["PORT"], first
        yield "http://127.0.0.1:" + first[1]
    finally:
        server.stdin.close()
        server.wait(timeout=60)


def pattern(size):
    return (bytes(range(251)) * (size // 251 + 1))[:size]


def test_http_files_served_chunked_or_behind_redirects_read_byte_for_byte(daemon, peers, http_files):
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    # More than one block, and not a whole number of them.
    size = 5 * 1024 * 1024 + 12345
    links = {
        # Each answer chunked, without a length: the size comes from the
        # total of a one-byte range.
        "/chunked.bin": "/chunked/%d" % size,
        "/moved.bin": "/redirect/2/object/%d" % size,
        "/moved-chunked.bin": "/redirect/1/chunked/%d" % size,
    }
    for path, location in links.items():
        connect.link_http_file(path, http_files + location)
        assert fs.get_entry(path)["size"] == size, path
        assert read_all(fs, path) == pattern(size), path
    for path in links:
        connect.unlink_file(path)


def test_external_file_calls_on_a_path_that_leads_nowhere_end_as_os_ends_them(daemon, peers, tmp_path):
    link(daemon, peers)
    connect = daemon.get_connect()
    add_store(connect, peers, "nowhere-store")
    local = str(tmp_path / "local")
    os.makedirs(local)

    def failure_of(call, root):
        try:
            call()
        except OSError as error:
            return (type(error).__name__, errno.errorcode.get(error.errno), error.strerror,
                    None if error.filename is None else os.path.relpath(error.filename, root))
        return "done"

    calls = {
        "link_file": (lambda: connect.link_file("/none/x.bin", "nowhere-store", "external/x.bin", 4),
                      lambda: open(os.path.join(local, "none/x.bin"), "w")),
        "link_http_file": (lambda: connect.link_http_file("/none/x.bin", "http://127.0.0.1:1/x.bin", 4),
                           lambda: open(os.path.join(local, "none/x.bin"), "w")),
        "update_http_file_url": (lambda: connect.update_http_file_url("/none/x.bin", "http://127.0.0.1:1/y.bin", 4),
                                 lambda: os.truncate(os.path.join(local, "none/x.bin"), 4)),
        "unlink_file": (lambda: connect.unlink_file("/none/x.bin"),
                        lambda: os.remove(os.path.join(local, "none/x.bin"))),
    }
    mine = {name: failure_of(kelsum, "/") for name, (kelsum, _) in calls.items()}
    theirs = {name: failure_of(local_call, local) for name, (_, local_call) in calls.items()}
    # The daemon's stop sends the store's records to the hub, where the next
    # tests' daemons would list it.
    connect.remove_data_store("nowhere-store")
    assert mine == theirs, (mine, theirs)


# Names other systems cannot hold, which the kelsum refuses to every call
# that makes an entry.
REFUSED_NAMES = {"colon": "a:b", "device": "con"}


@pytest.mark.parametrize("name", REFUSED_NAMES.values(), ids=REFUSED_NAMES.keys())
def test_an_external_file_of_a_name_the_kelsum_refuses_is_refused_as_a_create_of_it_is(daemon, peers, name):
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    store = "names-store-" + name.replace(":", "-")
    add_store(connect, peers, store)
    top = "/external-names"
    if not fs.dir_exists(top):
        fs.create_dir(top)
    path = f"{top}/{name}"
    answers = {}
    for call, make in {"create": lambda: fs.close(fs.create(path)),
                       "link_file": lambda: connect.link_file(path, store, "external/x.bin", 4),
                       "link_http_file": lambda: connect.link_http_file(path, "http://127.0.0.1:1/x.bin", 4)}.items():
        try:
            make()
            answers[call] = "made"
        except OSError as error:
            answers[call] = (type(error).__name__, errno.errorcode.get(error.errno), error.filename)
    assert answers == {call: ("OSError", "EINVAL", path) for call in answers}, answers
    assert fs.read_dir(top) == []
    connect.remove_data_store(store)


def test_a_rekey_with_a_linked_object_probes_the_new_keys_and_the_files_still_read(daemon, peers, s3_objects):
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    # The data store's own key pair is one s3rver knows, so the links' signed
    # URLs work; S3RVER:S3RVER is the second pair it knows.
    connect.add_data_store("rotated", "AKIAORVIKTESTKEY0001", "orvikS3cretKeyForTests/0123456789abcdefXY", "projects",
                           "us-east-1", "http://" + peers.s3_endpoint)
    early = bytes(range(256)) * 40 + b"early"
    late = b"read for the first time after the rekey " * 300
    s3_objects("external/early.bin", early)
    s3_objects("external/late.bin", late)
    # No hint: the creator asks the object store for size and checksum.
    connect.link_file("/early.bin", "rotated", "external/early.bin")
    connect.link_file("/late.bin", "rotated", "external/late.bin")
    assert fs.get_entry("/early.bin")["size"] == len(early)
    assert fs.get_entry("/late.bin")["size"] == len(late)
    assert read_all(fs, "/early.bin") == early
    before = connect.get_data_store("rotated")
    assert before["rekey_state"] == "no_rekey"

    # The probe signs its HEAD of the first linked object with the new pair:
    # a wrong secret, or a key s3rver does not know, is refused and changes
    # nothing.
    for access_key, secret_key in [("S3RVER", "not-the-secret"), ("AKIAUNKNOWNKEY000000", "S3RVER")]:
        with pytest.raises(RuntimeError) as refused:
            connect.rekey_data_store("rotated", access_key, secret_key)
        assert str(refused.value).startswith("Failed to validate credentials: "), str(refused.value)
        assert connect.get_data_store("rotated") == before

    connect.rekey_data_store("rotated", "S3RVER", "S3RVER")
    after = connect.get_data_store("rotated")
    assert after["access_key"] == "S3RVER"
    assert after["secret_key"] == "S3RVER"
    assert after["rekey_state"] == "in_progress"
    assert after["key_id"] != before["key_id"]
    unchanged = ["name", "bucket_name", "region", "endpoint", "url_expiration_minutes", "use_virtual_addressing", "kind"]
    assert {key: after[key] for key in unchanged} == {key: before[key] for key in unchanged}
    # Listings and records show the new pair without its secret.
    assert [(store["name"], store["access_key"], store["secret_key"]) for store in connect.list_data_stores()] == [
        ("rotated", "S3RVER", "")]

    # Files linked before the rekey still read back, also one never read
    # before; a file linked after it is signed with the new pair.
    assert read_all(fs, "/early.bin") == early
    assert read_all(fs, "/late.bin") == late
    newest = b"linked after the rekey"
    s3_objects("external/newest.bin", newest)
    connect.link_file("/newest.bin", "rotated", "external/newest.bin")
    assert read_all(fs, "/newest.bin") == newest
    assert connect.count_external_files("rotated") == 3

    # The rotation is kept in the kelsum: a relinked daemon finds the new
    # pair, and the files read back from object storage once more.
    daemon.unlink_kelsum()
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    assert connect.get_data_store("rotated") == after
    for path, content in [("/early.bin", early), ("/late.bin", late), ("/newest.bin", newest)]:
        assert read_all(fs, path) == content
    for path in ("/early.bin", "/late.bin", "/newest.bin"):
        connect.unlink_file(path)
    connect.remove_data_store("rotated")
    fs.sync_all()


def test_byte_range_locks_keep_other_handles_and_threads_out_until_released(daemon, peers):
    fs = link(daemon, peers)
    handle = fs.create("/locked.db")
    fs.write(handle, b"x" * 4096)
    fs.close(handle)
    mine = fs.open("/locked.db", "r+")
    theirs = fs.open("/locked.db", "r+")
    assert fs.lock_byte_range(mine, 0, 100, "exclusive") is True
    assert fs.lock_byte_range(theirs, 50, 10, "read", blocking=False) is False
    assert fs.lock_byte_range(theirs, 50, 10, "write", False) is False
    assert fs.lock_byte_range(theirs, 200, 10, "shared", False) is True

    # Another thread's blocking request waits with the interpreter lock
    # released, so this thread can free the range it waits for.
    asked = threading.Event()
    outcome = {}

    def wait_for_the_range():
        asked.set()
        try:
            outcome["granted"] = fs.lock_byte_range(theirs, 0, 10, "exclusive", blocking=True)
        except Exception as error:  # reported below
            outcome["error"] = error

    waiter = threading.Thread(target=wait_for_the_range)
    waiter.start()
    asked.wait()
    fs.unlock_byte_range(mine, 0, 100)
    # A bound for a failure only: the grant ends the wait.
    waiter.join(timeout=120)
    assert not waiter.is_alive(), "the blocking lock was never granted"
    assert outcome == {"granted": True}

    assert fs.lock_byte_range(mine, 0, 10, "shared", False) is False
    fs.unlock_all_byte_ranges(theirs)
    assert fs.lock_byte_range(mine, 0, 10, "exclusive", False) is True
    fs.close(theirs)
    fs.close(mine)

    # The whole-file lock of open lasts until close.
    held = fs.open("/locked.db", "r+", "exclusive")
    with pytest.raises(BlockingIOError) as refused:
        fs.open("/locked.db", "r", "shared")
    assert (refused.value.errno, refused.value.filename) == (errno.EAGAIN, "/locked.db")
    fs.close(held)
    fs.close(fs.open("/locked.db", "r", "shared"))


def test_no_token_or_data_store_secret_reaches_a_log_line_or_the_status(hub_settings, peers, s3_objects):
    daemon = orvik_native.Daemon(hub_settings)
    daemon.start()
    daemon.authenticate(peers.token)
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    secrets = ["kept-secret-7f3a9c", "refused-secret-2b8e1d", "rotated-secret-5c4f0a"]
    connect.add_data_store("quiet", "AKIAORVIKTESTKEY0001", secrets[0], "projects", "us-east-1",
                           "http://" + peers.s3_endpoint)
    assert connect.get_data_store("quiet")["secret_key"] == secrets[0]
    # The creator's signed look-up fails with the wrong secret; the rekey's
    # probe fails too.
    s3_objects("external/quiet.bin", b"quiet")
    with pytest.raises(Exception):
        connect.link_file("/quiet.bin", "quiet", "external/quiet.bin")
    connect.link_file("/quiet.bin", "quiet", "external/quiet.bin", 5, "0123456789abcdef0123456789abcdef")
    with pytest.raises(RuntimeError):
        connect.rekey_data_store("quiet", "S3RVER", secrets[1])
    connect.rekey_data_store("quiet", "S3RVER", "S3RVER")
    connect.unlink_file("/quiet.bin")
    connect.rekey_data_store("quiet", "AKIAORVIKTESTKEY0001", secrets[2])
    connect.remove_data_store("quiet")
    status = repr(daemon.get_status())
    daemon.unlink_kelsum()
    daemon.stop()

    logs = glob.glob(os.path.join(hub_settings["configPath"], "log", "*"))
    assert logs, "the daemon wrote no log"
    text = status
    for path in logs:
        with open(path, errors="replace") as log:
            text += log.read()
    assert "Activated kelsum" in text, "the log does not cover the link"
    bearer, secret = peers.token.rsplit(":", 1)
    for part in [peers.token, secret, bearer] + secrets:
        assert part not in text, part


def requested(http_files):
    """The paths the HTTP server of the tests was asked for so far, as they
    came on the request lines."""
    with urllib.request.urlopen(http_files + "/requested", timeout=60) as answer:
        return answer.read().decode().splitlines()


def test_http_files_behind_a_redirect_not_followed_fail_at_once_naming_where_it_led(daemon, peers, http_files):
    """A link whose URL redirects one hop past the five the HTTP store
    follows, or to a scheme other than http and https: its read fails at
    the first answer with an error that names where the redirect led, since
    asking again meets the same redirect, not as a network failure that is
    asked again until the store gives up."""
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    refused = {
        "/six-hops.bin": ("/redirect/6/object/7000", "one hop past the 5 followed: to " + http_files + "/object/7000"),
        "/to-file.bin": ("/redirect-to?location=file%3A%2F%2F%2Fetc%2Fpasswd",
                         "to a scheme other than http and https: to file:///etc/passwd"),
        "/to-ftp.bin": ("/redirect-to?location=ftp%3A%2F%2F127.0.0.1%2Fx",
                        "to a scheme other than http and https: to ftp://127.0.0.1/x"),
    }
    for path, (location, text) in refused.items():
        connect.link_http_file(path, http_files + location, 7000)
        with pytest.raises(ConnectionError) as failed:
            read_all(fs, path)
        assert "Redirect not followed, " + text in str(failed.value), (path, str(failed.value))
        assert "Network error" not in str(failed.value), path
        assert requested(http_files).count(location) == 1, path
    for path in refused:
        connect.unlink_file(path)


def test_an_encoded_slash_in_an_http_file_url_goes_out_as_written(daemon, peers, http_files):
    """"a%2Fb" is one segment of the path, whose slash is data: the look-up
    of the size and the reads ask for it as the URL spells it, never for
    "a/b"."""
    fs = link(daemon, peers)
    connect = daemon.get_connect()
    connect.link_http_file("/encoded-slash.bin", http_files + "/object/7000/a%2Fb")
    assert fs.get_entry("/encoded-slash.bin")["size"] == 7000
    assert read_all(fs, "/encoded-slash.bin") == pattern(7000)
    asked = [path for path in requested(http_files) if path.startswith("/object/7000/")]
    assert asked and set(asked) == {"/object/7000/a%2Fb"}, asked
    connect.unlink_file("/encoded-slash.bin")
