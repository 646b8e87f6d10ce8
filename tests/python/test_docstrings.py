"""What the module's docstrings tell a Python programmer holds: every setting
key a Daemon docstring names is one the native code reads, and no docstring
or signature shows a native name where the Python one belongs."""

import inspect
import pathlib
import re

import pytest

import orvik_native

SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"
# Where the docstrings themselves are written: a key found only there is
# read nowhere.
DOCSTRING_SOURCES = {SOURCES / "Python" / name for name in (
    "DaemonBinding.cpp", "FileSystemBinding.cpp", "ConnectBinding.cpp", "ModuleDefinition.cpp")}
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
