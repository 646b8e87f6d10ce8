"""The FileSystem object of a linked in-memory kelsum as a Python program
meets it through the built module and a running daemon: what each method
returns (the entry, listing, size and statistics dictionaries with their
keys, order and types), handles and open modes, reads clipped to the file,
byte-range locks between handles and threads, and the path methods."""

import errno
import os
import re
import threading
import unicodedata

import pytest

import file_refusals
import orvik_native
from kelsum_files import read_all, write_file

ENTRY_KEYS = ["name", "size", "creation_time", "update_time", "snapshot_id", "is_file", "is_dir", "is_link",
              "is_root", "is_share", "type", "file_id", "file_id_external", "unix_uid", "unix_gid", "unix_mode",
              "windows_attributes"]
ENTRY_TYPES = [str, int, int, int, int, bool, bool, bool, bool, bool, str, str, int, int, int, int, int]
SIZE_KEYS = ["entries", "data", "storage", "external_files_size", "external_files_count"]
MODE_TEXT = "Unsupported file mode: {}. Use 'r', 'rb', 'r+', 'r+b', 'w', 'wb', 'a', or 'ab'."
OPEN_LOCK_TEXT = "Unsupported lock type: {}. Use '' (no lock), 'shared', or 'exclusive'."
RANGE_LOCK_TEXT = "Invalid lock type: {}. Use 'exclusive', 'shared', 'read', or 'write'."


@pytest.fixture
def fs(settings, webservice):
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    daemon.authenticate(webservice.token)
    linked = daemon.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, "")
    yield linked
    daemon.stop()


def test_entries_listings_sizes_and_statistics_keep_their_keys_and_types(fs, webservice):
    before = fs.get_statistics()
    assert list(before) == ["entries", "size"]
    assert list(before["entries"]) == ["files", "dirs", "symlinks"]
    assert list(before["size"]) == SIZE_KEYS
    assert list(fs.get_size()) == SIZE_KEYS
    for value in list(before["entries"].values()) + list(before["size"].values()) + list(fs.get_size().values()):
        assert type(value) is int

    fs.create_dir("/docs")
    fs.create_dir("/docs/empty")
    write_file(fs, "/docs/a.txt", b"0123456789")
    write_file(fs, "/docs/ünïcode.bin", b"xyz")
    fs.create_symlink("/docs/a.txt", "/docs/latest")

    file_entry = fs.get_entry("/docs/a.txt")
    assert list(file_entry) == ENTRY_KEYS
    assert [type(file_entry[key]) for key in ENTRY_KEYS] == ENTRY_TYPES
    assert (file_entry["name"], file_entry["size"], file_entry["type"]) == ("a.txt", 10, "file")
    assert re.fullmatch(r"\d+:\d+", file_entry["file_id"]) and file_entry["file_id"] != "0:0"
    assert file_entry["snapshot_id"] >= 0 and file_entry["file_id_external"] > 0
    flags = {path: [fs.get_entry(path)[key] for key in ("is_file", "is_dir", "is_link")]
             for path in ("/docs/a.txt", "/docs", "/docs/latest")}
    assert flags == {"/docs/a.txt": [True, False, False], "/docs": [False, True, False],
                     "/docs/latest": [False, False, True]}
    assert fs.get_entry("/docs/latest")["type"] == "link"
    assert fs.get_entry("/docs")["type"] == "dir"
    assert fs.get_entry("/")["is_root"] is True and fs.get_entry("/docs")["is_root"] is False

    listing = fs.read_dir("/docs")
    assert type(listing) is list
    # Names come back in NFD, whatever form they were made in.
    assert sorted(entry["name"] for entry in listing) == sorted(
        unicodedata.normalize("NFD", name) for name in ["empty", "a.txt", "ünïcode.bin", "latest"])
    for entry in listing:
        assert list(entry) == ENTRY_KEYS
        # A listing shows what get_entry shows of the same entry, its times
        # to the nanosecond included.
        assert entry == fs.get_entry("/docs/" + entry["name"])
    assert fs.read_dir("/docs/empty") == []
    with pytest.raises(FileNotFoundError):
        fs.get_entry("/docs/missing")
    with pytest.raises(FileNotFoundError):
        fs.read_dir("/missing")

    # The in-memory kelsum has an id and a name of its own; the hub-backed
    # tests compare them with the linked kelsum's.
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", fs.get_id())
    assert fs.get_id() != "00000000-0000-0000-0000-000000000000"
    assert type(fs.get_name()) is str and fs.get_name()


