"""What users do with a kelsum, on a kelsum of each format the client opens:
two daemons in processes of their own link it, and each change one of them
makes (files created, written, appended to, truncated; files, trees and
symbolic links moved and deleted; byte-range and whole-file locks) reaches
the other once both have called sync_all. Files that were closed outlive a
restart, a kill -9 and an unlink of the daemon that wrote them.

Each format runs on a hub of its own key stack, with a kelsum its first
client initialised (orvik-test-kelsum-init). The formats below 7, whose
link the module refuses, are linked over the daemon's REST API by a kelsum
user's name and password."""

import uuid

import pytest

import kelsum_peers
from daemons import RemoteError, wait_until
from kelsum_peers import PeerFailure

# The formats whose every operation the table runs through the module: the
# formats of key stack 3, whose link the module carries.
LINKED = [7, 8, 9, 10, 11]

# The older formats that their first client makes here and that a daemon
# links over its REST API by a kelsum user's name and password
# (test_the_older_formats_link_over_rest_with_a_kelsum_users_password). The
# module's link cannot: it hands the daemon an empty secret, while the user
# session of these formats opens a kelsum user's keys by name and password.
# A link over REST gives the module no file system (the REST API takes the
# kelsum from it), and the daemon's REST routes make no files. So each of
# their cells of the table is expected to fail at the module's link, and a
# link that starts to work is noticed and moved up.
REST_LINKED = [3, 4, 6]
NO_MODULE_LINK = ("the module's link carries no password, which the user session of formats below 7 opens the "
                  "user's keys with; a link over REST leaves the module no file system")
FORMATS = LINKED + [
    pytest.param(version, marks=pytest.mark.xfail(strict=True, raises=RemoteError, reason=NO_MODULE_LINK))
    for version in REST_LINKED
]

# How far the module gets with each format below 7: the link refusal of the
# formats above, and the formats no client opens: format 5 not by a client
# that is no development build, its first client included, formats 1 and 2
# not by any.
OLDER_FORMATS = {
    1: ("initialisation", "PeerFailure", "Incompatible kelsum version."),
    2: ("initialisation", "PeerFailure", "Incompatible kelsum version."),
    3: ("link", "PermissionError", "Failed to link to kelsum: Hmm, that didn't work."),
    4: ("link", "PermissionError", "Failed to link to kelsum: Hmm, that didn't work."),
    5: ("initialisation", "PeerFailure", "Incompatible kelsum version."),
    6: ("link", "PermissionError", "Failed to link to kelsum: Hmm, that didn't work."),
}

TEXT = b"the first lines of a report\n" * 40
MORE = b"an appended line\n"


def pair(daemon_processes, version):
    """Two daemons on the format's kelsum, each linked in a process of its
    own."""
    a = daemon_processes("a", kelsum_version=version).start_linked()
    b = daemon_processes("b", kelsum_version=version).start_linked()
    return a, b


def synced(*daemons):
    """Every daemon pushes what it holds and takes what the hub has: the
    order a change needs to reach the others."""
    for daemon in daemons:
        daemon.fs("sync_all")
    for daemon in daemons:
        daemon.fs("sync_all")


def fresh_directory(daemon):
    """A directory of the kelsum no other test names (the format's kelsum
    lives for the session)."""
    path = "/t-" + uuid.uuid4().hex[:12]
    daemon.fs("create_dir", path)
    return path


def append(daemon, path, data):
    handle = daemon.fs("open", path, "a")
    try:
        daemon.fs("write", handle, data)
    finally:
        daemon.fs("close", handle)


def open_exclusive(daemon, path):
    """The handle of an exclusive open, or None when another open holds the
    file's lock."""
    try:
        return daemon.fs("open", path, "r+", "exclusive")
    except RemoteError as error:
        assert "Locking exception" in error.message, error
        return None


