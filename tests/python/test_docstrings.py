"""What the module's docstrings tell a Python programmer holds: every setting
key a Daemon docstring names is one the native code reads, and no docstring
or signature shows a native name where the Python one belongs."""

import builtins
import inspect
import pathlib
import re

import pytest

import orvik_native

SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"
# Where the docstrings themselves are written: a key found only there is
# read nowhere.
DOCSTRING_SOURCES = {SOURCES / "Python" / name for name in (
    "DaemonBinding.cpp", "FileSystemBinding.cpp", "ConnectBinding.cpp", "ModuleDefinition.cpp",
    # The settings check lists every key it knows; listing one reads nothing.
    "Internal/DaemonSettings.cpp")}
KEY = re.compile(r'"([A-Za-z][A-Za-z0-9]*(?:\.[A-Za-z][A-Za-z0-9]*)*)"')
# Quoted words of the settings docstrings that are values, not keys.
VALUES = {"true", "false"}


def documented_objects():
    yield "orvik_native", orvik_native
    for class_name in ("Daemon", "FileSystem", "Connect"):
        cls = getattr(orvik_native, class_name)
        yield class_name, cls
        for name, member in vars(cls).items():
            if getattr(member, "__doc__", None) and (not name.startswith("_") or name == "__init__"):
                yield f"{class_name}.{name}", member


def setting_keys():
    """The keys named in the Daemon's docstrings, each with where."""
    texts = {"Daemon": orvik_native.Daemon.__doc__, "Daemon.__init__": orvik_native.Daemon.__init__.__doc__,
             "Daemon.link_kelsum": orvik_native.Daemon.link_kelsum.__doc__}
    keys = set()
    for where, text in texts.items():
        for key in KEY.findall(text):
            if key not in VALUES:
                keys.add((where, key))
    return sorted(keys)


def native_source_texts():
    texts = []
    for path in SOURCES.rglob("*"):
        if path.suffix in (".cpp", ".h") and path not in DOCSTRING_SOURCES:
            texts.append(path.read_text(errors="replace"))
    return "\n".join(texts)


def test_the_settings_docstrings_name_keys():
    keys = {key for _, key in setting_keys()}
    # The ones a deployment cannot do without are among them.
    assert {"configPath", "rootPath", "webservice.url", "restEndpoint", "restSecret", "tlsCaCertificates",
            "workspaceTokenKey", "fs.cache.size", "memfs"} <= keys


def test_every_documented_setting_key_is_read_by_the_native_code():
    sources = native_source_texts()
    unread = [(where, key) for where, key in setting_keys() if f'"{key}"' not in sources]
    assert unread == []


@pytest.mark.parametrize("name,member", list(documented_objects()), ids=lambda value: str(value)[:40])
def test_no_docstring_shows_a_native_name(name, member):
    assert "::" not in member.__doc__, name


def test_results_are_shown_by_their_python_class():
    assert orvik_native.Daemon.link_kelsum.__doc__.split("\n", 1)[0].endswith("-> orvik_native.FileSystem")
    assert orvik_native.Daemon.get_connect.__doc__.split("\n", 1)[0].endswith("-> orvik_native.Connect")


def test_root_path_says_what_an_empty_one_does():
    doc = inspect.getdoc(orvik_native.Daemon.link_kelsum)
    assert 'default: "/"' not in doc
    assert '"rootPath"' in doc


FILE_SYSTEM_METHODS = [name for name in vars(orvik_native.FileSystem) if not name.startswith("_")]
EXCEPTION_LINE = re.compile(r"^ {20}([A-Za-z]+(?:Error|Interrupt)|OSError)(?:: .+)$")


def raises_of(doc):
    """The exception names of a docstring's "Raises:" section, in order."""
    lines = doc.split("\n")
    if " " * 16 + "Raises:" not in lines:
        return []
    names = []
    for line in lines[lines.index(" " * 16 + "Raises:") + 1:]:
        found = EXCEPTION_LINE.match(line)
        if not found:
            break
        names.append(found.group(1))
    return names


@pytest.mark.parametrize("name", FILE_SYSTEM_METHODS)
def test_every_file_system_method_says_what_it_raises(name):
    names = raises_of(getattr(orvik_native.FileSystem, name).__doc__)
    assert names, name
    # Each is a Python exception type a program can catch.
    for exception in names:
        assert issubclass(getattr(builtins, exception), BaseException), (name, exception)
    assert "RuntimeError" in names


@pytest.mark.parametrize("name, raised", [
    ("open", {"FileNotFoundError", "IsADirectoryError", "PermissionError", "ValueError", "OSError", "BlockingIOError"}),
    ("read", {"OSError"}), ("write", {"OSError"}), ("delete_dir", {"OSError", "NotADirectoryError"}),
    ("get_entry", {"FileNotFoundError"}), ("read_dir", {"FileNotFoundError", "NotADirectoryError"}),
])
def test_the_raises_name_the_refusals_of_the_call(name, raised):
    assert raised <= set(raises_of(getattr(orvik_native.FileSystem, name).__doc__))


def test_what_users_must_know_of_names_times_and_changes_is_written_down():
    text = " ".join(orvik_native.FileSystem.__doc__.split())
    assert "Names come back as stored" in text and "kept in Unicode NFD form" in text
    assert "nanoseconds since the epoch" in text
    assert "within about a second, at once when both call sync_all()" in text
    for name in ("read_dir", "get_entry"):
        doc = " ".join(getattr(orvik_native.FileSystem, name).__doc__.split())
        for key in ("name", "size", "creation_time", "update_time", "snapshot_id", "is_file", "is_dir", "is_link",
                    "is_root", "is_share", "type", "file_id", "file_id_external", "unix_uid", "unix_gid",
                    "unix_mode", "windows_attributes"):
            assert '"%s"' % key in doc, (name, key)
        assert "ns since the epoch" in doc


def test_the_typed_stub_beside_the_module_shows_each_method_as_the_bindings_do():
    import ast

    stub = pathlib.Path(orvik_native.__file__).parent / "orvik_native.pyi"
    tree = ast.parse(stub.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert sorted(classes) == ["Connect", "Daemon", "FileSystem"]
    for name, node in classes.items():
        methods = {item.name: item for item in node.body if isinstance(item, ast.FunctionDef)}
        cls = getattr(orvik_native, name)
        shown = [member for member in vars(cls) if not member.startswith("_") or member == "__init__"]
        assert [member for member in methods if member != "__init__"] == \
            [member for member in shown if member != "__init__"], name
        for member, item in methods.items():
            first = getattr(cls, member).__doc__.split("\n", 1)[0]
            # The bindings' parameters and result, the module's prefix dropped.
            expected = first.replace("orvik_native.", "")
            expected = "self" + expected[expected.index(","):] if "," in expected else expected
            arguments = ast.unparse(item.args)
            result = ast.unparse(item.returns)
            assert first.replace("orvik_native.", "").endswith(") -> " + result), (name, member)
            assert [argument.arg for argument in item.args.args] == \
                ["self"] + [part.split(":")[0].strip() for part in
                            first[first.index("(") + 1:first.rindex(")")].split(", ")[1:] if ":" in part], \
                (name, member, arguments)
            assert ast.get_docstring(item) == inspect.cleandoc(getattr(cls, member).__doc__.split("\n", 1)[1]), \
                (name, member)