def test_statistics_of_the_in_memory_kelsum_count_its_entries_and_copy_its_sizes(fs):
    # The in-memory kelsum is of format 10, whose statistics count each kind
    # of entry over the whole tree, as those of every format do; their sizes
    # are those get_size tells, which nothing keeps here without a hub.
    fs.create_dir("/docs")
    write_file(fs, "/docs/a.txt", b"0123456789")
    write_file(fs, "/docs/b.txt", b"xyz")
    fs.create_symlink("/docs/a.txt", "/latest")
    statistics = fs.get_statistics()
    assert statistics["entries"] == {"files": 2, "dirs": 1, "symlinks": 1}
    assert statistics["size"] == fs.get_size()
    assert set(statistics["size"].values()) == {0}


def test_statistics_count_every_entry_of_a_wide_and_deep_tree(fs):
    # 2,021 files, in the root, in a directory of a thousand and down a
    # chain of twenty directories; links beside them.
    fs.create_dir("/wide")
    for index in range(1000):
        fs.close(fs.create(f"/wide/{index}.txt"))
    path = ""
    for depth in range(20):
        path += f"/deep{depth}"
        fs.create_dir(path)
        fs.close(fs.create(path + "/leaf.txt"))
        fs.create_symlink(path + "/leaf.txt", path + "/leaf-link")
    for index in range(1001):
        fs.close(fs.create(f"/top-{index}.txt"))
    expected = {"files": 1000 + 20 + 1001, "dirs": 1 + 20, "symlinks": 20}
    assert fs.get_statistics()["entries"] == expected
    fs.delete_dir("/wide", True)
    assert fs.get_statistics()["entries"] == dict(expected, files=expected["files"] - 1000, dirs=expected["dirs"] - 1)


def test_handles_open_modes_and_reads_at_offsets(fs):
    # Ids count from 1 on a new link; a failed open takes none.
    with pytest.raises(FileNotFoundError):
        fs.open("/ten", "r")
    first = fs.create("/ten")
    assert first == 1
    assert fs.write(first, b"0123456789") == 10
    # size, offset and the bytes a read returns: clipped to the file.
    for size, offset, expected in [(-1, 0, b"0123456789"), (-1, 4, b"456789"), (100, 4, b"456789"), (3, 2, b"234"),
                                   (0, 0, b""), (5, 10, b""), (-1, 20, b"")]:
        got = fs.read(first, size, offset)
        assert type(got) is bytes and got == expected, (size, offset)
    assert fs.read(handle_id=first, offset=8) == b"89"
    fs.close(first)
    with pytest.raises(OSError) as refused:
        fs.close(first)
    assert str(refused.value) == "Invalid file handle ID: 1"
    assert refused.value.errno == errno.EBADF

    # "r+" keeps the file and writes where it is told, "w" empties it, "a"
    # puts every write at the end.
    handle = fs.open("/ten", "r+b")
    assert handle == 2
    fs.write(handle, b"AB", offset=1)
    fs.close(handle)
    assert read_all(fs, "/ten") == b"0AB3456789"
    handle = fs.open("/ten", "a")
    fs.write(handle, b"xy", offset=0)
    fs.close(handle)
    assert read_all(fs, "/ten") == b"0AB3456789xy"
    handle = fs.open("/ten", "w")
    assert fs.get_entry("/ten")["size"] == 0
    fs.write(handle, b"new")
    fs.close(handle)
    assert read_all(fs, "/ten") == b"new"
    fs.close(fs.open("/made-by-w", "wb"))
    assert fs.file_exists("/made-by-w") is True

    fs.set_end_of_file("/ten", 6)
    assert read_all(fs, "/ten") == b"new\0\0\0"
    last = fs.open("/ten", "r+")
    fs.set_end_of_file_by_handle(last, 2)
    assert fs.read(last) == b"ne"
    fs.close(last)

    for mode in ["rw", "R", "x", "w+"]:
        with pytest.raises(ValueError) as refused:
            fs.open("/ten", mode)
        assert str(refused.value) == MODE_TEXT.format(mode)
    for lock in ["read", "write", "Exclusive"]:
        with pytest.raises(ValueError) as refused:
            fs.open("/ten", "r", lock)
        assert str(refused.value) == OPEN_LOCK_TEXT.format(lock)
    # None of the refused opens took an id.
    handle = fs.open("/ten", "r", "shared")
    assert handle == last + 1
    fs.close(handle)


