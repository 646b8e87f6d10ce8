#include "Python/FileSystemBinding.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Python/Internal/Docstrings.h"
#include "Python/Internal/EntryDictionaries.h"
#include "Python/PythonFileSystemWrapper.h"

namespace PythonModule {

namespace py = pybind11;

namespace {

using Wrapper = PythonFileSystemWrapper;

constexpr char kClassDoc[] = R"(
        FileSystem - Interface for kelsum operations

        Provides methods to read/write files, create/delete directories,
        and query file metadata within a linked kelsum.

        Note: Do not construct directly. Obtain via Daemon.link_kelsum()
    )";

py::bytes Read(Wrapper& wrapper, uint64_t handleId, int64_t size, uint64_t offset) {
  const Wrapper::ReadPlan plan = wrapper.PlanRead(handleId, size, offset);
  if (plan.count == 0) {
    return py::bytes();
  }
  // Read straight into the result: nobody else sees the object until it is
  // returned, so filling it without the interpreter lock is safe.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(plan.count));
  if (raw == nullptr) {
    throw py::error_already_set();
  }
  py::bytes result = py::reinterpret_steal<py::bytes>(raw);
  size_t read = 0;
  {
    py::gil_scoped_release released;
    read = wrapper.ReadInto(plan, PyBytes_AS_STRING(raw));
  }
  if (read < plan.count) {
    PyObject* shrunk = result.release().ptr();
    if (_PyBytes_Resize(&shrunk, static_cast<Py_ssize_t>(read)) != 0) {
      throw py::error_already_set();
    }
    result = py::reinterpret_steal<py::bytes>(shrunk);
  }
  return result;
}

uint64_t Write(Wrapper& wrapper, uint64_t handleId, const py::bytes& data, uint64_t offset) {
  char* start = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &start, &length) != 0) {
    throw py::error_already_set();
  }
  // A bytes object never changes, and the caller's reference keeps it alive
  // for the call: its buffer is read as it stands, without a copy.
  py::gil_scoped_release released;
  return wrapper.Write(handleId, MemRange(start, static_cast<uint64_t>(length)), offset);
}

}  // namespace

