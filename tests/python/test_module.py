"""The module orvik_native as a Python program meets it: its attributes, its
classes, the surface of FileSystem (method names, order, argument names and
defaults, docstrings), and what the shared object exports."""

import ctypes
import os
import subprocess

import pytest

import orvik_native

FILE_SYSTEM_METHODS = [
    "read_dir", "create_dir", "delete_dir", "dir_exists", "create_symlink", "read_symlink", "open",
    "read", "write", "close", "create", "delete", "move", "file_exists", "get_entry", "get_size",
    "get_statistics", "sync_all", "set_end_of_file", "set_end_of_file_by_handle", "lock_byte_range",
    "unlock_byte_range", "unlock_all_byte_ranges", "get_id", "get_name",
]

# Each method's signature as Python shows it, and its docstring's summary.
SIGNATURES = {
    "read_dir": ("(self: orvik_native.FileSystem, path: str) -> list", "Read directory contents."),
    "create_dir": ("(self: orvik_native.FileSystem, path: str) -> None", "Create a directory."),
    "delete_dir": ("(self: orvik_native.FileSystem, path: str, recursive: bool = False) -> None",
                   "Delete a directory."),
    "dir_exists": ("(self: orvik_native.FileSystem, path: str) -> bool", "Check if directory exists."),
    "create_symlink": ("(self: orvik_native.FileSystem, target_path: str, link_path: str) -> None",
                       "Create a symbolic link."),
    "read_symlink": ("(self: orvik_native.FileSystem, link_path: str) -> str",
                     "Read the target of a symbolic link."),
    "open": ("(self: orvik_native.FileSystem, path: str, mode: str, lock_type: str = '') -> int",
             "Open a file for reading or writing."),
    "read": ("(self: orvik_native.FileSystem, handle_id: int, size: int = -1, offset: int = 0) -> bytes",
             "Read data from an open file."),
    "write": ("(self: orvik_native.FileSystem, handle_id: int, data: bytes, offset: int = 0) -> int",
              "Write data to an open file."),
    "close": ("(self: orvik_native.FileSystem, handle_id: int) -> None", "Close an open file."),
    "create": ("(self: orvik_native.FileSystem, path: str) -> int", "Create a new file."),
    "delete": ("(self: orvik_native.FileSystem, path: str) -> None", "Delete a file."),
    "move": ("(self: orvik_native.FileSystem, src_path: str, dst_path: str) -> None",
             "Move/rename a file or directory."),
    "file_exists": ("(self: orvik_native.FileSystem, path: str) -> bool", "Check if file exists."),
    "get_entry": ("(self: orvik_native.FileSystem, path: str) -> dict", "Get file/directory entry information."),
    "get_size": ("(self: orvik_native.FileSystem) -> dict", "Get filesystem size information."),
    "get_statistics": ("(self: orvik_native.FileSystem) -> dict", "Get filesystem statistics."),
    "sync_all": ("(self: orvik_native.FileSystem) -> None", "Synchronize all pending changes to the hub."),
    "set_end_of_file": ("(self: orvik_native.FileSystem, path: str, size: int) -> None",
                        "Truncate or extend file to specified size."),
    "set_end_of_file_by_handle": ("(self: orvik_native.FileSystem, handle_id: int, size: int) -> None",
                                  "Truncate or extend file to specified size using file handle."),
    "lock_byte_range": ("(self: orvik_native.FileSystem, handle_id: int, offset: int, length: int, "
                        "lock_type: str, blocking: bool = True) -> bool", "Lock a byte range of an open file."),
    "unlock_byte_range": ("(self: orvik_native.FileSystem, handle_id: int, offset: int, length: int) -> None",
                          "Unlock a byte range of an open file."),
    "unlock_all_byte_ranges": ("(self: orvik_native.FileSystem, handle_id: int) -> None",
                               "Unlock all byte ranges on an open file."),
    "get_id": ("(self: orvik_native.FileSystem) -> str", "Get the kelsum ID."),
    "get_name": ("(self: orvik_native.FileSystem) -> str", "Get the kelsum name."),
}


def own_doc(method):
    """The method's docstring without what the binding adds: the signature line
    and a blank line before it, a line break after it."""
    signature, _, doc = method.__doc__.partition("\n")
    assert doc.startswith("\n") and doc.endswith("\n")
    return signature, doc[1:-1]


def test_module_attributes():
    assert orvik_native.__version__ == "0.8.12"
    assert orvik_native.__doc__ == "Orvik Python binding - native module"
    classes = [name for name, value in vars(orvik_native).items() if isinstance(value, type)]
    # Daemon comes last: the classes its methods return are registered first,
    # so that its signatures name them as Python does.
    assert classes == ["FileSystem", "Connect", "Daemon"]
    for name in classes:
        cls = getattr(orvik_native, name)
        assert cls.__module__ == "orvik_native"
        assert cls.__qualname__ == name


def test_import_sets_the_sdk_region_in_the_process_environment():
    # os.environ is the interpreter's copy from its start; the process's own
    # environment is what the SDK set.
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    assert libc.getenv(b"AWS_DEFAULT_REGION") == b"us-east-1"


@pytest.mark.parametrize("name", ["FileSystem", "Connect"])
def test_classes_handed_out_by_the_daemon_cannot_be_constructed_from_python(name):
    with pytest.raises(TypeError) as raised:
        getattr(orvik_native, name)()
    assert str(raised.value) == f"orvik_native.{name}: No constructor defined!"


