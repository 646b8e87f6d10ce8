"""The class Daemon as a Python program meets it: its surface (methods,
argument names, docstrings), the settings it takes, its guards and their
texts, the login, listing, link and unlink against the web service for tests
on the in-memory kelsum, the FileSystem object it hands out once the kelsum
is gone, and the service-account token kept out of every text it shows."""

import errno
import glob
import os
import pathlib
import subprocess

import pytest

import orvik_native
from small_disk import mounted_tmpfs

DAEMON_METHODS = [
    "__init__", "start", "stop", "authenticate", "list_kelsums", "link_kelsum", "unlink_kelsum", "get_status",
    "is_running", "is_linked", "get_connect",
]

SELF = "self: orvik_native.Daemon"
# Each method's signature as Python shows it, its docstring's summary and
# the sections that follow it.
SIGNATURES = {
    "__init__": (f"({SELF}, config: Dict[str, str]) -> None",
                 "Create a new Daemon instance with the given configuration.", ["Args:"]),
    "start": (f"({SELF}) -> None", "Start the daemon.", ["Raises:"]),
    "stop": (f"({SELF}) -> None", "Stop the daemon.", ["Raises:"]),
    "authenticate": (f"({SELF}, token: str) -> dict", "Authenticate with service account token.",
                     ["Args:", "Returns:", "Raises:"]),
    "list_kelsums": (f"({SELF}, workspace_id: str) -> list", "List all kelsums in a workspace.",
                     ["Args:", "Returns:", "Raises:"]),
    "link_kelsum": (f"({SELF}, workspace_id: str, kelsum_name: str, kelsum_id: str, root_path: str) -> "
                    "orvik_native.FileSystem", "Link to a kelsum (by name or ID).",
                    ["Args:", "Returns:", "Raises:"]),
    "unlink_kelsum": (f"({SELF}) -> None", "Unlink from the current kelsum.", ["Raises:"]),
    "get_status": (f"({SELF}) -> Dict[str, str]", "Get daemon and kelsum status.", ["Returns:"]),
    "is_running": (f"({SELF}) -> bool", "Check if daemon is running.", ["Returns:"]),
    "is_linked": (f"({SELF}) -> bool", "Check if linked to a kelsum.", ["Returns:"]),
    "get_connect": (f"({SELF}) -> orvik_native.Connect",
                    "Get the Connect interface for external file operations.", ["Returns:", "Raises:"]),
}

NOT_RUNNING = "Daemon is not running. Call start() first."
NOT_AUTHENTICATED = "Not authenticated. Call authenticate() with a service account token first."
NOT_LINKED = "Not linked to kelsum. Call link_kelsum() first."
ALREADY_LINKED = "Already linked to kelsum. Call unlink_kelsum() first."


@pytest.fixture
def daemon(settings):
    created = orvik_native.Daemon(settings)
    yield created
    if created.is_running():
        created.stop()


@pytest.fixture
def daemon_factory():
    """Makes daemons of the settings given; each still running is stopped."""
    made = []

    def make(settings):
        made.append(orvik_native.Daemon(settings))
        return made[-1]

    yield make
    for created in made:
        if created.is_running():
            created.stop()


@pytest.fixture
def authenticated(daemon, webservice):
    daemon.start()
    daemon.authenticate(webservice.token)
    return daemon


def link(daemon, webservice):
    return daemon.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, "")


# -- surface ---------------------------------------------------------------------------------------


def test_daemon_methods_come_in_their_order():
    names = [name for name in vars(orvik_native.Daemon) if not name.startswith("_") or name == "__init__"]
    assert names == DAEMON_METHODS


@pytest.mark.parametrize("name", DAEMON_METHODS)
def test_daemon_method_signature_and_docstring(name):
    signature, summary, sections = SIGNATURES[name]
    doc = getattr(orvik_native.Daemon, name).__doc__
    first, rest = doc.split("\n", 1)
    assert first == name + signature
    # The docstring proper begins with a line break and its summary.
    assert rest.startswith("\n\n                " + summary + "\n")
    positions = [rest.index("\n                " + section + "\n") for section in sections]
    assert positions == sorted(positions)
    assert rest.endswith("\n             \n")


