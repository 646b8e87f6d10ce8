"""The refusals of tests/python/file_refusals.py on the hub-backed kelsum,
through a daemon in the test's process linked to the session's kelsum (the
checks use names of their own, so they share it)."""

import errno

import pytest

import file_refusals
import orvik_native
from daemons import RemoteError, wait_until


@pytest.fixture
def fs(hub_settings, peers):
    daemon = orvik_native.Daemon(hub_settings)
    daemon.start()
    daemon.authenticate(peers.token)
    linked = daemon.link_kelsum(peers.workspace_id, "hub", "", "")
    yield linked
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


# Names no system of the kelsum's users can hold: the kelsum refuses them as
# every kelsum its first client initialised does.
REFUSED_NAMES = {"colon": "a:b", "backslash": "back\\slash", "nul": "nul\x00byte", "question": "what?",
                 "star": "star*", "device": "con", "trailing dot": "name."}


@pytest.mark.parametrize("name", REFUSED_NAMES.values(), ids=REFUSED_NAMES.keys())
def test_names_a_users_system_cannot_hold_are_refused_and_nothing_is_made(fs, name):
    fs.create_dir("/names")
    def refused(make):
        with pytest.raises((OSError, ValueError)) as raised:
            make("/names/" + name)
        # Refused as the systems that cannot hold such a name refuse it,
        # never as a path that leads nowhere.
        if isinstance(raised.value, OSError):
            assert raised.value.errno == errno.EINVAL, raised.value

    for make in [lambda path: fs.create_dir(path), lambda path: fs.close(fs.open(path, "w")),
                 lambda path: fs.close(fs.create(path)), lambda path: fs.create_symlink("/names", path)]:
        refused(make)
    fs.close(fs.open("/names/plain.txt", "w"))
    refused(lambda path: fs.move("/names/plain.txt", path))
    assert [entry["name"] for entry in fs.read_dir("/names")] == ["plain.txt"]
    fs.delete_dir("/names", True)


def test_a_name_or_target_that_is_not_utf8_is_refused(fs):
    file_refusals.check_names_that_are_not_utf8_are_refused(fs)


def test_a_move_spelled_with_separators_keeps_the_name_rules(fs):
    file_refusals.check_moves_keep_the_name_rules_however_spelled(fs, REFUSED_NAMES.values())


def test_a_link_target_the_stores_cannot_hold_is_refused_and_one_that_fits_serves_another_daemon(daemon_processes):
    maker = daemon_processes("maker").start_linked()
    reader = daemon_processes("reader").start_linked()

    class Calls:
        """The calls of the shared check, run in the maker's process."""

        def __getattr__(self, method):
            def call(*args):
                try:
                    return maker.fs(method, *args)
                except RemoteError as error:
                    if error.errno is None:
                        raise
                    raise OSError(error.errno, error.message) from None
            return call

    top = "/long-targets-" + maker.name
    file_refusals.check_link_targets_the_stores_cannot_hold_are_refused(Calls(), top)
    maker.fs("sync_all")
    # The links that fit reach the other daemon whole, which lists, reads
    # and deletes them.
    wait_until(lambda: reader.fs("dir_exists", top) and len(reader.names(top)) == 2, "the links reach the reader")
    assert reader.fs("read_symlink", top + "/fits") == file_refusals.FITTING_TARGET
    assert reader.fs("get_entry", top + "/fits")["type"] == "link"
    reader.fs("delete", top + "/fits")
    reader.fs("delete_dir", top, True)
    reader.fs("sync_all")
    wait_until(lambda: not maker.fs("dir_exists", top), "the deletions reach the maker")


def test_a_file_another_daemon_deleted_is_stale_through_the_handle_that_holds_it(fs, daemon_processes):
    """Reads, writes and the close of a handle that wrote, whose file another
    daemon deleted meanwhile, are refused as the system refuses a stale
    handle, naming the path the handle was opened with; the close still ends
    the handle."""
    path = "/deleted-while-open.bin"
    handle = fs.create(path)
    fs.write(handle, b"first bytes", 0)
    fs.sync_all()
    other = daemon_processes("deleter").start_linked()
    other.fs("sync_all")
    other.fs("delete", path)
    other.fs("sync_all")
    wait_until(lambda: (fs.sync_all(), not fs.file_exists(path))[1], f"the deletion of {path} reaches the holder")
    for what, call in [("write", lambda: fs.write(handle, b"later", 0)), ("read", lambda: fs.read(handle, 5, 0)),
                       ("close", lambda: fs.close(handle))]:
        with pytest.raises(OSError) as raised:
            call()
        assert (raised.value.errno, raised.value.filename) == (errno.ESTALE, path), (what, raised.value)
    with pytest.raises(OSError) as raised:
        fs.close(handle)
    assert raised.value.errno == errno.EBADF, raised.value