def test_class_docstrings_keep_their_layout():
    assert orvik_native.FileSystem.__doc__ == (
        "\n        FileSystem - Interface for kelsum operations\n\n"
        "        Provides methods to read/write files, create/delete directories,\n"
        "        and query file metadata within a linked kelsum.\n\n"
        "        Paths are absolute (\"/dir/file\"). Names come back as stored: on\n"
        "        a hub's kelsum the names made here are kept in Unicode NFD form,\n"
        "        whatever form they were typed in, and another client's in its own\n"
        "        form; each listed name reaches the entry it was listed for, and a\n"
        "        path typed in the other form reaches the one entry there is. A new\n"
        "        name or link target must be UTF-8 (ValueError otherwise); a name\n"
        "        of other bytes that another client stored comes back as\n"
        "        os.fsdecode gives it, and os.fsencode of it reaches that entry\n"
        "        alone. So does a name another client stored that no path carries\n"
        "        as it is, which comes back in a form of its own: each \"/\" in it as\n"
        "        the bytes C0 AF, the dots of \".\" and \"..\" as C0 AE, the empty name\n"
        "        as C0 80, a byte C0 of it as C0 C0 (\"a/b\" as \"a\\udcc0\\udcafb\").\n"
        "        Times are integers, nanoseconds since the epoch. A change reaches\n"
        "        the other daemons linked to the kelsum within about a second, at\n"
        "        once when both call sync_all().\n\n"
        "        Note: Do not construct directly. Obtain via Daemon.link_kelsum()\n    ")
    assert orvik_native.Connect.__doc__.startswith(
        "\n        Connect - Interface for Orvik Connect (external files) operations\n\n")
    assert orvik_native.Connect.__doc__.endswith("Note: Do not construct directly. Obtain via Daemon.get_connect()\n    ")
    assert orvik_native.Daemon.__doc__.startswith("\n        Orvik Daemon - Main entry point for Python bindings\n")


def test_file_system_methods_come_in_their_order():
    names = [name for name in vars(orvik_native.FileSystem) if not name.startswith("_")]
    assert names == FILE_SYSTEM_METHODS


@pytest.mark.parametrize("name", FILE_SYSTEM_METHODS)
def test_file_system_method_signature_and_docstring(name):
    signature, doc = own_doc(getattr(orvik_native.FileSystem, name))
    expected_signature, summary = SIGNATURES[name]
    assert signature == name + expected_signature
    assert doc.startswith("\n" + " " * 16 + summary)
    assert doc.endswith("\n" + " " * 13) and not doc.endswith(" " * 14)
    lines = doc.split("\n")[1:-1]
    for heading in ("Args:", "Returns:", "Raises:"):
        if " " * 16 + heading in lines:
            # Each section has a blank line before it and its entries 20 blanks in.
            at = lines.index(" " * 16 + heading)
            assert lines[at - 1] == ""
            assert lines[at + 1].startswith(" " * 20) and lines[at + 1][20] != " "
    # Every argument but self is described under Args, by its own name.
    arguments = [part.split(":")[0].strip() for part in signature[signature.index("(") + 1:
                                                                   signature.index(")")].split(",")][1:]
    for argument in arguments:
        assert " " * 20 + argument + ": " in doc


def test_open_docstring_names_the_modes_and_locks():
    _, doc = own_doc(orvik_native.FileSystem.open)
    assert (' ' * 20 + 'mode: File mode - "r" (read), "r+" (read and write), "w" (write,\n' + ' ' * 31 +
            'emptied, created if missing), "a" (append, created if missing)\n') in doc
    assert (' ' * 20 + 'lock_type: Lock type - "" (no lock), "shared" (other opens may share),\n' + ' ' * 31 +
            '"exclusive" (no other open of the file). Lock is held for lifetime of file\n' + ' ' * 31 +
            "handle and released on close.\n") in doc
    # What the whole-file lock does not keep out.
    text = " ".join(doc.split())
    assert "never conflicts with byte-range locks (lock_byte_range)" in text
    assert "writes through handles opened without a lock" in text
    assert "A symbolic link is followed to the file it leads to." in text


def test_sync_all_docstring_says_what_it_raises():
    _, doc = own_doc(orvik_native.FileSystem.sync_all)
    assert doc == ("\n" + " " * 16 + "Synchronize all pending changes to the hub.\n\n" + " " * 16 +
                   "Flushes all pending metadata and data changes to ensure they are\n" + " " * 16 +
                   "propagated to the OrvikHub and become visible to other clients.\n\n" + " " * 16 +
                   "Raises:\n" + " " * 20 + "RuntimeError: If sync fails\n" + " " * 20 +
                   "TimeoutError: If the hub does not answer in time\n" + " " * 20 +
                   "KeyboardInterrupt: On Ctrl-C while it waits; the request is withdrawn\n" + " " * 20 +
                   "RuntimeError: If the kelsum was unlinked or the daemon stopped\n" + " " * 13)


def test_the_init_function_is_the_only_exported_symbol():
    path = os.environ.get("ORVIK_NATIVE_MODULE", orvik_native.__file__)
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_orvik_native"]


def test_module_is_built_for_this_interpreter():
    import sys
    assert sys.executable == "/usr/bin/python3"
    assert orvik_native.__file__.endswith(".cpython-%d%d-x86_64-linux-gnu.so" % sys.version_info[:2])


@pytest.mark.parametrize("name", ["Daemon", "FileSystem", "Connect"])
def test_classes_can_be_subclassed_and_carry_no_instance_dict(name):
    cls = getattr(orvik_native, name)
    subclass = type("Sub" + name, (cls,), {})
    assert issubclass(subclass, cls)
    assert cls.__dictoffset__ == 0