def test_docstrings_say_what_the_methods_need_and_raise():
    doc = orvik_native.Daemon
    assert "Provide either kelsum_name OR kelsum_id, but not both." in doc.link_kelsum.__doc__
    assert "ValueError" in doc.link_kelsum.__doc__
    assert "workspace_id, workspace_name, service_account_name" in doc.authenticate.__doc__
    assert "ValueError" in doc.authenticate.__doc__
    assert "id, name, created, size" in doc.list_kelsums.__doc__
    assert "Initializes platform services, REST API, logging, and actor system." in doc.start.__doc__
    assert "Unlinks any connected kelsums and shuts down all daemon services." in doc.stop.__doc__
    for key in ("configPath", "rootPath", "fs.cache.size", "webservice.url", "restSecret"):
        assert f'"{key}"' in doc.__init__.__doc__


# -- settings --------------------------------------------------------------------------------------


def test_an_empty_dictionary_makes_a_daemon_on_the_built_in_settings(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    daemon = orvik_native.Daemon({})
    assert not daemon.is_running()
    assert not daemon.is_linked()


@pytest.mark.parametrize("config", [
    {"fs.cache.size": 1024},
    {"fs.cache.size": None},
    {1: "x"},
    [("fs.cache.size", "1024")],
    "fs.cache.size=1024",
])
def test_settings_that_are_no_dictionary_of_texts_do_not_match(config):
    with pytest.raises(TypeError):
        orvik_native.Daemon(config)


def test_settings_may_be_bytes(settings):
    converted = {key.encode(): value.encode() for key, value in settings.items()}
    daemon = orvik_native.Daemon(converted)
    assert daemon.get_status()["running"] == "false"


def test_the_web_service_address_comes_from_the_environment_when_the_settings_have_none(
        settings, webservice, monkeypatch):
    monkeypatch.setenv("ORVIK_WEBSERVICE_URL", webservice.url)
    del settings["webservice.url"]
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    try:
        assert daemon.authenticate(webservice.token)["workspace_id"] == webservice.workspace_id
    finally:
        daemon.stop()


# -- guards ----------------------------------------------------------------------------------------


def test_status_before_start_has_three_flags_all_false(daemon):
    assert daemon.get_status() == {"authenticated": "false", "linked": "false", "running": "false"}
    assert list(daemon.get_status()) == ["authenticated", "linked", "running"]
    assert daemon.is_running() is False
    assert daemon.is_linked() is False


@pytest.mark.parametrize("call", [
    lambda d: d.stop(),
    lambda d: d.authenticate("a:b:c"),
    lambda d: d.authenticate(""),
    lambda d: d.list_kelsums("w"),
    lambda d: d.link_kelsum("w", "k", "", ""),
    lambda d: d.unlink_kelsum(),
])
def test_operations_before_start_say_the_daemon_is_not_running(daemon, call):
    with pytest.raises(RuntimeError) as raised:
        call(daemon)
    assert str(raised.value) == NOT_RUNNING


def test_link_kelsum_takes_all_four_arguments_also_by_keyword(daemon):
    with pytest.raises(TypeError):
        daemon.link_kelsum("w", "k", "")
    with pytest.raises(RuntimeError) as raised:
        daemon.link_kelsum(workspace_id="w", kelsum_name="k", kelsum_id="", root_path="")
    assert str(raised.value) == NOT_RUNNING


def test_a_second_start_is_refused(daemon):
    daemon.start()
    with pytest.raises(RuntimeError) as raised:
        daemon.start()
    assert str(raised.value) == "Daemon is already running. Call stop() first."
    assert daemon.is_running()


@pytest.mark.parametrize("call", [lambda d: d.list_kelsums("w"), lambda d: d.link_kelsum("w", "k", "", "")])
def test_operations_before_authenticate_say_so(daemon, call):
    daemon.start()
    with pytest.raises(RuntimeError) as raised:
        call(daemon)
    assert str(raised.value) == NOT_AUTHENTICATED


@pytest.mark.parametrize("token, error, text", [
    ("", ValueError, "Service account token cannot be empty"),
    ("no-colon-at-all", ValueError,
     "Authentication failed: Invalid service account token format (missing first colon)"),
    ("orvsa:one-colon", ValueError,
     "Authentication failed: Invalid service account token format (missing second colon)"),
])
def test_malformed_tokens_are_refused_before_any_request(daemon, token, error, text):
    daemon.start()
    with pytest.raises(error) as raised:
        daemon.authenticate(token)
    assert str(raised.value) == text
    assert daemon.get_status()["authenticated"] == "false"


def test_an_unknown_token_fails_authentication_and_keeps_the_earlier_login(authenticated, webservice):
    with pytest.raises(PermissionError) as raised:
        authenticated.authenticate("orvsa:00000000-0000-0000-0000-000000000000:c2VjcmV0")
    assert str(raised.value).startswith("Authentication failed: AuthenticationError: ")
    assert authenticated.get_status()["workspace_id"] == webservice.workspace_id


def test_a_refused_secret_is_a_permission_error(daemon, webservice):
    # The service knows the key; the secret, which unwraps the account's
    # key when the kelsum is linked, is another one.
    access_key, secret = webservice.token.rsplit(":", 1)
    daemon.start()
    daemon.authenticate(access_key + ":" + secret[:-4] + "AAA=")
    with pytest.raises(PermissionError) as raised:
        link(daemon, webservice)
    assert str(raised.value).startswith("Failed to link to kelsum: ")
    assert not daemon.is_linked()


def test_a_service_that_cannot_be_reached_is_a_connection_error(settings):
    # A port of this machine nobody listens on (the system never hands out 1).
    daemon = orvik_native.Daemon(dict(settings, **{"webservice.url": "http://127.0.0.1:1/api"}))
    daemon.start()
    try:
        with pytest.raises(ConnectionError) as raised:
            daemon.authenticate("orvsa:00000000-0000-0000-0000-000000000000:c2VjcmV0")
        assert str(raised.value).startswith("Authentication failed: HTTP request failed: ")
    finally:
        daemon.stop()


@pytest.mark.parametrize("name, kelsum_id, text", [
    ("", "", "Must provide either kelsumName or kelsumId"),
    ("memfs", "some-id", "Cannot provide both kelsumName and kelsumId"),
])
def test_link_needs_exactly_one_of_name_and_id(authenticated, webservice, name, kelsum_id, text):
    with pytest.raises(ValueError) as raised:
        authenticated.link_kelsum(webservice.workspace_id, name, kelsum_id, "")
    assert str(raised.value) == text
    assert not authenticated.is_linked()


def test_unlink_without_a_link_says_so(authenticated):
    with pytest.raises(RuntimeError) as raised:
        authenticated.unlink_kelsum()
    assert str(raised.value) == NOT_LINKED


def test_linking_an_unknown_kelsum_fails_and_leaves_the_daemon_unlinked(authenticated, webservice):
    with pytest.raises(RuntimeError) as raised:
        authenticated.link_kelsum(webservice.workspace_id, "no-such-kelsum", "", "")
    assert str(raised.value).startswith("Failed to link to kelsum: ")
    assert not authenticated.is_linked()
    assert authenticated.get_status()["linked"] == "false"


# -- login, listing, link --------------------------------------------------------------------------


def test_authenticate_returns_the_workspace_and_the_account(daemon, webservice):
    daemon.start()
    auth = daemon.authenticate(token=webservice.token)
    assert list(auth) == ["workspace_id", "workspace_name", "service_account_name"]
    assert auth == {"workspace_id": webservice.workspace_id, "workspace_name": webservice.workspace_name,
                    "service_account_name": webservice.account_name}
    assert all(type(value) is str for value in auth.values())
    status = daemon.get_status()
    assert status["authenticated"] == "true"
    assert status["service_account"] == webservice.account_name


def test_list_kelsums_gives_each_kelsum_as_a_dictionary(authenticated, webservice):
    kelsums = authenticated.list_kelsums(workspace_id=webservice.workspace_id)
    assert type(kelsums) is list
    assert len(kelsums) == 1
    entry = kelsums[0]
    assert list(entry) == ["id", "name", "created", "size"]
    assert entry["id"] == webservice.kelsum_id
    assert entry["name"] == webservice.kelsum_name
    assert type(entry["created"]) is str and entry["created"]
    assert type(entry["size"]) is int and entry["size"] == 0


def test_list_kelsums_of_an_unknown_workspace_fails_with_its_prefix(authenticated):
    # The service refuses the account's key for a workspace not its own.
    with pytest.raises(PermissionError) as raised:
        authenticated.list_kelsums("00000000-0000-0000-0000-000000000000")
    assert str(raised.value).startswith("Failed to list kelsums: ")


@pytest.mark.parametrize("by_name", [False, True])
def test_link_by_id_or_name_hands_out_the_kelsum_and_shows_it_in_the_status(authenticated, webservice, by_name):
    name, kelsum_id = (webservice.kelsum_name, "") if by_name else ("", webservice.kelsum_id)
    fs = authenticated.link_kelsum(webservice.workspace_id, name, kelsum_id, "/")
    assert isinstance(fs, orvik_native.FileSystem)
    assert authenticated.is_linked() is True
    identifier = webservice.kelsum_name if by_name else webservice.kelsum_id
    assert fs.get_name() == identifier + "." + webservice.workspace_name
    status = authenticated.get_status()
    assert list(status) == sorted(status)
    assert status["linked"] == "true"
    assert status["kelsum_id"] == webservice.kelsum_id
    assert status["kelsum_identifier"] == identifier
    assert {"user", "mount_point", "is_admin"} <= set(status)
    assert all(type(value) is str for value in status.values())

    with pytest.raises(RuntimeError) as raised:
        link(authenticated, webservice)
    assert str(raised.value) == ALREADY_LINKED
    assert authenticated.get_status() == status

    authenticated.unlink_kelsum()
    assert authenticated.is_linked() is False
    after = authenticated.get_status()
    assert "kelsum_id" not in after and "kelsum_identifier" not in after


def test_the_linked_file_system_works_and_a_new_link_gets_a_fresh_one(authenticated, webservice):
    fs = link(authenticated, webservice)
    fs.create_dir("/d")
    handle = fs.create("/d/f")
    assert fs.write(handle, b"0123456789", 0) == 10
    fs.close(handle)
    handle = fs.open("/d/f", "r")
    assert fs.read(handle, 4, 3) == b"3456"
    fs.close(handle)
    authenticated.unlink_kelsum()
    # The in-memory kelsum lives with its link.
    again = link(authenticated, webservice)
    assert again is not fs
    assert again.dir_exists("/") is True


def test_a_link_never_mounts_even_where_the_settings_name_a_mount_point(settings, webservice, tmp_path):
    # The module's host has no mount to offer: a link that tried would fail.
    daemon = orvik_native.Daemon(dict(settings, mountPoint=str(tmp_path / "mnt")))
    daemon.start()
    try:
        daemon.authenticate(webservice.token)
        fs = link(daemon, webservice)
        assert fs.dir_exists("/") is True
        assert daemon.get_status()["mount_point"] == ""
        assert not (tmp_path / "mnt").exists() or not os.listdir(tmp_path / "mnt")
    finally:
        daemon.stop()


def test_stop_while_linked_unlinks_first_and_a_new_start_keeps_the_login(authenticated, webservice):
    link(authenticated, webservice)
    authenticated.stop()
    assert authenticated.is_running() is False
    assert authenticated.is_linked() is False
    status = authenticated.get_status()
    assert status["running"] == "false" and status["authenticated"] == "true"
    with pytest.raises(RuntimeError) as raised:
        authenticated.stop()
    assert str(raised.value) == NOT_RUNNING
    authenticated.start()
    assert authenticated.get_status()["authenticated"] == "true"
    assert isinstance(link(authenticated, webservice), orvik_native.FileSystem)


# -- the FileSystem object once its kelsum is gone -------------------------------------------------

FILE_SYSTEM_CALLS = [
    lambda fs: fs.read_dir("/"),
    lambda fs: fs.create_dir("/late"),
    lambda fs: fs.create("/late-file"),
    lambda fs: fs.open("/kept", "r"),
    lambda fs: fs.read(1),
    lambda fs: fs.write(1, b"x"),
    lambda fs: fs.close(1),
    lambda fs: fs.get_statistics(),
    lambda fs: fs.sync_all(),
    lambda fs: fs.get_name(),
    lambda fs: fs.lock_byte_range(1, 0, 1, "exclusive"),
]


def kept_file_system(daemon, webservice):
    """A linked file system with an open handle, as a caller keeps it."""
    fs = link(daemon, webservice)
    handle = fs.create("/kept")
    fs.write(handle, b"kept", 0)
    return fs, handle


@pytest.mark.parametrize("end", ["unlink", "stop", "del"])
def test_a_kept_file_system_raises_runtime_error_once_its_kelsum_is_gone(authenticated, webservice, end):
    fs, handle = kept_file_system(authenticated, webservice)
    if end == "unlink":
        authenticated.unlink_kelsum()
    elif end == "stop":
        authenticated.stop()
    else:
        authenticated.stop()
        del authenticated
    for call in FILE_SYSTEM_CALLS + [lambda f: f.read(handle), lambda f: f.close(handle)]:
        with pytest.raises(RuntimeError) as raised:
            call(fs)
        assert "no longer usable" in str(raised.value)


def test_a_file_system_kept_after_its_daemon_is_dropped_while_linked_raises(settings, webservice):
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    daemon.authenticate(webservice.token)
    fs, handle = kept_file_system(daemon, webservice)
    # The last reference goes while linked: the destructor stops the daemon.
    del daemon
    with pytest.raises(RuntimeError):
        fs.read(handle)
    with pytest.raises(RuntimeError):
        fs.read_dir("/")


# -- the token ------------------------------------------------------------------------------------


def test_the_token_appears_in_no_exception_text_log_line_or_status(settings, webservice):
    token = webservice.token
    secret = token.rsplit(":", 1)[1]
    bearer = token.rsplit(":", 1)[0]
    daemon = orvik_native.Daemon(settings)
    texts = []
    daemon.start()
    auth = daemon.authenticate(token)
    texts.append(repr(auth))
    # Tokens that fail, each carrying parts of the real one. The secret part
    # is only checked when it unwraps the account key at link time.
    failures = 0
    for wrong in [bearer, bearer + ":" + secret[:-4] + "AAA=", "x" + token]:
        try:
            daemon.authenticate(wrong)
            link(daemon, webservice)
        except Exception as raised:
            failures += 1
            texts.append(str(raised))
    assert failures == 3
    daemon.authenticate(token)
    for call, kind in [(lambda: daemon.list_kelsums("00000000-0000-0000-0000-000000000000"), PermissionError),
                       (lambda: daemon.link_kelsum(webservice.workspace_id, "no-such-kelsum", "", ""),
                        RuntimeError)]:
        with pytest.raises(kind) as raised:
            call()
        texts.append(str(raised.value))
    link(daemon, webservice)
    texts.append(repr(daemon.get_status()))
    daemon.unlink_kelsum()
    texts.append(repr(daemon.get_status()))
    daemon.stop()
    texts.append(repr(daemon.get_status()))
    del daemon

    logs = glob.glob(os.path.join(settings["configPath"], "log", "*"))
    assert logs, "the daemon wrote no log"
    lines = []
    for path in logs:
        with open(path, errors="replace") as log:
            lines.extend(log.read().splitlines())
    assert any("Activated kelsum" in line for line in lines), "the log does not cover the link"
    for text in texts + lines:
        for part in (token, secret, bearer.split(":", 1)[1] + ":" + secret):
            assert part not in text, text
        assert bearer not in text, text


# -- settings checked ------------------------------------------------------------------------------


@pytest.mark.parametrize("key, value", [
    ("fs.cache.size", "lots"), ("fs.cache.size", "-5"), ("fs.cache.size", "0"), ("logLevel", "loud"),
    ("memfs", "maybe"), ("ephemeral", "2x"), ("instanceId", "70000"), ("DataCache.UploadDelay", "0"),
    ("restEndpoint", "192.0.2.1"), ("restEndpoint", "0.0.0.0:7000"), ("restEndpoint", "localhost"),
    ("restEndpoint", ""),
])
def test_a_refused_setting_fails_the_daemon_before_anything_starts(settings, key, value):
    with pytest.raises(ValueError) as raised:
        orvik_native.Daemon(dict(settings, **{key: value}))
    text = str(raised.value)
    assert text.startswith('Failed to initialize daemon: Invalid value for setting "%s": "%s" (' % (key, value))
    assert not os.path.exists(settings["configPath"])


@pytest.mark.parametrize("key, value", [
    ("fs.cache.size", "2048"), ("logLevel", "DEBUG"), ("memfs", "yes"), ("memfs", "1"), ("instanceId", "0"),
    ("restEndpoint", "127.0.0.2:0"), ("restEndpoint", "[::1]"),
])
def test_a_setting_its_reader_takes_is_accepted(settings, key, value):
    orvik_native.Daemon(dict(settings, **{key: value}))


def log_lines(settings):
    """The lines of every log file below the daemon's configuration folder."""
    lines = []
    for path in glob.glob(os.path.join(settings["configPath"], "log", "*")):
        with open(path, errors="replace") as log:
            lines.extend(log.read().splitlines())
    return lines


def test_an_unknown_setting_is_warned_of_and_logged_as_a_warning_naming_it(daemon_factory, settings):
    # Python's warning shows where the daemon is made, on stderr by default.
    with pytest.warns(UserWarning) as warned:
        daemon = daemon_factory(dict(settings, **{"fs.cahce.size": "2048"}))
    assert [str(warning.message) for warning in warned] == ['Unknown setting "fs.cahce.size": nothing reads it']
    daemon.start()
    # Stopped, so that the log is all written.
    daemon.stop()
    lines = log_lines(settings)
    assert [line for line in lines if 'Unknown setting "fs.cahce.size"' in line], lines[-20:]
    assert not [line for line in lines if 'Unknown setting "' in line and "cahce" not in line]


BOTH_SIZES = ('Both "fs.cache.size" (2048 MB) and "DataCache.Size" (100 MiB) are given: the data cache takes '
              '"DataCache.Size", the cache\'s own setting, which names its unit')


@pytest.mark.parametrize("sizes,warnings", [
    ({"fs.cache.size": "2048", "DataCache.Size": "100MiB"}, [BOTH_SIZES]),
    ({"fs.cache.size": "100", "DataCache.Size": "100MiB"}, []),
    ({"fs.cache.size": "2048", "DataCache.Size": "2GiB"}, []),
], ids=["differ", "same in MiB", "same in GiB"])
def test_two_sizes_of_the_data_cache_that_differ_are_warned_of_naming_the_one_it_takes(daemon_factory, settings,
                                                                                       recwarn, sizes, warnings):
    daemon = daemon_factory(dict(settings, **sizes))
    assert [str(warning.message) for warning in recwarn if warning.category is UserWarning] == warnings
    daemon.start()
    daemon.stop()
    told = [line for line in log_lines(settings) if "are given: the data cache takes" in line]
    assert len(told) == len(warnings), told


def test_a_daemon_started_again_in_its_process_writes_each_line_to_its_log_once(settings):
    for _ in range(3):
        daemon = orvik_native.Daemon(settings)
        daemon.start()
        # Stopped, so that the log is all written.
        daemon.stop()
    # The line each start writes once its log is set up, naming the folder.
    started = [line for line in log_lines(settings) if "Config directory: " + settings["configPath"] in line]
    assert len(started) == 3, started


def test_a_stopped_daemons_log_file_takes_no_line_of_a_later_daemon(settings, tmp_path):
    first = orvik_native.Daemon(settings)
    first.start()
    first.stop()
    written = {path: os.path.getsize(path) for path in glob.glob(os.path.join(settings["configPath"], "log", "*"))}
    assert written
    later = dict(settings, configPath=str(tmp_path / "later-config"))
    daemon = orvik_native.Daemon(later)
    daemon.start()
    daemon.stop()
    assert log_lines(later)
    assert {path: os.path.getsize(path) for path in written} == written


# -- unusable paths --------------------------------------------------------------------------------


def test_a_configuration_path_that_cannot_be_made_fails_the_start_clearly(settings, tmp_path):
    (tmp_path / "plain-file").write_text("not a directory")
    settings["configPath"] = str(tmp_path / "plain-file" / "config")
    daemon = orvik_native.Daemon(settings)
    with pytest.raises(NotADirectoryError) as raised:
        daemon.start()
    assert raised.value.errno == errno.ENOTDIR
    assert raised.value.filename.rstrip("/") == settings["configPath"]
    assert raised.value.strerror == "Failed to start daemon: The configuration directory cannot be made: " + \
        os.strerror(errno.ENOTDIR)
    assert daemon.get_status() == {"authenticated": "false", "linked": "false", "running": "false"}


def test_a_configuration_path_on_a_read_only_disk_fails_the_start_with_its_errno(settings, small_tmpfs):
    subprocess.run(["mount", "-o", "remount,ro", str(small_tmpfs.place)], check=True)
    settings["configPath"] = str(small_tmpfs.place)
    daemon = orvik_native.Daemon(settings)
    with pytest.raises(OSError) as raised:
        daemon.start()
    assert (raised.value.errno, raised.value.filename.rstrip("/")) == (errno.EROFS, str(small_tmpfs.place))
    assert raised.value.strerror == "Failed to start daemon: The configuration directory cannot be written: " + \
        os.strerror(errno.EROFS)
    assert daemon.is_running() is False


def test_the_configuration_file_that_keeps_the_rest_secret_is_its_owners_only(settings, tmp_path):
    """Under the usual umask the configuration file, which keeps the local
    REST secret, is readable by its owner only, and a start narrows it again
    after somebody made it wider."""
    previous = os.umask(0o022)
    try:
        for wider in (None, 0o644, 0o666):
            files = glob.glob(str(tmp_path / "config" / "**" / "PythonOrvik.json"), recursive=True)
            if wider is not None:
                assert len(files) == 1, files
                os.chmod(files[0], wider)
            daemon = orvik_native.Daemon(settings)
            daemon.start()
            daemon.stop()
            files = glob.glob(str(tmp_path / "config" / "**" / "PythonOrvik.json"), recursive=True)
            assert len(files) == 1, files
            assert "restSecret" in pathlib.Path(files[0]).read_text()
            assert os.stat(files[0]).st_mode & 0o777 == 0o600, (wider, oct(os.stat(files[0]).st_mode))
    finally:
        os.umask(previous)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 64 KiB tmpfs of its own, unmounted at the end; the test is skipped
    where this process may not mount one."""
    with mounted_tmpfs(tmp_path / "small", "64k") as disk:
        yield disk


def test_a_full_configuration_disk_fails_the_start_clearly_and_a_later_start_succeeds(settings, small_tmpfs):
    settings["configPath"] = str(small_tmpfs.place / "config")
    daemon = orvik_native.Daemon(settings)
    (small_tmpfs.place / "config").mkdir()
    small_tmpfs.fill()
    with pytest.raises(OSError) as raised:
        daemon.start()
    assert str(raised.value) == "Failed to start daemon: Unable to save the configuration file (see the log)."
    assert daemon.is_running() is False
    # Space again: the same daemon starts and keeps its settings.
    small_tmpfs.free()
    daemon.start()
    try:
        assert daemon.is_running() is True
        assert os.listdir(small_tmpfs.place / "config")
    finally:
        daemon.stop()


def test_a_root_path_that_cannot_be_made_fails_the_link_and_leaves_the_daemon_usable(authenticated, webservice,
                                                                                     tmp_path):
    (tmp_path / "plain-file").write_text("not a directory")
    root = str(tmp_path / "plain-file" / "r")
    with pytest.raises(NotADirectoryError) as raised:
        authenticated.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, root)
    assert (raised.value.errno, raised.value.filename.rstrip("/")) == (errno.ENOTDIR, root)
    assert raised.value.strerror == "Failed to link to kelsum: The root directory cannot be made: " + \
        os.strerror(errno.ENOTDIR)
    assert not authenticated.is_linked()
    fs = authenticated.link_kelsum(webservice.workspace_id, "", webservice.kelsum_id, str(tmp_path / "good-root"))
    assert fs.dir_exists("/")


def test_a_root_path_setting_that_cannot_be_made_fails_the_link_with_its_errno(settings, webservice, tmp_path):
    (tmp_path / "plain-file").write_text("not a directory")
    settings["rootPath"] = str(tmp_path / "plain-file" / "root")
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    try:
        daemon.authenticate(webservice.token)
        with pytest.raises(NotADirectoryError) as raised:
            link(daemon, webservice)
        assert (raised.value.errno, raised.value.filename.rstrip("/")) == (errno.ENOTDIR, settings["rootPath"])
        assert not daemon.is_linked()
    finally:
        daemon.stop()


def test_a_thread_reading_while_the_kelsum_is_unlinked_gets_runtime_error(authenticated, webservice):
    import threading

    fs, handle = kept_file_system(authenticated, webservice)
    started = threading.Event()
    outcome = {}

    def reader():
        try:
            while True:
                fs.read(handle, 4, 0)
                started.set()
        except RuntimeError as raised:
            outcome["error"] = str(raised)
        except BaseException as raised:  # anything else fails the test below
            outcome["other"] = repr(raised)
        finally:
            started.set()

    thread = threading.Thread(target=reader)
    thread.start()
    assert started.wait(60)
    # The reads release the interpreter lock, so the unlink runs between them.
    authenticated.unlink_kelsum()
    thread.join(60)
    assert not thread.is_alive()
    assert "other" not in outcome, outcome
    assert "no longer usable" in outcome["error"]


@pytest.mark.parametrize("call, text", [
    (lambda d, t: d.authenticate(t, "extra"), "authenticate() takes exactly one argument (token)"),
    (lambda d, t: d.authenticate(t, token=t), "authenticate() takes exactly one argument (token)"),
    (lambda d, t: d.authenticate(tok=t), "authenticate() takes exactly one argument (token)"),
    (lambda d, t: d.authenticate(), "authenticate() takes exactly one argument (token)"),
    (lambda d, t: d.authenticate([t]), "authenticate(): token must be str, not list"),
    (lambda d, t: d.authenticate({"token": t}), "authenticate(): token must be str, not dict"),
    (lambda d, t: orvik_native.Daemon.authenticate(t, t), "authenticate() must be called on a Daemon"),
])
def test_a_call_with_wrong_arguments_keeps_the_token_out_of_its_type_error(daemon, webservice, call, text):
    token = webservice.token
    daemon.start()
    with pytest.raises(TypeError) as raised:
        call(daemon, token)
    assert str(raised.value) == text
    for part in (token, token.rsplit(":", 1)[1]):
        assert part not in str(raised.value)
        assert part not in repr(raised.value)
    assert daemon.get_status()["authenticated"] == "false"
    # The one right form still logs in, positionally or by name.
    assert daemon.authenticate(token=token)["workspace_id"] == webservice.workspace_id


@pytest.mark.parametrize("value", [1024, 10.5, True, None, pathlib.Path("/tmp/orvik")], ids=repr)
def test_a_setting_that_is_no_text_is_refused_with_what_to_give(value):
    with pytest.raises(TypeError) as refused:
        orvik_native.Daemon({"restSecret": "s3cr3t-never-shown", "fs.cache.size": value})
    text = str(refused.value)
    assert "texts" in text and '"fs.cache.size"' in text and type(value).__name__ in text
    # The values themselves, a secret among them, stay out of the text.
    assert "s3cr3t-never-shown" not in text
