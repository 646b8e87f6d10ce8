"""The same call made with `os` on a local directory and with a linked
in-memory kelsum's FileSystem ends the same way: with the same result, or
with the same exception type and errno. The few calls that end otherwise by
design are listed in DOCUMENTED with the answer the kelsum gives, each in
the README's list of what a program must know.

Every case runs on a tree of its own on each side:

    d/        f (the file "hello"), e/ (an empty directory), x/y (a file in a
              directory), l -> d/f, ld -> d/e, lx -> d/x, dangling -> d/none
"""

import errno
import os
import shutil

import pytest

import orvik_native
from kelsum_files import write_file


def answer(call):
    """What a call ended with: ("done", its result) or (exception type,
    errno name)."""
    try:
        result = call()
    except OSError as error:
        return (type(error).__name__, errno.errorcode.get(error.errno, error.errno))
    except (ValueError, TypeError) as error:
        return (type(error).__name__, None)
    return ("done", result)


def local_file(path):
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY))


def local_read(path, size, offset=0):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.pread(fd, size, offset)
    finally:
        os.close(fd)


def local_through(path, flags, act):
    fd = os.open(path, flags)
    try:
        return act(fd)
    finally:
        os.close(fd)


def kelsum_through(fs, path, mode, act):
    handle = fs.open(path, mode)
    try:
        return act(handle)
    finally:
        fs.close(handle)


def names(entries):
    return sorted(entry["name"] for entry in entries)


