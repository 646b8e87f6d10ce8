"""What a linked FileSystem refuses as the system's own file calls refuse it,
shared by both pytest sessions (the in-memory kelsum and the hub-backed one):
opens of directories and of links that lead nowhere, the root's delete, and
reads through handles opened to write only."""

import errno

import pytest

from kelsum_files import read_all, write_file

MODES = ["r", "rb", "r+", "w", "wb", "a", "ab"]


def check_open_refuses_directories_and_follows_links(fs):
    fs.create_dir("/dw")
    fs.create_symlink("/dw", "/to-dir")
    for path in ["/dw", "/to-dir"]:
        for mode in MODES:
            with pytest.raises(IsADirectoryError) as raised:
                fs.open(path, mode)
            assert (raised.value.errno, raised.value.filename) == (errno.EISDIR, path), mode
    # Nothing was written into the directory.
    entry = fs.get_entry("/dw")
    assert (entry["is_dir"], entry["size"]) == (True, 0)
    assert fs.read_dir("/dw") == []

    # An open reaches the file at the end of the links, each target read
    # from the root; the links stay links.
    write_file(fs, "/target.txt", b"target bytes")
    fs.create_symlink("/target.txt", "/to-target")
    fs.create_symlink("/to-target", "/to-link")
    for path in ["/to-target", "/to-link"]:
        assert read_all(fs, path) == b"target bytes", path
    handle = fs.open("/to-link", "r+")
    assert fs.read(handle, 6) == b"target"
    fs.write(handle, b"T")
    fs.close(handle)
    assert read_all(fs, "/target.txt") == b"Target bytes"
    handle = fs.open("/to-target", "a")
    fs.write(handle, b"!")
    fs.close(handle)
    assert read_all(fs, "/target.txt") == b"Target bytes!"
    assert [fs.get_entry(path)["type"] for path in ["/to-target", "/to-link"]] == ["link", "link"]

    # A link that leads nowhere opens in no mode, and creates nothing.
    fs.create_symlink("/missing.txt", "/dangling")
    for mode in MODES:
        with pytest.raises(FileNotFoundError) as raised:
            fs.open("/dangling", mode)
        assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, "/dangling"), mode
    assert fs.file_exists("/missing.txt") is False
    assert fs.get_entry("/dangling")["type"] == "link"

    # Links that lead to each other end as the system ends them.
    fs.create_symlink("/loop-b", "/loop-a")
    fs.create_symlink("/loop-a", "/loop-b")
    with pytest.raises(OSError) as raised:
        fs.open("/loop-a", "r")
    assert (raised.value.errno, raised.value.filename) == (errno.ELOOP, "/loop-a")


def check_the_root_is_never_deleted(fs):
    fs.create_dir("/keep")
    write_file(fs, "/keep/a.txt", b"a")
    write_file(fs, "/top.txt", b"top")
    before = sorted(entry["name"] for entry in fs.read_dir("/"))
    for path in ["/", "//", "/."]:
        for recursive in [True, False]:
            with pytest.raises(OSError) as raised:
                fs.delete_dir(path, recursive)
            assert (raised.value.errno, raised.value.filename) == (errno.EBUSY, path), (path, recursive)
    assert sorted(entry["name"] for entry in fs.read_dir("/")) == before
    assert read_all(fs, "/keep/a.txt") == b"a" and read_all(fs, "/top.txt") == b"top"


def check_a_handle_opened_to_write_refuses_reads(fs):
    write_file(fs, "/wo", b"0123456789")
    for mode in ["w", "wb", "a", "ab"]:
        handle = fs.open("/wo", mode)
        fs.write(handle, b"abc")
        for read in [lambda: fs.read(handle), lambda: fs.read(handle, 2, 0), lambda: fs.read(handle, 0)]:
            with pytest.raises(OSError) as raised:
                read()
            assert raised.value.errno == errno.EBADF, mode
        fs.close(handle)
    # "r+" reads and writes.
    handle = fs.open("/wo", "r+")
    fs.write(handle, b"X", 1)
    assert fs.read(handle, 4) == b"aXca"
    fs.close(handle)


def _outcome(call):
    try:
        call()
    except OSError as error:
        return errno.errorcode.get(error.errno, error.errno)
    return "made"


def _dotted_names(fs, top):
    found = []
    for directory in [top, top + "/p", top + "/p/q"]:
        found += [(directory, entry["name"]) for entry in fs.read_dir(directory) if entry["name"] in (".", "..")]
    return found