@pytest.mark.parametrize("version", FORMATS)
def test_each_change_of_one_daemon_reaches_the_other(daemon_processes, version):
    a, b = pair(daemon_processes, version)
    top = fresh_directory(a)
    report = f"{top}/report.txt"

    # Created and written on one side, read on the other.
    assert a.write_file(report, TEXT) == len(TEXT)
    synced(a, b)
    assert b.read_file(report) == TEXT
    assert b.fs("get_entry", report)["size"] == len(TEXT)

    # Appended to on the other side, then truncated on the first.
    append(b, report, MORE)
    synced(b, a)
    assert a.read_file(report) == TEXT + MORE
    a.fs("set_end_of_file", report, 10)
    synced(a, b)
    assert b.read_file(report) == TEXT[:10]
    # And written again in the middle through a handle, past the end.
    handle = b.fs("open", report, "r+")
    try:
        b.fs("write", handle, b"XY", 8)
    finally:
        b.fs("close", handle)
    synced(b, a)
    assert a.read_file(report) == TEXT[:8] + b"XY"

    # A file renamed, then deleted.
    renamed = f"{top}/renamed.txt"
    a.fs("move", report, renamed)
    synced(a, b)
    assert b.names(top) == ["renamed.txt"]
    assert b.read_file(renamed) == TEXT[:8] + b"XY"
    b.fs("delete", renamed)
    synced(b, a)
    assert a.names(top) == []

    # A tree made on one side, moved whole on the other, then deleted whole.
    a.make_files(f"{top}/tree", 3, b"leaf")
    a.make_files(f"{top}/tree/inner", 2, b"deeper")
    synced(a, b)
    made = ["/tree/f0", "/tree/f1", "/tree/f2", "/tree/inner/", "/tree/inner/f0", "/tree/inner/f1"]
    assert b.tree(top) == sorted([top + "/tree/"] + [top + path for path in made])
    b.fs("move", f"{top}/tree", f"{top}/moved")
    synced(b, a)
    assert a.tree(top) == sorted([top + "/moved/"] + [top + path.replace("/tree", "/moved", 1) for path in made])
    assert a.read_file(f"{top}/moved/inner/f1") == b"deeper"
    a.fs("delete_dir", f"{top}/moved", True)
    synced(a, b)
    assert b.tree(top) == []

    # A symbolic link: read on the other side and followed to its file,
    # still there after its target moved, and deleted on its own.
    target = f"{top}/target.txt"
    link = f"{top}/latest"
    a.write_file(target, TEXT)
    a.fs("create_symlink", target, link)
    synced(a, b)
    assert b.fs("read_symlink", link) == target
    assert b.fs("get_entry", link)["is_link"] is True
    assert b.read_file(link) == TEXT
    b.fs("move", link, f"{top}/newest")
    synced(b, a)
    assert a.fs("read_symlink", f"{top}/newest") == target
    a.fs("delete", f"{top}/newest")
    synced(a, b)
    assert b.names(top) == ["target.txt"]
    assert b.read_file(target) == TEXT


@pytest.mark.parametrize("version", FORMATS)
def test_locks_keep_the_other_daemon_out_until_released(daemon_processes, version):
    a, b = pair(daemon_processes, version)
    top = fresh_directory(a)
    path = f"{top}/shared.db"
    a.write_file(path, b"r" * 100)
    synced(a, b)

    # A byte range held by one daemon refuses the other until let go; a
    # range beside it is free meanwhile. A release reaches the hub on its
    # own, which no event of the asking daemon announces: it asks again.
    mine = a.fs("open", path, "r+")
    theirs = b.fs("open", path, "r+")
    assert a.fs("lock_byte_range", mine, 0, 10, "exclusive") is True
    assert b.fs("lock_byte_range", theirs, 0, 10, "exclusive", False) is False
    assert b.fs("lock_byte_range", theirs, 50, 10, "exclusive", False) is True
    a.fs("unlock_byte_range", mine, 0, 10)
    wait_until(lambda: b.fs("lock_byte_range", theirs, 0, 10, "exclusive", False), "b gets the released range")
    assert a.fs("lock_byte_range", mine, 5, 10, "shared", False) is False
    b.fs("unlock_all_byte_ranges", theirs)
    wait_until(lambda: a.fs("lock_byte_range", mine, 5, 10, "shared", False), "a gets the released ranges")
    a.fs("close", mine)
    b.fs("close", theirs)

    # The whole file, by an exclusive open, the same way.
    held = open_exclusive(a, path)
    assert held is not None
    assert open_exclusive(b, path) is None
    a.fs("close", held)
    taken = wait_until(lambda: open_exclusive(b, path), "b opens the file the closed handle held")
    b.fs("write", taken, b"w", 0)
    b.fs("close", taken)
    synced(b, a)
    assert a.read_file(path) == b"w" + b"r" * 99