def test_a_handle_opened_to_read_refuses_every_change_as_a_read_only_descriptor_does(fs):
    write_file(fs, "/kept", b"0123456789")
    for mode in ["r", "rb"]:
        handle = fs.open("/kept", mode)
        for change in [lambda: fs.write(handle, b"XY", offset=2), lambda: fs.write(handle, b""),
                       lambda: fs.set_end_of_file_by_handle(handle, 3),
                       lambda: fs.set_end_of_file_by_handle(handle, 30)]:
            with pytest.raises(OSError) as refused:
                change()
            assert refused.value.errno == errno.EBADF, (mode, refused.value)
        # Reading goes on, and the close that follows has nothing to flush.
        assert fs.read(handle) == b"0123456789"
        fs.close(handle)
    assert read_all(fs, "/kept") == b"0123456789"
    assert fs.get_entry("/kept")["size"] == 10


def test_appends_at_once_through_threads_and_handles_each_land_once(fs):
    # Each thread appends its own numbered records, some through a handle of
    # its own and some through one handle they share: an append that took
    # the size and wrote in two steps would let two records share bytes.
    threads, records, width = 8, 100, 16
    fs.close(fs.create("/log"))
    shared = fs.open("/log", "ab")
    failures = []

    def append(number):
        try:
            own = fs.open("/log", "a")
            for index in range(records):
                record = "t{:02d} r{:04d}".format(number, index).ljust(width - 1, ".").encode() + b"\n"
                fs.write(shared if index % 2 else own, record, offset=0)
            fs.close(own)
        except Exception as error:  # reported below, with the thread's number
            failures.append((number, error))

    workers = [threading.Thread(target=append, args=(number,)) for number in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    fs.close(shared)
    assert failures == []
    data = read_all(fs, "/log")
    assert len(data) == threads * records * width
    lines = [data[at:at + width] for at in range(0, len(data), width)]
    expected = sorted("t{:02d} r{:04d}".format(number, index).ljust(width - 1, ".").encode() + b"\n"
                      for number in range(threads) for index in range(records))
    assert sorted(lines) == expected
    # Each thread's records keep their order.
    for number in range(threads):
        mine = [line for line in lines if line.startswith("t{:02d} ".format(number).encode())]
        assert mine == sorted(mine)


def test_byte_range_locks_answer_with_booleans_and_refuse_unknown_types(fs):
    # The in-memory kelsum shares its files with no other node and grants
    # every lock; the hub-backed tests show locks keeping others out.
    write_file(fs, "/db", b"x" * 4096)
    handle = fs.open("/db", "r+")
    for lock in ["exclusive", "shared", "read", "write"]:
        assert fs.lock_byte_range(handle, 0, 100, lock) is True
        assert fs.lock_byte_range(handle, 200, 10, lock, blocking=False) is True
        assert fs.unlock_byte_range(handle, 0, 100) is None
    for lock in ["READ", "", "none"]:
        with pytest.raises(ValueError) as refused:
            fs.lock_byte_range(handle, 0, 1, lock)
        assert str(refused.value) == RANGE_LOCK_TEXT.format(lock)
    assert fs.unlock_all_byte_ranges(handle) is None
    fs.close(handle)
    with pytest.raises(OSError) as refused:
        fs.lock_byte_range(handle, 0, 1, "read")
    assert str(refused.value) == "Invalid file handle ID: %d" % handle
    assert refused.value.errno == errno.EBADF


def test_path_methods_move_delete_and_follow_no_links(fs):
    fs.create_dir("/tree")
    fs.create_dir("/tree/sub")
    write_file(fs, "/tree/sub/deep.txt", b"deep")
    write_file(fs, "/kept.txt", b"kept")
    fs.create_symlink("/kept.txt", "/tree/to-kept")
    assert fs.read_symlink("/tree/to-kept") == "/kept.txt"
    assert fs.dir_exists("/tree/sub") is True and fs.dir_exists("/kept.txt") is False
    assert fs.file_exists("/kept.txt") is True and fs.file_exists("/tree") is False

    fs.move("/tree/sub/deep.txt", "/tree/moved.txt")
    assert fs.file_exists("/tree/sub/deep.txt") is False
    assert read_all(fs, "/tree/moved.txt") == b"deep"
    with pytest.raises(FileExistsError):
        fs.create_dir("/tree")
    with pytest.raises(OSError):
        fs.delete_dir("/tree")
    assert fs.dir_exists("/tree") is True
    fs.delete_dir("/tree", recursive=True)
    assert fs.dir_exists("/tree") is False
    # The link went with the tree, its target stays.
    assert read_all(fs, "/kept.txt") == b"kept"
    fs.delete("/kept.txt")
    with pytest.raises(FileNotFoundError):
        fs.delete("/kept.txt")
    assert fs.sync_all() is None


# Each refusal of a path method: the Python type, its errno, the path(s) it
# names as filename and filename2 (a move names both, the destination second,
# as os.rename does), and the module's text, which stays args[0]; str() is
# the interpreter's own form for an error that names a file, with the
# system's own words for a path that leads nowhere.
ERRORS = [
    ("entry of a missing path", lambda fs: fs.get_entry("/nope"), FileNotFoundError, errno.ENOENT, "/nope", None,
     'The path is invalid.: "/nope"'),
    ("open below a missing directory", lambda fs: fs.open("/nope/x", "r"), FileNotFoundError, errno.ENOENT,
     "/nope/x", None, 'The path is invalid.: "/nope/x"'),
    ("size of a missing file", lambda fs: fs.set_end_of_file("/nope", 1), FileNotFoundError, errno.ENOENT, "/nope",
     None, 'The path is invalid.: "/nope"'),
    ("create over a file", lambda fs: fs.create("/f"), FileExistsError, errno.EEXIST, "/f", None,
     "There is a file already present.: f"),
    ("directory over a directory", lambda fs: fs.create_dir("/d"), FileExistsError, errno.EEXIST, "/d", None,
     "There is a directory already present.: d"),
    ("the root as a new directory", lambda fs: fs.create_dir("/"), FileExistsError, errno.EEXIST, "/", None,
     'There is a directory already present.: "/"'),
    ("link over a file", lambda fs: fs.create_symlink("/f", "/g"), FileExistsError, errno.EEXIST, "/f", "/g",
     "There is a file already present.: g"),
    ("move onto a file", lambda fs: fs.move("/f", "/g"), FileExistsError, errno.EEXIST, "/f", "/g",
     'There is a file already present.: "/g"'),
    ("move onto a directory", lambda fs: fs.move("/f", "/d"), FileExistsError, errno.EEXIST, "/f", "/d",
     'There is a directory already present.: "/d"'),
    ("move of a missing path", lambda fs: fs.move("/nope", "/z"), FileNotFoundError, errno.ENOENT, "/nope", "/z",
     'The path is invalid.: "/nope"'),
    ("listing of a file", lambda fs: fs.read_dir("/f"), NotADirectoryError, errno.ENOTDIR, "/f", None,
     'This is not a directory.: "/f"'),
    ("directory below a file", lambda fs: fs.create_dir("/f/x"), NotADirectoryError, errno.ENOTDIR, "/f/x", None,
     "This is not a directory.: f"),
    ("directory delete of a file", lambda fs: fs.delete_dir("/f"), NotADirectoryError, errno.ENOTDIR, "/f", None,
     'This is not a directory.: "/f"'),
    ("file delete of a directory", lambda fs: fs.delete("/d"), IsADirectoryError, errno.EISDIR, "/d", None,
     "This is a directory."),
    ("delete of a full directory", lambda fs: fs.delete_dir("/d"), OSError, errno.ENOTEMPTY, "/d", None,
     "The directory is not empty."),
    ("link read of a missing path", lambda fs: fs.read_symlink("/nope"), FileNotFoundError, errno.ENOENT, "/nope",
     None, 'The path is invalid.: "/nope"'),
]


@pytest.mark.parametrize("call,kind,number,filename,filename2,text", [case[1:] for case in ERRORS],
                         ids=[case[0] for case in ERRORS])
def test_a_refused_path_call_carries_its_errno_and_paths(fs, call, kind, number, filename, filename2, text):
    fs.create_dir("/d")
    fs.create_dir("/d/e")
    write_file(fs, "/f", b"f")
    write_file(fs, "/g", b"g")
    with pytest.raises(OSError) as raised:
        call(fs)
    error = raised.value
    assert type(error) is kind
    assert (error.errno, error.filename, error.filename2) == (number, filename, filename2)
    assert error.args == (text,)
    base = text.split(": ", 1)[0] if ": " in text else text
    if kind is FileNotFoundError:
        base = os.strerror(errno.ENOENT)
    assert error.strerror == base
    shown = "[Errno %d] %s: %r" % (number, base, filename)
    assert str(error) == (shown if filename2 is None else shown + " -> %r" % filename2)
    # The refusal changed nothing.
    assert fs.read_dir("/d") == [fs.get_entry("/d/e")] and read_all(fs, "/f") == b"f"
    assert read_all(fs, "/g") == b"g"


@pytest.mark.parametrize("call", [
    lambda fs, h: fs.write(h, b"x", 2**62), lambda fs, h: fs.write(h, b"x", 2**64 - 2),
    lambda fs, h: fs.set_end_of_file_by_handle(h, 2**62), lambda fs, h: fs.set_end_of_file("/f", 2**62),
], ids=["write at 2**62", "write at the last offset", "size by handle", "size by path"])
def test_a_size_past_what_a_file_holds_is_refused_as_too_large(fs, call):
    write_file(fs, "/f", b"f")
    handle = fs.open("/f", "r+")
    with pytest.raises(OSError) as raised:
        call(fs, handle)
    assert (raised.value.errno, raised.value.filename) == (errno.EFBIG, "/f")
    assert raised.value.strerror == "The file size limit of the kelsum is exceeded: " + os.strerror(errno.EFBIG)
    fs.close(handle)
    assert read_all(fs, "/f") == b"f"


# Past what 64 bits hold, an offset, a size or a length is refused before
# anything is done, as os refuses one past what its C type holds.
@pytest.mark.parametrize("call", [
    lambda fs, h: fs.write(h, b"x", 2**64), lambda fs, h: fs.read(h, 1, 2**64),
    lambda fs, h: fs.read(h, 2**64, 0), lambda fs, h: fs.set_end_of_file_by_handle(h, 2**64),
    lambda fs, h: fs.set_end_of_file("/f", 2**64), lambda fs, h: fs.lock_byte_range(h, 2**64, 1, "shared"),
    lambda fs, h: fs.lock_byte_range(h, 0, 2**64, "shared"), lambda fs, h: fs.unlock_byte_range(h, 2**64, 1),
], ids=["write offset", "read offset", "read size", "size by handle", "size by path", "lock offset",
        "lock length", "unlock offset"])
def test_a_number_past_64_bits_is_an_overflow_as_os_has_it(fs, call):
    write_file(fs, "/f", b"f")
    handle = fs.open("/f", "r+")
    with pytest.raises(OverflowError):
        call(fs, handle)
    for mine, theirs in [(lambda: os.pwrite(-1, b"x", 2**64), OverflowError), (lambda: os.truncate("/", 2**64),
                                                                               OverflowError)]:
        with pytest.raises(theirs):
            mine()
    fs.close(handle)
    assert read_all(fs, "/f") == b"f"


def test_the_help_of_read_symlink_names_what_each_refusal_raises(fs):
    doc = orvik_native.FileSystem.read_symlink.__doc__
    assert "FileNotFoundError: If link_path does not exist\n" in doc
    assert "OSError: errno EINVAL if link_path is a file or directory" in doc
    write_file(fs, "/f", b"f")
    with pytest.raises(OSError) as raised:
        fs.read_symlink("/f")
    assert type(raised.value) is OSError and raised.value.errno == errno.EINVAL


NFC_NAME = unicodedata.normalize("NFC", "r\u00e9sum\u00e9")
NFD_NAME = unicodedata.normalize("NFD", NFC_NAME)


# A directory moved into its own subtree, the destination spelled as it was
# made, in the other Unicode normal form, in other letter case, or through a
# link to the directory or to one inside it; the source too in the other
# form.
@pytest.mark.parametrize("source,destination", [
    ("/" + NFC_NAME, f"/{NFC_NAME}/inner/moved"),
    ("/" + NFC_NAME, f"/{NFD_NAME}/inner/moved"),
    ("/" + NFD_NAME, f"/{NFC_NAME}/inner/moved"),
    ("/" + NFC_NAME, f"/{NFC_NAME.upper()}/inner/moved"),
    ("/" + NFC_NAME, "/to-it/inner/moved"),
    ("/" + NFC_NAME, "/to-inner/moved"),
    ("/" + NFC_NAME, "/to-it/moved"),
], ids=["as made", "other form", "source in the other form", "other case", "link to it", "link inside it",
        "link to it, at its top"])
def test_a_directory_moved_into_its_own_subtree_is_invalid_however_it_is_spelled(fs, source, destination):
    fs.create_dir("/" + NFC_NAME)
    fs.create_dir(f"/{NFC_NAME}/inner")
    fs.create_symlink("/" + NFC_NAME, "/to-it")
    fs.create_symlink(f"/{NFC_NAME}/inner", "/to-inner")
    with pytest.raises(OSError) as raised:
        fs.move(source, destination)
    assert (type(raised.value), raised.value.errno) == (OSError, errno.EINVAL), raised.value
    assert (raised.value.filename, raised.value.filename2) == (source, destination)
    assert [entry["name"] for entry in fs.read_dir(f"/{NFC_NAME}/inner")] == []
    assert fs.dir_exists("/" + NFC_NAME)


@pytest.mark.parametrize("call", [lambda fs, h: fs.close(h), lambda fs, h: fs.read(h),
                                  lambda fs, h: fs.write(h, b"x"), lambda fs, h: fs.set_end_of_file_by_handle(h, 0),
                                  lambda fs, h: fs.lock_byte_range(h, 0, 1, "read"),
                                  lambda fs, h: fs.unlock_byte_range(h, 0, 1),
                                  lambda fs, h: fs.unlock_all_byte_ranges(h)],
                         ids=["close", "read", "write", "truncate", "lock", "unlock", "unlock_all"])
def test_a_closed_or_unknown_handle_is_a_bad_descriptor(fs, call):
    closed = fs.create("/h")
    fs.close(closed)
    for handle in [closed, 12345]:
        with pytest.raises(OSError) as raised:
            call(fs, handle)
        error = raised.value
        assert type(error) is OSError
        assert (error.errno, error.strerror, error.filename) == (errno.EBADF, None, None)
        assert str(error) == "Invalid file handle ID: %d" % handle


# Format 3 keeps its metadata in the versioned key store of its key stack,
# format 2 in the metadata store, as the newer formats do.
@pytest.mark.parametrize("version,text", [("2", b"format two"), ("3", b"format three")])
def test_an_in_memory_kelsum_of_formats_two_and_three_makes_writes_reads_lists_and_deletes(settings, webservice,
                                                                                         version, text):
    daemon = orvik_native.Daemon(dict(settings, version=version))
    daemon.start()
    try:
        daemon.authenticate(webservice.token)
        fs = daemon.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, "")
        fs.create_dir("/docs")
        fs.create_dir("/docs/old")
        write_file(fs, "/docs/a.txt", text)
        assert read_all(fs, "/docs/a.txt") == text
        listed = {entry["name"]: entry for entry in fs.read_dir("/docs")}
        assert sorted(listed) == ["a.txt", "old"]
        assert listed["a.txt"]["size"] == len(text) and listed["a.txt"]["is_file"] is True
        assert listed["old"]["is_dir"] is True
        fs.delete("/docs/a.txt")
        fs.delete_dir("/docs/old")
        assert fs.read_dir("/docs") == []
        assert fs.file_exists("/docs/a.txt") is False
    finally:
        daemon.stop()