def check_paths_ending_in_dots_make_no_dot_entries(fs, local):
    """Every creating call at a path ending in "/", "/." or "/.." ends as the
    same call of `os` ends on a local directory, and no entry called "." or
    ".." is ever made."""
    import os

    top = "/dot-endings"
    fs.create_dir(top)
    fs.create_dir(top + "/p")
    fs.create_dir(top + "/p/q")
    os.makedirs(os.path.join(local, "p", "q"))

    def local_file(path):
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY))

    def local_open(path):
        open(path, "w").close()

    calls = {
        "create_dir": (lambda path: fs.create_dir(path), os.mkdir),
        "create": (lambda path: fs.close(fs.create(path)), local_file),
        "open w": (lambda path: fs.close(fs.open(path, "w")), local_open),
        "create_symlink": (lambda path: fs.create_symlink(top + "/p", path), lambda path: os.symlink("p", path)),
    }
    seen = {}
    for name, (kelsum_call, os_call) in calls.items():
        for base in ["p/q", "p/new"]:
            for ending in ["/", "/.", "/.."]:
                case = (name, base + ending)
                seen[case] = (_outcome(lambda: kelsum_call(top + "/" + base + ending)),
                              _outcome(lambda: os_call(os.path.join(local, base) + ending)))
                # What a case made is gone before the next one.
                if fs.dir_exists(top + "/p/new"):
                    fs.delete_dir(top + "/p/new", False)
                if os.path.isdir(os.path.join(local, "p", "new")):
                    os.rmdir(os.path.join(local, "p", "new"))
                assert _dotted_names(fs, top) == [], case
    differ = {case: outcomes for case, outcomes in seen.items() if outcomes[0] != outcomes[1]}
    assert differ == {}, differ

    # A move to such a path is refused and leaves the file where it was.
    write_file(fs, top + "/f.txt", b"f")
    for ending in ["/.", "/.."]:
        with pytest.raises(OSError):
            fs.move(top + "/f.txt", top + "/p/q" + ending)
    assert read_all(fs, top + "/f.txt") == b"f"
    assert _dotted_names(fs, top) == []
    assert sorted(entry["name"] for entry in fs.read_dir(top + "/p")) == ["q"]
    fs.delete_dir(top, True)
    assert fs.dir_exists(top) is False