# name: (the kelsum's call on fs with paths p, the same with os on paths p).
CASES = {
    # The empty path names nothing.
    "listing of the empty path": (lambda fs, p: names(fs.read_dir("")), lambda p: sorted(os.listdir(""))),
    "entry of the empty path": (lambda fs, p: fs.get_entry("")["type"], lambda p: os.lstat("") and "dir"),
    "directory made at the empty path": (lambda fs, p: fs.create_dir(""), lambda p: os.mkdir("")),
    "directory delete of the empty path": (lambda fs, p: fs.delete_dir(""), lambda p: os.rmdir("")),
    "tree delete of the empty path": (lambda fs, p: fs.delete_dir("", True), lambda p: shutil.rmtree("")),
    "file made at the empty path": (lambda fs, p: fs.create("") and None, lambda p: local_file("")),
    "size of the empty path": (lambda fs, p: fs.set_end_of_file("", 0), lambda p: os.truncate("", 0)),
    "link made at the empty path": (lambda fs, p: fs.create_symlink(p("/d/f"), ""),
                                    lambda p: os.symlink(p("/d/f"), "")),
    "link to the empty path": (lambda fs, p: fs.create_symlink("", p("/d/n")), lambda p: os.symlink("", p("/d/n"))),
    "link read of the empty path": (lambda fs, p: fs.read_symlink(""), lambda p: os.readlink("")),
    "file test of the empty path": (lambda fs, p: fs.file_exists(""), lambda p: os.path.isfile("")),
    "directory test of the empty path": (lambda fs, p: fs.dir_exists(""), lambda p: os.path.isdir("")),
    "move of the empty path": (lambda fs, p: fs.move("", p("/d/m")), lambda p: os.rename("", p("/d/m"))),
    # A file spelled as a directory, with a separator at the end.
    "open of a file spelled as a directory": (lambda fs, p: kelsum_through(fs, p("/d/f/"), "r", fs.read),
                                              lambda p: open(p("/d/f/"), "rb").read()),
    "open of a link to a file spelled as a directory": (
        lambda fs, p: kelsum_through(fs, p("/d/l/"), "r", fs.read), lambda p: open(p("/d/l/"), "rb").read()),
    "entry of a file spelled as a directory": (lambda fs, p: fs.get_entry(p("/d/f/"))["type"],
                                               lambda p: os.lstat(p("/d/f/")) and "file"),
    "delete of a file spelled as a directory": (lambda fs, p: fs.delete(p("/d/f/")), lambda p: os.unlink(p("/d/f/"))),
    "size of a file spelled as a directory": (lambda fs, p: fs.set_end_of_file(p("/d/f/"), 1),
                                              lambda p: os.truncate(p("/d/f/"), 1)),
    "file test of a file spelled as a directory": (lambda fs, p: fs.file_exists(p("/d/f/")),
                                                   lambda p: os.path.isfile(p("/d/f/"))),
    "move of a file spelled as a directory": (lambda fs, p: fs.move(p("/d/f/"), p("/d/g")),
                                              lambda p: os.rename(p("/d/f/"), p("/d/g"))),
    "file moved to a name spelled as a directory": (lambda fs, p: fs.move(p("/d/f"), p("/d/g/")),
                                                    lambda p: os.rename(p("/d/f"), p("/d/g/"))),
    "file made at a name spelled as a directory": (lambda fs, p: fs.create(p("/d/n/")) and None,
                                                   lambda p: local_file(p("/d/n/"))),
    "file opened to write at a name spelled as a directory": (
        lambda fs, p: fs.close(fs.open(p("/d/n/"), "w")), lambda p: open(p("/d/n/"), "w").close()),
    "link made at a name spelled as a directory": (lambda fs, p: fs.create_symlink(p("/d/f"), p("/d/n/")),
                                                   lambda p: os.symlink(p("/d/f"), p("/d/n/"))),
    "link read of a link to a file spelled as a directory": (lambda fs, p: fs.read_symlink(p("/d/l/")) and "read",
                                                             lambda p: os.readlink(p("/d/l/")) and "read"),
    "directory made with a separator at the end": (lambda fs, p: fs.create_dir(p("/d/n/")),
                                                   lambda p: os.mkdir(p("/d/n/"))),
    "directory deleted with a separator at the end": (lambda fs, p: fs.delete_dir(p("/d/e/")),
                                                      lambda p: os.rmdir(p("/d/e/"))),
    "listing through a link to a directory spelled as a directory": (
        lambda fs, p: names(fs.read_dir(p("/d/ld/"))), lambda p: sorted(os.listdir(p("/d/ld/")))),
    # Sizes and offsets below zero.
    "read of a negative size": (lambda fs, p: kelsum_through(fs, p("/d/f"), "r", lambda h: fs.read(h, -5)),
                                lambda p: local_read(p("/d/f"), -5)),
    "read at a negative offset": (lambda fs, p: kelsum_through(fs, p("/d/f"), "r", lambda h: fs.read(h, 3, -1)),
                                  lambda p: local_read(p("/d/f"), 3, -1)),
    "write at a negative offset": (
        lambda fs, p: kelsum_through(fs, p("/d/f"), "r+", lambda h: fs.write(h, b"x", -1)),
        lambda p: local_through(p("/d/f"), os.O_RDWR, lambda fd: os.pwrite(fd, b"x", -1))),
    "size below zero": (lambda fs, p: fs.set_end_of_file(p("/d/f"), -1), lambda p: os.truncate(p("/d/f"), -1)),
    "size below zero through a handle": (
        lambda fs, p: kelsum_through(fs, p("/d/f"), "r+", lambda h: fs.set_end_of_file_by_handle(h, -1)),
        lambda p: local_through(p("/d/f"), os.O_RDWR, lambda fd: os.ftruncate(fd, -1))),
    # A file where a directory is expected.
    "listing below a file": (lambda fs, p: fs.read_dir(p("/d/f/x")), lambda p: os.listdir(p("/d/f/x"))),
    "delete below a file": (lambda fs, p: fs.delete(p("/d/f/x")), lambda p: os.unlink(p("/d/f/x"))),
    "directory delete below a file": (lambda fs, p: fs.delete_dir(p("/d/f/x")), lambda p: os.rmdir(p("/d/f/x"))),
    "link read below a file": (lambda fs, p: fs.read_symlink(p("/d/f/x")), lambda p: os.readlink(p("/d/f/x"))),
    "file made below a file": (lambda fs, p: fs.create(p("/d/f/x")) and None, lambda p: local_file(p("/d/f/x"))),
    "link made below a file": (lambda fs, p: fs.create_symlink(p("/d/f"), p("/d/f/x")),
                               lambda p: os.symlink(p("/d/f"), p("/d/f/x"))),
    "move below a file": (lambda fs, p: fs.move(p("/d/e"), p("/d/f/x")), lambda p: os.rename(p("/d/e"), p("/d/f/x"))),
    "move from below a file": (lambda fs, p: fs.move(p("/d/f/x"), p("/d/m")),
                               lambda p: os.rename(p("/d/f/x"), p("/d/m"))),
    "file test below a file": (lambda fs, p: fs.file_exists(p("/d/f/x")), lambda p: os.path.isfile(p("/d/f/x"))),
    "tree delete of a file": (lambda fs, p: fs.delete_dir(p("/d/f"), True), lambda p: shutil.rmtree(p("/d/f"))),
    "tree delete below a file": (lambda fs, p: fs.delete_dir(p("/d/f/x"), True),
                                 lambda p: shutil.rmtree(p("/d/f/x"))),
    # Names that exist.
    "file made over a directory": (lambda fs, p: fs.create(p("/d/e")) and None, lambda p: local_file(p("/d/e"))),
    "file made over a link that leads nowhere": (lambda fs, p: fs.create(p("/d/dangling")) and None,
                                                 lambda p: local_file(p("/d/dangling"))),
    "directory made over a link to a directory": (lambda fs, p: fs.create_dir(p("/d/ld")),
                                                  lambda p: os.mkdir(p("/d/ld"))),
    "directory moved onto a file": (lambda fs, p: fs.move(p("/d/e"), p("/d/f")),
                                    lambda p: os.rename(p("/d/e"), p("/d/f"))),
    "file moved onto a file": (lambda fs, p: fs.move(p("/d/f"), p("/d/x/y")),
                               lambda p: os.rename(p("/d/f"), p("/d/x/y"))),
    "directory moved onto an empty directory": (lambda fs, p: fs.move(p("/d/x"), p("/d/e")),
                                                lambda p: os.rename(p("/d/x"), p("/d/e"))),
    "directory moved onto itself": (lambda fs, p: fs.move(p("/d/e"), p("/d/e")),
                                    lambda p: os.rename(p("/d/e"), p("/d/e"))),
    "file moved onto itself": (lambda fs, p: fs.move(p("/d/f"), p("/d/f")), lambda p: os.rename(p("/d/f"), p("/d/f"))),
    # Links.
    "delete of a link to a directory": (lambda fs, p: fs.delete(p("/d/ld")), lambda p: os.unlink(p("/d/ld"))),
    "directory delete of a link to a directory": (lambda fs, p: fs.delete_dir(p("/d/ld")),
                                                  lambda p: os.rmdir(p("/d/ld"))),
    "tree delete of a link to a directory": (lambda fs, p: fs.delete_dir(p("/d/lx"), True),
                                             lambda p: shutil.rmtree(p("/d/lx"))),
    "listing through a link to a directory": (lambda fs, p: names(fs.read_dir(p("/d/lx"))),
                                              lambda p: sorted(os.listdir(p("/d/lx")))),
    "file test of a link to a file": (lambda fs, p: fs.file_exists(p("/d/l")), lambda p: os.path.isfile(p("/d/l"))),
    "directory test of a link to a directory": (lambda fs, p: fs.dir_exists(p("/d/ld")),
                                                lambda p: os.path.isdir(p("/d/ld"))),
    "open to write through a link that leads nowhere": (lambda fs, p: fs.close(fs.open(p("/d/dangling"), "w")),
                                                        lambda p: open(p("/d/dangling"), "w").close()),
    "directory moved into itself through a link": (lambda fs, p: fs.move(p("/d/x"), p("/d/lx/z")),
                                                   lambda p: os.rename(p("/d/x"), p("/d/lx/z"))),
}