def test_open_refuses_a_directory_and_opens_the_target_of_a_link(fs):
    file_refusals.check_open_refuses_directories_and_follows_links(fs)


def test_the_root_is_refused_before_anything_is_deleted(fs):
    file_refusals.check_the_root_is_never_deleted(fs)


def test_a_handle_opened_to_write_only_refuses_reads(fs):
    file_refusals.check_a_handle_opened_to_write_refuses_reads(fs)


def test_paths_ending_in_dots_make_no_dot_entries(fs, tmp_path):
    file_refusals.check_paths_ending_in_dots_make_no_dot_entries(fs, str(tmp_path))


def test_mistakes_end_with_the_errno_os_gives(fs, tmp_path):
    file_refusals.check_mistakes_end_as_os_ends_them(fs, str(tmp_path))


def test_a_move_spelled_with_separators_keeps_the_name_rules(fs):
    file_refusals.check_moves_keep_the_name_rules_however_spelled(fs)


def test_a_link_target_the_stores_cannot_hold_is_refused(fs):
    file_refusals.check_link_targets_the_stores_cannot_hold_are_refused(fs)


def test_a_name_or_target_that_is_not_utf8_is_refused(fs):
    file_refusals.check_names_that_are_not_utf8_are_refused(fs)


def test_a_name_of_the_longest_length_works_in_every_call_and_a_longer_one_is_made_nowhere(fs):
    # The longest name a new entry may have: every later call reaches it.
    longest = "n" * 4096
    fs.create_dir("/long")
    write_file(fs, "/long/" + longest, b"kept")
    assert fs.get_entry("/long/" + longest)["size"] == 4
    fs.move("/long/" + longest, "/long/" + "m" * 4096)
    assert read_all(fs, "/long/" + "m" * 4096) == b"kept"
    fs.create_dir("/long/" + "d" * 4096)
    write_file(fs, "/long/" + "d" * 4096 + "/" + longest, b"deep")
    fs.delete("/long/" + "m" * 4096)
    assert fs.read_dir("/long") == [fs.get_entry("/long/" + "d" * 4096)]

    # One byte more is refused where the entry would be made or named, as
    # the system refuses a name it cannot hold, and nothing is left.
    longer = "/long/" + "n" * 4097
    for make in (lambda: fs.open(longer, "w"), lambda: fs.open(longer, "a"), lambda: fs.create(longer),
                 lambda: fs.create_dir(longer), lambda: fs.create_symlink("/long", longer),
                 lambda: fs.move("/long/" + "d" * 4096, longer)):
        with pytest.raises(OSError) as raised:
            make()
        assert raised.value.errno == errno.ENAMETOOLONG
        # The path of the name refused is one the error names.
        assert longer in (raised.value.filename, raised.value.filename2)
    assert [entry["name"] for entry in fs.read_dir("/long")] == ["d" * 4096]
    # The length is that of the name as kept, in NFD: 2,000 times "é" is
    # 4,000 bytes as typed in NFC and 6,000 as kept.
    composed = "/long/" + "\u00e9" * 2000
    for make in (lambda: fs.create_dir(composed), lambda: fs.move("/long/" + "d" * 4096, composed)):
        with pytest.raises(OSError) as raised:
            make()
        assert raised.value.errno == errno.ENAMETOOLONG
    assert [entry["name"] for entry in fs.read_dir("/long")] == ["d" * 4096]
    fs.delete_dir("/long", True)
    assert not fs.dir_exists("/long")