def check_mistakes_end_as_os_ends_them(fs, local):
    """The same mistake made with `os` on a local directory and with the
    kelsum's calls ends with the same errno."""
    import os
    import shutil

    top = "/os-mistakes"
    k = top + "/"
    fs.create_dir(top)
    fs.create_dir(top + "/d")
    fs.create_dir(top + "/d/e")
    write_file(fs, top + "/f", b"f")
    os.makedirs(os.path.join(local, "d", "e"))
    with open(os.path.join(local, "f"), "wb") as made:
        made.write(b"f")

    def there(path):
        return os.path.join(local, path)

    def errno_of(call):
        try:
            call()
        except OSError as error:
            return errno.errorcode.get(error.errno, error.errno)
        return "done"

    mistakes = {
        "open through a file": (lambda: fs.open(top + "/f/x", "r"), lambda: open(there("f/x"), "r")),
        "entry through a file": (lambda: fs.get_entry(top + "/f/x"), lambda: os.stat(there("f/x"))),
        "size through a file": (lambda: fs.set_end_of_file(top + "/f/x", 1), lambda: os.truncate(there("f/x"), 1)),
        "directory moved into itself": (lambda: fs.move(top + "/d", top + "/d/e/z"),
                                        lambda: os.rename(there("d"), there("d/e/z"))),
        "link read of a file": (lambda: fs.read_symlink(top + "/f"), lambda: os.readlink(there("f"))),
        "link read of a directory": (lambda: fs.read_symlink(top + "/d"), lambda: os.readlink(there("d"))),
        "size of a directory": (lambda: fs.set_end_of_file(top + "/d", 5), lambda: os.truncate(there("d"), 5)),
        "size of the root": (lambda: fs.set_end_of_file("/", 5), lambda: os.truncate(local, 5)),
        # The empty path names nothing: not the root.
        "open of the empty path": (lambda: fs.open("", "r"), lambda: open("", "r")),
        "move to the empty path": (lambda: fs.move(top + "/f", ""), lambda: os.rename(there("f"), "")),
        # Longer than any name the kelsum takes, and than the system's.
        "file of too long a name": (lambda: fs.open(k + "n" * 65535, "w"), lambda: open(there("n" * 65535), "w")),
        "directory of too long a name": (lambda: fs.create_dir(k + "n" * 4097), lambda: os.mkdir(there("n" * 4097))),
        "move to too long a name": (lambda: fs.move(top + "/f", k + "n" * 4097),
                                    lambda: os.rename(there("f"), there("n" * 4097))),
    }
    mine = {name: errno_of(kelsum) for name, (kelsum, _) in mistakes.items()}
    theirs = {name: errno_of(local_call) for name, (_, local_call) in mistakes.items()}
    assert mine == theirs, (mine, theirs)

    # A path that leads nowhere, in every call that takes one: the same
    # exception, errno and text as the system's, naming the same paths.
    def failure_of(call, root):
        try:
            call()
        except OSError as error:
            def named(path):
                return None if path is None else os.path.relpath(path, root)
            return (type(error).__name__, errno.errorcode.get(error.errno, error.errno), error.strerror,
                    named(error.filename), named(error.filename2), str(error).split(":")[0])
        return "done"

    def local_file(path):
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY))

    def local_write(path):
        open(path, "w").close()

    missing = {
        "open to read": (lambda: fs.open(k + "none", "r"), lambda: open(there("none"), "r")),
        "open to change": (lambda: fs.open(k + "none", "r+"), lambda: open(there("none"), "r+")),
        "entry": (lambda: fs.get_entry(k + "none"), lambda: os.stat(there("none"))),
        "listing": (lambda: fs.read_dir(k + "none"), lambda: os.listdir(there("none"))),
        "file delete": (lambda: fs.delete(k + "none"), lambda: os.remove(there("none"))),
        "directory delete": (lambda: fs.delete_dir(k + "none"), lambda: os.rmdir(there("none"))),
        "tree delete": (lambda: fs.delete_dir(k + "none", True), lambda: shutil.rmtree(there("none"))),
        "move of nothing": (lambda: fs.move(k + "none", k + "moved"), lambda: os.rename(there("none"), there("moved"))),
        "move into nowhere": (lambda: fs.move(k + "f", k + "none/f"), lambda: os.rename(there("f"), there("none/f"))),
        "size": (lambda: fs.set_end_of_file(k + "none", 1), lambda: os.truncate(there("none"), 1)),
        "link read": (lambda: fs.read_symlink(k + "none"), lambda: os.readlink(there("none"))),
        "file made nowhere": (lambda: fs.create(k + "none/x"), lambda: local_file(there("none/x"))),
        "file opened nowhere": (lambda: fs.open(k + "none/x", "w"), lambda: local_write(there("none/x"))),
        "directory made nowhere": (lambda: fs.create_dir(k + "none/x"), lambda: os.mkdir(there("none/x"))),
        "link made nowhere": (lambda: fs.create_symlink(k + "f", k + "none/x"),
                              lambda: os.symlink(there("f"), there("none/x"))),
    }
    mine = {name: failure_of(kelsum, top) for name, (kelsum, _) in missing.items()}
    theirs = {name: failure_of(local_call, local) for name, (_, local_call) in missing.items()}
    assert mine == theirs, (mine, theirs)
    # Nothing changed: no directory took a size, nothing moved.
    assert [fs.get_entry(path)["size"] for path in ["/", top + "/d"]] == [0, 0]
    assert sorted(entry["name"] for entry in fs.read_dir(top + "/d/e")) == []
    assert read_all(fs, top + "/f") == b"f"
    fs.delete_dir(top, True)


def _errno_of(call):
    try:
        call()
    except OSError as error:
        return errno.errorcode.get(error.errno, error.errno)
    return "done"


def check_moves_keep_the_name_rules_however_spelled(fs, refused_names=()):
    """A move names the entry by the last element of its destination however
    the paths are spelled: with "/" or "/." at the end of either, a name too
    long for the kelsum (or one it forbids) is refused as "dir/name" is, and
    nothing moves."""
    top = "/spelled-moves"
    fs.create_dir(top)
    fs.create_dir(top + "/sub")
    write_file(fs, top + "/f", b"f")
    refusals = {top + "/" + "n" * 70000: "ENAMETOOLONG"}
    refusals.update({top + "/" + name: "EINVAL" for name in refused_names})
    seen = {}
    for destination, expected in refusals.items():
        for source in [top + "/sub", top + "/sub/", top + "/sub/."]:
            for ending in ["", "/", "/."]:
                seen[(source, destination[len(top):][:12], ending)] = (
                    _errno_of(lambda: fs.move(source, destination + ending)), expected)
        for ending in ["/", "/."]:
            seen[(top + "/f", destination[len(top):][:12], ending)] = (
                _errno_of(lambda: fs.move(top + "/f", destination + ending)), expected)
    differ = {case: outcome for case, outcome in seen.items() if outcome[0] != outcome[1]}
    assert differ == {}, differ
    assert sorted(entry["name"] for entry in fs.read_dir(top)) == ["f", "sub"]
    assert read_all(fs, top + "/f") == b"f"
    fs.delete_dir(top, True)
    assert fs.dir_exists(top) is False


