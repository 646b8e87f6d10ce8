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