# A program that deletes a chain of DEPTH directories, each in the one before,
# from a thread whose stack holds far fewer frames than the chain has levels
# (the module's calls run on the caller's thread), and prints what is left.
DEEP_DELETE = """
import json, sys, threading
import orvik_native

settings, token, workspace, kelsum, depth, stack = json.loads(sys.argv[1])
daemon = orvik_native.Daemon(settings)
daemon.start()
daemon.authenticate(token)
fs = daemon.link_kelsum(workspace, "", kelsum, "")
path = "/deep"
fs.create_dir(path)
for _ in range(depth - 1):
    path += "/d"
    fs.create_dir(path)
threading.stack_size(stack)
outcome = {}
def delete():
    try:
        fs.delete_dir("/deep", True)
        outcome["left"] = [entry["name"] for entry in fs.read_dir("/")]
    except BaseException as error:
        outcome["error"] = repr(error)
deleting = threading.Thread(target=delete)
deleting.start()
deleting.join()
print(json.dumps(outcome), flush=True)
daemon.stop()
"""


def test_a_tree_deeper_than_the_callers_stack_holds_frames_for_is_deleted(settings, webservice):
    import json
    import subprocess
    import sys

    # 3,000 levels from a thread of 256 KiB: a walk that took a frame of the
    # thread's stack for each level ran out of it near 1,400 (and near
    # 44,000 on a main thread's 8 MiB).
    arguments = [settings, webservice.token, webservice.workspace_id, webservice.kelsum_id, 3000, 256 << 10]
    run = subprocess.run([sys.executable, "-c", DEEP_DELETE, json.dumps(arguments)], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    assert json.loads(run.stdout.splitlines()[-1]) == {"left": []}
