"""Whole-file helpers over a linked orvik_native.FileSystem, shared by both pytest sessions."""


def write_file(fs, path, data):
    handle = fs.create(path)
    assert fs.write(handle, data) == len(data)
    fs.close(handle)


def read_all(fs, path):
    handle = fs.open(path, "rb")
    try:
        return fs.read(handle)
    finally:
        fs.close(handle)