def test_the_close_of_a_handle_that_wrote_before_another_daemon_deleted_its_file_is_stale(daemon_processes):
    """A handle opened without a lock writes, another daemon deletes the file
    while the write's upload is on its way, and the close, whose flush finds
    the file gone, is refused as the system refuses a stale handle, naming
    the path the handle was opened with; the close still ends the handle."""
    holder = daemon_processes("holder", debug=True).start_linked()
    path = "/deleted-under-an-unsent-write.bin"
    holder.fs("close", holder.fs("create", path))
    holder.fs("sync_all")
    deleter = daemon_processes("deleter").start_linked()
    deleter.fs("sync_all")
    handle = holder.fs("open", path, "r+")
    point, condition = "LogStore.DataPut.Upload", "DebugPoint.Hold"
    fired = holder.times_fired(point)
    holder.set_condition(condition)
    holder.arm(point, "Hold")
    try:
        holder.fs("write", handle, b"unsent bytes", 0)
        wait_until(lambda: holder.times_fired(point) > fired, "the write's upload reaches the object store")
        deleter.fs("delete", path)
        deleter.fs("sync_all")
        wait_until(lambda: not holder.fs("file_exists", path), f"the deletion of {path} reaches the holder")
    finally:
        holder.reset_condition(condition)
    with pytest.raises(RemoteError) as raised:
        holder.fs("close", handle)
    assert (raised.value.kind, raised.value.errno, raised.value.filename) == ("OSError", errno.ESTALE, path), \
        raised.value
    with pytest.raises(RemoteError) as raised:
        holder.fs("close", handle)
    assert raised.value.errno == errno.EBADF, raised.value


def test_the_lock_calls_and_close_of_a_handle_whose_file_another_daemon_deleted_are_stale(daemon_processes):
    """Every call through a handle whose file another daemon deleted meanwhile
    is refused as the system refuses a stale handle, naming the path the
    handle was opened with: the byte-range locks, and the close of a handle
    under a lock (a byte-range lock, an "exclusive" open), whose change the
    deletion took with the file; the close still ends the handle."""
    holder = daemon_processes("holder").start_linked()
    ranged, whole = "/deleted-under-a-range-lock.bin", "/deleted-under-an-open-lock.bin"
    for path in (ranged, whole):
        holder.fs("close", holder.fs("create", path))
    holder.fs("sync_all")
    handles = {ranged: holder.fs("open", ranged, "r+"), whole: holder.fs("open", whole, "r+", "exclusive")}
    assert holder.fs("lock_byte_range", handles[ranged], 0, 4, "exclusive", False) is True
    for path, handle in handles.items():
        holder.fs("write", handle, b"first bytes", 0)
    holder.fs("sync_all")
    deleter = daemon_processes("deleter").start_linked()
    deleter.fs("sync_all")
    for path, handle in handles.items():
        holder.fs("write", handle, b"later", 0)
        deleter.fs("delete", path)
    deleter.fs("sync_all")
    for path in handles:
        wait_until(lambda path=path: not holder.fs("file_exists", path), f"the deletion of {path} reaches the holder")
    calls = [(ranged, "lock_byte_range", 8, 2, "shared", False), (ranged, "unlock_byte_range", 0, 4),
             (ranged, "unlock_all_byte_ranges"), (ranged, "close"), (whole, "close")]
    for path, what, *args in calls:
        with pytest.raises(RemoteError) as raised:
            holder.fs(what, handles[path], *args)
        assert (raised.value.kind, raised.value.errno, raised.value.filename) == ("OSError", errno.ESTALE, path), \
            (what, raised.value)
    for handle in handles.values():
        with pytest.raises(RemoteError) as raised:
            holder.fs("close", handle)
        assert raised.value.errno == errno.EBADF, raised.value