# The calls that end otherwise than `os` has them, by design, with the
# kelsum's answer; the README's "What a program must know" says each.
DOCUMENTED = {
    # A move never replaces what it finds at the destination.
    "directory moved onto a file": ("FileExistsError", "EEXIST"),
    "file moved onto a file": ("FileExistsError", "EEXIST"),
    "directory moved onto an empty directory": ("FileExistsError", "EEXIST"),
    # A tree's delete refuses a link as os.rmdir does (shutil.rmtree raises
    # an OSError of no errno), and deletes nothing through it.
    "tree delete of a link to a directory": ("NotADirectoryError", "ENOTDIR"),
    # An open never makes a file at the end of a link.
    "open to write through a link that leads nowhere": ("FileNotFoundError", "ENOENT"),
}


def build_kelsum_tree(fs, top):
    fs.create_dir(top)
    fs.create_dir(top + "/d")
    write_file(fs, top + "/d/f", b"hello")
    fs.create_dir(top + "/d/e")
    fs.create_dir(top + "/d/x")
    write_file(fs, top + "/d/x/y", b"y")
    for target, link in [("/d/f", "/d/l"), ("/d/e", "/d/ld"), ("/d/x", "/d/lx"), ("/d/none", "/d/dangling")]:
        fs.create_symlink(top + target, top + link)


def build_local_tree(top):
    os.makedirs(os.path.join(top, "d", "e"))
    os.makedirs(os.path.join(top, "d", "x"))
    with open(os.path.join(top, "d", "f"), "wb") as made:
        made.write(b"hello")
    with open(os.path.join(top, "d", "x", "y"), "wb") as made:
        made.write(b"y")
    for target, link in [("d/f", "d/l"), ("d/e", "d/ld"), ("d/x", "d/lx"), ("d/none", "d/dangling")]:
        os.symlink(os.path.join(top, target), os.path.join(top, link))


@pytest.fixture(scope="module")
def fs(tmp_path_factory, webservice):
    """One linked in-memory kelsum for every case: each works in a
    directory of its own."""
    folder = tmp_path_factory.mktemp("os-answers")
    daemon = orvik_native.Daemon({
        "memfs": "true", "webservice.url": webservice.url, "configPath": str(folder / "config"),
        "rootPath": str(folder / "root"), "portFinderEndpoint": "127.0.0.1:0", "restEndpoint": "127.0.0.1",
    })
    daemon.start()
    daemon.authenticate(webservice.token)
    yield daemon.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, "")
    daemon.stop()


def both_answers(fs, local, number, case):
    kelsum_call, local_call = CASES[case]
    top = f"/case-{number}"
    build_kelsum_tree(fs, top)
    here = os.path.join(local, f"case-{number}")
    build_local_tree(here)
    mine = answer(lambda: kelsum_call(fs, lambda path: top + path))
    theirs = answer(lambda: local_call(lambda path: here + path))
    return mine, theirs


@pytest.mark.parametrize("number,case", list(enumerate(CASES)), ids=list(CASES))
def test_a_call_ends_as_os_ends_it_or_as_the_readme_says(fs, tmp_path, number, case):
    mine, theirs = both_answers(fs, str(tmp_path), number, case)
    if case in DOCUMENTED:
        assert theirs != DOCUMENTED[case], "documented, yet os answers so too"
        assert mine == DOCUMENTED[case]
    else:
        assert mine == theirs