@pytest.mark.parametrize("version", FORMATS)
def test_closed_files_outlive_a_restart_a_kill_and_an_unlink(daemon_processes, version):
    a, b = pair(daemon_processes, version)
    top = fresh_directory(a)
    kept = {}

    # A clean stop and start.
    kept[f"{top}/before-restart.txt"] = b"closed before the restart"
    a.write_file(f"{top}/before-restart.txt", kept[f"{top}/before-restart.txt"])
    a.close()
    a.start_linked()
    assert a.read_file(f"{top}/before-restart.txt") == kept[f"{top}/before-restart.txt"]

    # SIGKILL right after the close of a rewrite, before any sync: what was
    # closed is kept on the daemon's disk and pushed once it runs again. (The
    # file's name is at the hub: a make reaches it with the daemon's
    # synchronisation or its sync, as a local disk keeps a new name once it
    # is committed.)
    kept[f"{top}/before-kill.txt"] = b"closed right before the kill"
    a.write_file(f"{top}/before-kill.txt", b"made and synced")
    a.fs("sync_all")
    a.worker("write_through_open", f"{top}/before-kill.txt", "w", kept[f"{top}/before-kill.txt"], 0)
    a.kill()
    a.start_linked()
    assert a.read_file(f"{top}/before-kill.txt") == kept[f"{top}/before-kill.txt"]

    # An unlink and a new link of the same daemon.
    kept[f"{top}/before-unlink.txt"] = b"closed before the unlink"
    a.write_file(f"{top}/before-unlink.txt", kept[f"{top}/before-unlink.txt"])
    a.unlink()
    a.link()
    assert sorted(a.names(top)) == sorted(path.rsplit("/", 1)[1] for path in kept)

    synced(a, b)
    assert {path: b.read_file(path) for path in kept} == kept


@pytest.mark.parametrize("version", sorted(OLDER_FORMATS))
def test_the_older_formats_are_made_by_their_first_client_and_refused_by_the_modules_link(daemon_processes, version):
    step, kind, text = OLDER_FORMATS[version]
    try:
        a = daemon_processes("a", kelsum_version=version)
    except PeerFailure as error:
        assert (step, kind) == ("initialisation", "PeerFailure"), error
        assert text in str(error)
        return
    assert step == "link", f"format {version} was initialised"
    a.spawn()
    with pytest.raises(RemoteError) as refused:
        a.link()
    assert refused.value.kind == kind
    assert refused.value.message.startswith(text), refused.value.message
    # The daemon is whole after the refusal and tries again the same way.
    with pytest.raises(RemoteError) as again:
        a.link()
    assert again.value.message == refused.value.message


def rest_linked(daemon_processes, linked, name, version):
    """A daemon in a process of its own, linked over its REST API by the
    workspace member's token and its kelsum user's password."""
    daemon = daemon_processes(name, debug=True, kelsum_version=version)
    daemon.settings["workspaceTokenKey"] = linked.token_key
    daemon.spawn()
    return rest_link(daemon, linked)


def rest_link(daemon, linked):
    daemon.rest("PUT", "app/link", **dict(kelsum_peers.rest_member_link_parameters(linked)))
    status = daemon.rest("GET", "app/status")
    assert status["clientState"]["state"] == "Linked", status
    assert status["user"] == kelsum_peers.MEMBER_EMAIL, status
    assert status["isAdmin"] is True, status
    return daemon


def listed(daemon):
    """The kelsum's tree as the daemon's REST API lists it: path, type and
    size of each entry."""
    return sorted((entry["name"], entry["type"], entry["size"])
                  for entry in daemon.rest("GET", "files", depth=10, fields="name,type,size"))


# What the first client of an older format leaves the member
# (orvik-test-kelsum-init --kelsum-user): a file at the root, and one in a
# directory of the root user's.
SIZE = len(b"left by the root user for the members\n")
LEFT_FOR_THE_MEMBER = [("/members", "directory", 0), ("/members/notes.txt", "file", SIZE),
                       ("/welcome.txt", "file", SIZE)]


@pytest.mark.parametrize("version", REST_LINKED)
def test_the_older_formats_link_over_rest_with_a_kelsum_users_password(daemon_processes, format_peers, version):
    linked = format_peers(version)
    a = rest_linked(daemon_processes, linked, "a", version)
    b = rest_linked(daemon_processes, linked, "b", version)
    # Both push and fetch, and each finds, under the keys the user's
    # password opened, the tree another client made, after every sync: the
    # directories below the administrator's share keep its rights.
    for daemon in (a, b, a, b):
        daemon.rest("PUT", "app/sync")
        assert listed(daemon) == LEFT_FOR_THE_MEMBER

    # A clean stop and start, and a kill -9, each followed by a new link.
    a.close()
    rest_link(a.spawn(), linked)
    assert listed(a) == LEFT_FOR_THE_MEMBER
    a.kill()
    rest_link(a.spawn(), linked)
    a.rest("PUT", "app/sync")
    assert listed(a) == LEFT_FOR_THE_MEMBER

    # An unlink leaves the daemon whole and unlinked, and it links again.
    a.rest("PUT", "app/unlink")
    assert a.rest("GET", "app/status")["clientState"]["state"] == "Unlinked"
    rest_link(a, linked)
    assert listed(a) == LEFT_FOR_THE_MEMBER