# The longest target a link of a short name takes today, and more than the
# stores hold in a link's record.
FITTING_TARGET = "/" + "t" * 64999
TARGETS_TOO_LONG = ["/" + "t" * 65534, "/" + "t" * 69999]


def check_link_targets_the_stores_cannot_hold_are_refused(fs, top="/long-targets"):
    """A link whose record would not fit the stores is refused where it would
    be made or renamed, with ENAMETOOLONG, and nothing is made; one that
    fits reads back whole."""
    fs.create_dir(top)
    fs.create_symlink(FITTING_TARGET, top + "/fits")
    assert fs.read_symlink(top + "/fits") == FITTING_TARGET
    # The name counts too: a long name leaves room for less of a target.
    long_name = top + "/" + "n" * 4096
    fs.create_symlink(FITTING_TARGET[:60000], long_name)
    assert fs.read_symlink(long_name) == FITTING_TARGET[:60000]
    refused = {}
    for target in TARGETS_TOO_LONG:
        refused[len(target)] = _errno_of(lambda: fs.create_symlink(target, top + "/far"))
    refused["long name"] = _errno_of(lambda: fs.create_symlink(FITTING_TARGET, top + "/" + "m" * 4096))
    # Renamed to a longer name, the link's record would grow past the bound.
    refused["renamed"] = _errno_of(lambda: fs.move(top + "/fits", top + "/" + "r" * 1000))
    assert refused == {len(TARGETS_TOO_LONG[0]): "ENAMETOOLONG", len(TARGETS_TOO_LONG[1]): "ENAMETOOLONG",
                       "long name": "ENAMETOOLONG", "renamed": "ENAMETOOLONG"}
    entries = {entry["name"]: entry for entry in fs.read_dir(top)}
    assert sorted(entries) == sorted(["fits", "n" * 4096])
    assert all(entry["type"] == "link" for entry in entries.values())
    assert fs.read_symlink(top + "/fits") == FITTING_TARGET


# Paths whose last name is no UTF-8: a byte no sequence starts with, a
# sequence cut short, a surrogate's encoding and a longer form of "/"; and
# bytes of no sequence beside a composed character, which a normalisation of
# the whole name would have turned into U+FFFD, the same for every such byte.
NOT_UTF8 = [b"\xff-root.txt", b"cut\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xc3\xa9-\xff.txt", b"\xc3\xa9-\xfe.txt",
            b"caf\xc3\xa9\xfd"]


def check_names_that_are_not_utf8_are_refused(fs, top="/not-utf8"):
    """Every call that makes a name or a link target refuses bytes that are
    no UTF-8, with ValueError, and nothing is made: every listing goes on
    serving."""
    fs.create_dir(top)
    write_file(fs, top + "/f", b"f")
    places = [b"/", top.encode() + b"/"]
    makes = {
        "open": lambda path: fs.close(fs.open(path, "w")),
        "create": lambda path: fs.close(fs.create(path)),
        "create_dir": lambda path: fs.create_dir(path),
        "create_symlink": lambda path: fs.create_symlink(top, path),
        "move": lambda path: fs.move(top + "/f", path),
        "directory move": lambda path: fs.move(top, path),
    }
    made = {}
    for place in places:
        for name in NOT_UTF8:
            for what, make in makes.items():
                try:
                    make(place + name)
                    made[(what, place + name)] = "made"
                except ValueError:
                    pass
                except OSError as error:
                    made[(what, place + name)] = errno.errorcode.get(error.errno, error.errno)
    for target in NOT_UTF8:
        try:
            fs.create_symlink(b"/" + target, top + "/to")
            made[("target", target)] = "made"
            fs.delete(top + "/to")
        except ValueError:
            pass
    assert made == {}, made
    # No such name was made, so none is there to delete.
    for name in NOT_UTF8:
        with pytest.raises(FileNotFoundError):
            fs.delete(top.encode() + b"/" + name)
    assert sorted(entry["name"] for entry in fs.read_dir(top)) == ["f"]
    assert top[1:] in [entry["name"] for entry in fs.read_dir("/")]
    assert read_all(fs, top + "/f") == b"f"
    fs.delete_dir(top, True)