void BindFileSystem(py::module_& module) {
  using py::arg;
  const py::call_guard<py::gil_scoped_release> released;
  py::class_<Wrapper, std::shared_ptr<Wrapper>>(module, "FileSystem", kClassDoc)
      .def(
          "read_dir",
          [](Wrapper& w, const std::string& path) {
            const std::vector<FsEntry> entries = w.ReadDir(path);
            py::list list;
            for (const FsEntry& entry : entries) {
              list.append(Internal::EntryDict(entry));
            }
            return list;
          },
          arg("path"),
          ORVIK_DOC("Read directory contents.") ORVIK_ARGS ORVIK_ARG("path: Directory path")
              ORVIK_RETURNS("List of dictionaries containing file entry information") ORVIK_DOC_END)
      .def("create_dir", &Wrapper::CreateDir, arg("path"),
           ORVIK_DOC("Create a directory.") ORVIK_ARGS ORVIK_ARG("path: Directory path to create") ORVIK_DOC_END,
           released)
      .def("delete_dir", &Wrapper::DeleteDir, arg("path"), arg("recursive") = false,
           ORVIK_DOC("Delete a directory.") ORVIK_ARGS ORVIK_ARG("path: Directory path to delete")
               ORVIK_ARG("recursive: If True, delete non-empty directory (default: False)") ORVIK_DOC_END,
           released)
      .def("dir_exists", &Wrapper::DirExists, arg("path"),
           ORVIK_DOC("Check if directory exists.") ORVIK_ARGS ORVIK_ARG("path: Directory path")
               ORVIK_RETURNS("True if directory exists, False otherwise") ORVIK_DOC_END)
      .def("create_symlink", &Wrapper::CreateSymlink, arg("target_path"), arg("link_path"),
           ORVIK_DOC("Create a symbolic link.") ORVIK_ARGS ORVIK_ARG("target_path: Path the symlink points to")
               ORVIK_ARG("link_path: Path of the symlink to create") ORVIK_DOC_END,
           released)
      .def("read_symlink", &Wrapper::ReadSymlink, arg("link_path"),
           ORVIK_DOC("Read the target of a symbolic link.") ORVIK_ARGS ORVIK_ARG("link_path: Path of the symlink")
               ORVIK_RETURNS("Target path the symlink points to") ORVIK_DOC_END)
      .def("open", &Wrapper::Open, arg("path"), arg("mode"), arg("lock_type") = "",
           ORVIK_DOC("Open a file for reading or writing.") ORVIK_ARGS ORVIK_ARG("path: File path") ORVIK_ARG(
               "mode: File mode - \"r\" (read), \"w\" (write), \"a\" (append)")
               ORVIK_ARG("lock_type: Lock type - \"\" (no lock), \"shared\" (read), \"exclusive\" (write).")
                   "\n                               Lock is held for lifetime of file handle and released on close."
                       ORVIK_RETURNS("File handle ID for use with read/write/close") ORVIK_DOC_END,
           released)
      .def("read", &Read, arg("handle_id"), arg("size") = -1, arg("offset") = 0,
           ORVIK_DOC("Read data from an open file.") ORVIK_ARGS ORVIK_ARG("handle_id: File handle ID from open()")
               ORVIK_ARG("size: Number of bytes to read (-1 for entire file, default: -1)")
                   ORVIK_ARG("offset: Offset in file to read from (default: 0)")
                       ORVIK_RETURNS("Bytes read from file") ORVIK_DOC_END)
      .def("write", &Write, arg("handle_id"), arg("data"), arg("offset") = 0,
           ORVIK_DOC("Write data to an open file.") ORVIK_ARGS ORVIK_ARG("handle_id: File handle ID from open()")
               ORVIK_ARG("data: Bytes to write") ORVIK_ARG("offset: Offset in file to write to (default: 0)")
                   ORVIK_RETURNS("Number of bytes written") ORVIK_DOC_END)
      .def("close", &Wrapper::Close, arg("handle_id"),
           ORVIK_DOC("Close an open file.") ORVIK_ARGS ORVIK_ARG("handle_id: File handle ID from open()")
               ORVIK_DOC_END,
           released)
      .def("create", &Wrapper::Create, arg("path"),
           ORVIK_DOC("Create a new file.") ORVIK_ARGS ORVIK_ARG("path: File path") ORVIK_RETURNS("File handle ID")
               ORVIK_DOC_END,
           released)
      .def("delete", &Wrapper::Delete, arg("path"),
           ORVIK_DOC("Delete a file.") ORVIK_ARGS ORVIK_ARG("path: File path to delete") ORVIK_DOC_END, released)
      .def("move", &Wrapper::Move, arg("src_path"), arg("dst_path"),
           ORVIK_DOC("Move/rename a file or directory.") ORVIK_ARGS ORVIK_ARG("src_path: Source path")
               ORVIK_ARG("dst_path: Destination path") ORVIK_DOC_END,
           released)
      .def("file_exists", &Wrapper::FileExists, arg("path"),
           ORVIK_DOC("Check if file exists.") ORVIK_ARGS ORVIK_ARG("path: File path")
               ORVIK_RETURNS("True if file exists, False otherwise") ORVIK_DOC_END)
      .def(
          "get_entry", [](Wrapper& w, const std::string& path) { return Internal::EntryDict(w.GetEntry(path)); },
          arg("path"),
          ORVIK_DOC("Get file/directory entry information.") ORVIK_ARGS ORVIK_ARG("path: File or directory path")
              ORVIK_RETURNS("Dictionary containing entry metadata (name, size, type, times, etc.)") ORVIK_DOC_END)
      .def(
          "get_size", [](Wrapper& w) { return Internal::SizeDict(w.GetSize()); },
          ORVIK_DOC("Get filesystem size information.")
              ORVIK_RETURNS("Dictionary containing size statistics (entries, data, storage)") ORVIK_DOC_END)
      .def(
          "get_statistics",
          [](Wrapper& w) { return Internal::StatisticsDict(w.GetStatistics()); },
          ORVIK_DOC("Get filesystem statistics.")
              ORVIK_RETURNS("Dictionary containing filesystem statistics (entry counts, sizes)") ORVIK_DOC_END)
      .def("sync_all", &Wrapper::SyncAll,
           ORVIK_DOC("Synchronize all pending changes to the hub.") "\n\n" ORVIK_DOC_16
               "Flushes all pending metadata and data changes to ensure they are\n" ORVIK_DOC_16
               "propagated to the OrvikHub and become visible to other clients.\n\n" ORVIK_DOC_16
               "Raises:\n" ORVIK_DOC_20 "RuntimeError: If sync fails" ORVIK_DOC_END,
           released)
      .def("set_end_of_file", &Wrapper::SetEndOfFile, arg("path"), arg("size"),
           ORVIK_DOC("Truncate or extend file to specified size.") ORVIK_ARGS ORVIK_ARG("path: File path to truncate")
               ORVIK_ARG("size: New file size in bytes") ORVIK_DOC_END,
           released)
      .def("set_end_of_file_by_handle", &Wrapper::SetEndOfFileByHandle, arg("handle_id"), arg("size"),
           ORVIK_DOC("Truncate or extend file to specified size using file handle.") ORVIK_ARGS
               ORVIK_ARG("handle_id: File handle ID from open()") ORVIK_ARG("size: New file size in bytes")
                   ORVIK_DOC_END,
           released)
      .def(
          "lock_byte_range",
          [](Wrapper& w, uint64_t handleId, uint64_t offset, uint64_t length, const std::string& lockType,
             bool blocking) {
            py::gil_scoped_release unlocked;
            return w.LockByteRange(handleId, offset, length, lockType, blocking);
          },
          arg("handle_id"), arg("offset"), arg("length"), arg("lock_type"), arg("blocking") = true,
          ORVIK_DOC("Lock a byte range of an open file.") ORVIK_ARGS ORVIK_ARG("handle_id: File handle ID from open()")
              ORVIK_ARG("offset: Start offset of the byte range to lock")
                  ORVIK_ARG("length: Length of the byte range to lock")
                      ORVIK_ARG("lock_type: Lock type - \"exclusive\", \"shared\"/\"read\", or \"write\"")
                          ORVIK_ARG("blocking: If True (default), wait for lock. If False, fail immediately.")
                              ORVIK_RETURNS("True if lock acquired, False if non-blocking and lock unavailable")
                                  ORVIK_DOC_END)
      .def("unlock_byte_range", &Wrapper::UnlockByteRange, arg("handle_id"), arg("offset"), arg("length"),
           ORVIK_DOC("Unlock a byte range of an open file.") ORVIK_ARGS
               ORVIK_ARG("handle_id: File handle ID from open()")
                   ORVIK_ARG("offset: Start offset of the byte range to unlock")
                       ORVIK_ARG("length: Length of the byte range to unlock") ORVIK_DOC_END,
           released)
      .def("unlock_all_byte_ranges", &Wrapper::UnlockAllByteRanges, arg("handle_id"),
           ORVIK_DOC("Unlock all byte ranges on an open file.") ORVIK_ARGS
               ORVIK_ARG("handle_id: File handle ID from open()") ORVIK_DOC_END,
           released)
      .def("get_id", &Wrapper::GetId,
           ORVIK_DOC("Get the kelsum ID.") ORVIK_RETURNS("Kelsum unique identifier string") ORVIK_DOC_END)
      .def("get_name", &Wrapper::GetName,
           ORVIK_DOC("Get the kelsum name.") ORVIK_RETURNS("Human-readable kelsum name") ORVIK_DOC_END);
}

}  // namespace PythonModule
