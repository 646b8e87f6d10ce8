/*
 * Exposes a kelsum's file system to Python as the class FileSystem, whose methods pass their
 * arguments on to a Wrapper object held by shared pointer. Sizes, offsets and lengths arrive as
 * Python integers and are range-checked by NotNegative or ReadSize before the Wrapper sees them.
 * The interpreter lock decides the shape of each binding: work on Python objects needs it held,
 * while the calls that may wait give it up, through the call guard or a scope of their own. Those
 * that can be interrupted hand RaisePendingSignals to the Wrapper, which takes the lock back for a
 * moment to let signal handlers run. Failures leave as C++ exceptions and become Python ones
 * outside these functions.
 */
#include "Python/FileSystemBinding.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Python/Internal/Docstrings.h"
#include "Python/Internal/EntryDictionaries.h"
#include "Python/PythonFileSystemWrapper.h"

namespace PythonModule {

namespace py = pybind11;

namespace {

using Wrapper = PythonFileSystemWrapper;

// One entry of a method's "Raises:" section; every method also raises
// RuntimeError once its kelsum is unlinked or its daemon stopped.
#define ORVIK_RAISE(text) "\n" ORVIK_DOC_20 text
// The ORVIK_RAISE macros expand to string literals that the compiler joins with their neighbours,
// so their argument must be a literal too. They are text only: a method that starts or stops
// raising an error needs its list changed by hand.
#define ORVIK_RAISE_GONE ORVIK_RAISE("RuntimeError: If the kelsum was unlinked or the daemon stopped")
// For the methods that take a handle_id. A handle opened in the wrong mode gives EBADF as well, so
// read, write and set_end_of_file_by_handle add a line of their own for that case.
#define ORVIK_RAISE_HANDLE ORVIK_RAISE("OSError: errno EBADF if handle_id names no open file")
// close does not use this text: there the error comes only if the handle changed the file, and the
// file is closed all the same, so it spells out its own line.
#define ORVIK_RAISE_STALE \
  ORVIK_RAISE("OSError: errno ESTALE if another daemon deleted the file meanwhile (filename: the path opened)")
// Listed by write and the byte-range calls. close words ENOLCK for itself, since advice to close
// the file and open it again would make no sense there.
#define ORVIK_RAISE_LOST                                                                            \
  ORVIK_RAISE(                                                                                      \
      "OSError: errno ENOLCK if the handle's lock was lost (its lease lapsed); close the file and " \
      "open it again")
// Of the calls that may wait long: a signal's handler that raises while
// they wait (Ctrl-C) ends the wait.
#define ORVIK_RAISE_INTERRUPT ORVIK_RAISE("KeyboardInterrupt: On Ctrl-C while it waits; the request is withdrawn")
// The keys of an entry dictionary (read_dir, get_entry), one line of the
// Returns section each.
#define ORVIK_ENTRY_KEYS                                                                                      \
  ORVIK_ARG("\"name\" (str, as stored), \"size\" (bytes), \"creation_time\", \"update_time\"")                \
  ORVIK_ARG("(int, ns since the epoch), \"snapshot_id\", \"is_file\", \"is_dir\", \"is_link\", \"is_root\",") \
  ORVIK_ARG("\"is_share\", \"type\" (\"file\", \"dir\", \"link\", \"unknown\"), \"file_id\" (str),")          \
  ORVIK_ARG("\"file_id_external\", \"unix_uid\", \"unix_gid\", \"unix_mode\", \"windows_attributes\"")

constexpr char kClassDoc[] = R"(
        FileSystem - Interface for kelsum operations

        Provides methods to read/write files, create/delete directories,
        and query file metadata within a linked kelsum.

        Paths are absolute ("/dir/file"). Names come back as stored: on
        a hub's kelsum the names made here are kept in Unicode NFD form,
        whatever form they were typed in, and another client's in its own
        form; each listed name reaches the entry it was listed for, and a
        path typed in the other form reaches the one entry there is. A new
        name or link target must be UTF-8 (ValueError otherwise); a name
        of other bytes that another client stored comes back as
        os.fsdecode gives it, and os.fsencode of it reaches that entry
        alone. So does a name another client stored that no path carries
        as it is, which comes back in a form of its own: each "/" in it as
        the bytes C0 AF, the dots of "." and ".." as C0 AE, the empty name
        as C0 80, a byte C0 of it as C0 C0 ("a/b" as "a\udcc0\udcafb").
        Times are integers, nanoseconds since the epoch. A change reaches
        the other daemons linked to the kelsum within about a second, at
        once when both call sync_all().

        Note: Do not construct directly. Obtain via Daemon.link_kelsum()
    )";

// Between the slices of a wait for a call that runs on a thread of its own:
// the handlers of the signals that came run, as the interpreter runs them
// between two bytecodes; one that raises (SIGINT's KeyboardInterrupt) ends
// the wait with its exception. Only the main thread handles signals; on
// any other this finds none.
void RaisePendingSignals() {
  // The waiting call has given up the interpreter lock, and PyErr_CheckSignals may run Python
  // code, so the lock is taken here. It is held for this one check only, which leaves other Python
  // threads free to run between the slices.
  py::gil_scoped_acquire held;
  // Nonzero means that a handler raised and its exception is now set in the interpreter. A handler
  // that returns normally gives 0, and the wait goes on.
  if (PyErr_CheckSignals() != 0) {
    // Moves the Python exception into a C++ one, which unwinds through the native wait and is set
    // again in the interpreter once the binding is left. It has to be built while `held` is alive,
    // because fetching the error touches interpreter state.
    throw py::error_already_set();
  }
}

// A size, offset or length below zero refused as the system refuses it
// (EINVAL), where the conversion to an unsigned number would only call the
// argument of the wrong type; one past what 64 bits hold is an
// OverflowError, as os has one past what its C type holds. Under the
// interpreter lock.
uint64_t NotNegative(const py::int_& value, const char* what) {
  // The sign is tested on the Python integer, before any conversion, because
  // PyLong_AsUnsignedLongLong reports a negative number as an overflow too. Without this step -5
  // would be said not to fit in 64 bits. The comparison works at any magnitude, so -2**70 also
  // counts as negative and not as too large.
  if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
    // `what` begins the sentence, so callers pass it capitalised and with its article: "The
    // offset" gives "The offset cannot be negative".
    throw std::system_error(EINVAL, std::generic_category(), std::string(what) + " cannot be negative");
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(value.ptr());
  // The conversion signals failure by returning the largest unsigned value, which is also a valid
  // argument, so only the error indicator tells the two apart. 2**64 - 1 comes back as that value
  // with no error set and is accepted; 2**64 comes back as the same value with an error set and is
  // refused.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    // The interpreter's own error is dropped before the C++ exception is thrown. Left set, it
    // would still be pending while the stack unwinds and another exception is raised in its place.
    PyErr_Clear();
    throw std::overflow_error(std::string(what) + " does not fit in 64 bits");
  }
  return number;
}

// The size of a read: -1 (the whole file) or more, as NotNegative tells a
// number past 64 bits.
int64_t ReadSize(const py::int_& value) {
  // Signed, unlike NotNegative, because -1 has a meaning here. The largest size is therefore 2**63
  // - 1, while an offset may go up to 2**64 - 1.
  const long long number = PyLong_AsLongLong(value.ptr());
  // -1 is both the valid "whole file" argument and the conversion's failure value. With no error
  // set it is the caller's -1 and is returned; with one set the number lay outside the signed
  // range, as 2**63 does. Other negative numbers, such as -2, are returned as they are, and Read
  // refuses them.
  if (number == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw std::overflow_error("The size does not fit in 64 bits");
  }
  return number;
}

// Bound without the call guard, since it checks Python integers and creates the result object,
// both under the interpreter lock. It works in two steps: PlanRead settles how many bytes are
// wanted, then ReadInto fills a bytes object of that size with the lock given up.
py::bytes Read(Wrapper& wrapper, uint64_t handleId, const py::int_& sizeArgument, const py::int_& offset) {
  const int64_t size = ReadSize(sizeArgument);
  // The size is judged before the offset and before the Wrapper is asked, so a call with size -2
  // and offset -1 fails on the size, whether or not the handle is open.
  if (size < -1) {
    throw std::system_error(EINVAL, std::generic_category(), "The size to read is -1 (the whole file) or more");
  }
  // The count in the plan sets the size of the buffer, and ReadInto is given the same plan, so the
  // two must stay together: a plan made for another size or offset would not match the memory
  // allocated below.
  const Wrapper::ReadPlan plan = wrapper.PlanRead(handleId, size, NotNegative(offset, "The offset"));
  // With nothing to read, the empty result is returned at once; no buffer is allocated and
  // ReadInto is not called.
  if (plan.count == 0) {
    return py::bytes();
  }
  // Read straight into the result: nobody else sees the object until it is
  // returned, so filling it without the interpreter lock is safe.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(plan.count));
  // A failed allocation returns null with the Python error already set, and error_already_set
  // carries that error out unchanged.
  if (raw == nullptr) {
    throw py::error_already_set();
  }
  // `result` takes over the one reference before anything else can throw, so if ReadInto fails the
  // buffer is freed on the way out. `raw` stays a borrowed pointer to the same object.
  py::bytes result = py::reinterpret_steal<py::bytes>(raw);
  size_t read = 0;
  {
    // The inner block ends the release before `result` is used again. It does so on an exception
    // as well: the lock is back before `result` is destroyed, and dropping a Python reference
    // needs it.
    py::gil_scoped_release released;
    read = wrapper.ReadInto(plan, PyBytes_AS_STRING(raw));
  }
  // The read may bring less than was planned. If 4096 bytes were planned and 1000 came, the object
  // is cut to 1000. The cut is necessary, because a bytes object created without initial data
  // holds uninitialised memory, and the other 3096 bytes would reach the caller as content.
  if (read < plan.count) {
    // Ownership leaves `result` for the resize, which needs the sole reference to the object and
    // may move it to another address. After this `raw` must not be used.
    PyObject* shrunk = result.release().ptr();
    // On failure the resize has already freed the object and set `shrunk` to null, with the Python
    // error set. `result` was emptied by the release above, so nothing is freed twice.
    if (_PyBytes_Resize(&shrunk, static_cast<Py_ssize_t>(read)) != 0) {
      throw py::error_already_set();
    }
    // Picks up the pointer that the resize wrote back, which may differ from the one that went in.
    result = py::reinterpret_steal<py::bytes>(shrunk);
  }
  return result;
}

// Takes py::bytes, so the binding library refuses a str or a bytearray before this function runs.
// The lock is given up by hand, late, because the offset check and the access to the buffer both
// need it.
uint64_t Write(Wrapper& wrapper, uint64_t handleId, const py::bytes& data, const py::int_& offset) {
  // Checked first, so a negative or oversized offset is refused before any data is written.
  const uint64_t at = NotNegative(offset, "The offset");
  char* start = nullptr;
  Py_ssize_t length = 0;
  // Since the length is asked for as well, zero bytes inside the data are accepted and counted;
  // without it they would be an error.
  if (PyBytes_AsStringAndSize(data.ptr(), &start, &length) != 0) {
    throw py::error_already_set();
  }
  // A bytes object never changes, and the caller's reference keeps it alive
  // for the call: its buffer is read as it stands, without a copy.
  py::gil_scoped_release released;
  // MemRange only points into the Python object, so the data must stay alive until Wrapper::Write
  // returns. The count is returned as a plain number and becomes a Python integer after `released`
  // has taken the lock back.
  return wrapper.Write(handleId, MemRange(start, static_cast<uint64_t>(length)), at);
}

}  // namespace

// Run it once per module with the interpreter lock held: the binding library refuses to register
// the same C++ type a second time. The Python exception types named in the docstrings depend on
// the translators that RegisterExceptionTranslators adds, and nothing here installs those.
void BindFileSystem(py::module_& module) {
  using py::arg;
  // This object releases nothing itself; it is a tag passed to def. For each call of a function
  // bound with it, the library gives up the lock after the arguments are converted and takes it
  // back before the result is. Such a function must not touch Python objects, so one that takes
  // py::int_ or builds a dictionary cannot use it.
  const py::call_guard<py::gil_scoped_release> released;
  // The shared_ptr holder lets Python and native code own the same Wrapper together: it lives
  // until the last of them lets go. No constructor is bound, so calling FileSystem() in Python
  // raises TypeError, and instances have to be handed out by native code.
  py::class_<Wrapper, std::shared_ptr<Wrapper>>(module, "FileSystem", kClassDoc)
      .def(
          "read_dir",
          [](Wrapper& w, const std::string& path) {
            // The whole listing is fetched before the list is started, so a failure raises and
            // never yields a partial list.
            const std::vector<FsEntry> entries = w.ReadDir(path);
            py::list list;
            for (const FsEntry& entry : entries) {
              // Appended in the order ReadDir gave; no sorting is done here, and a directory
              // without entries gives an empty list.
              list.append(Internal::EntryDict(entry));
            }
            return list;
          },
          arg("path"),
          ORVIK_DOC("Read directory contents.") ORVIK_ARGS ORVIK_ARG("path: Directory path")
              ORVIK_RETURNS("List of dictionaries containing file entry information, one per entry, with")
                  ORVIK_ENTRY_KEYS ORVIK_RAISES ORVIK_RAISE("FileNotFoundError: If the path does not exist")
                      ORVIK_RAISE("NotADirectoryError: If the path names a file")
                          ORVIK_RAISE("PermissionError: If the directory may not be read") ORVIK_RAISE_GONE
                              ORVIK_DOC_END)
      .def("create_dir", &Wrapper::CreateDir, arg("path"),
           ORVIK_DOC("Create a directory.") ORVIK_ARGS ORVIK_ARG("path: Directory path to create") ORVIK_RAISES
               ORVIK_RAISE("FileExistsError: If an entry of that name exists (the root included)")
                   ORVIK_RAISE("FileNotFoundError: If the parent directory does not exist")
                       ORVIK_RAISE("NotADirectoryError: If the parent is a file")
                           ORVIK_RAISE("PermissionError: If the parent may not be written")
                               ORVIK_RAISE("OSError: errno ENAMETOOLONG if the new name is longer than 4096 bytes")
                                   ORVIK_RAISE("BlockingIOError: If another daemon holds the lock of the directory the name is made in")
                                       ORVIK_RAISE_GONE ORVIK_DOC_END,
           released)
      .def("delete_dir", &Wrapper::DeleteDir, arg("path"), arg("recursive") = false,
           ORVIK_DOC("Delete a directory.") ORVIK_ARGS ORVIK_ARG("path: Directory path to delete")
               ORVIK_ARG("recursive: If True, delete non-empty directory (default: False)") ORVIK_RAISES
                   ORVIK_RAISE("FileNotFoundError: If the path does not exist")
                       ORVIK_RAISE("NotADirectoryError: If the path names a file")
                           ORVIK_RAISE("OSError: errno ENOTEMPTY if not empty and recursive is False")
                               ORVIK_RAISE("OSError: errno EBUSY for the root, before anything is deleted")
                                   ORVIK_RAISE("PermissionError: If an entry may not be deleted") ORVIK_RAISE_GONE
                                       ORVIK_DOC_END,
           released)
      .def("dir_exists", &Wrapper::DirExists, arg("path"),
           ORVIK_DOC("Check if directory exists.") ORVIK_ARGS ORVIK_ARG("path: Directory path")
               ORVIK_RETURNS("True if directory exists, False otherwise") ORVIK_RAISES ORVIK_RAISE_GONE
                   ORVIK_DOC_END)
      .def("create_symlink", &Wrapper::CreateSymlink, arg("target_path"), arg("link_path"),
           ORVIK_DOC("Create a symbolic link.") ORVIK_ARGS ORVIK_ARG("target_path: Path the symlink points to")
               ORVIK_ARG("link_path: Path of the symlink to create") ORVIK_RAISES
                   ORVIK_RAISE("FileExistsError: If an entry named link_path exists")
                       ORVIK_RAISE("FileNotFoundError: If the parent of link_path does not exist")
                           ORVIK_RAISE("ValueError: If target_path is empty")
                               ORVIK_RAISE("PermissionError: If the parent may not be written")
                                   ORVIK_RAISE("OSError: errno ENAMETOOLONG if the new name is longer than 4096 bytes, or it and target_path than 65023 together")
                                       ORVIK_RAISE("BlockingIOError: If another daemon holds the lock of the directory the name is made in")
                                           ORVIK_RAISE_GONE ORVIK_DOC_END,
           released)
      .def(
          "read_symlink",
          [](Wrapper& w, const std::string& linkPath) { return Internal::PathText(w.ReadSymlink(linkPath)); },
          arg("link_path"),
           ORVIK_DOC("Read the target of a symbolic link.") ORVIK_ARGS ORVIK_ARG("link_path: Path of the symlink")
               ORVIK_RETURNS("Target path the symlink points to") ORVIK_RAISES
                   ORVIK_RAISE("FileNotFoundError: If link_path does not exist")
                       ORVIK_RAISE("OSError: errno EINVAL if link_path is a file or directory, no symlink")
                           ORVIK_RAISE_GONE
                       ORVIK_DOC_END)
      .def(
          "open",
          [](Wrapper& w, const std::string& path, const std::string& mode, const std::string& lockType) {
            // A lambda and not a plain method pointer, because the signal check is an extra
            // argument that Python callers do not see; close and sync_all are bound this way for
            // the same reason. The strings are already C++ copies, so running under the call guard
            // is fine, and RaisePendingSignals takes the lock itself whenever it is called.
            return w.Open(path, mode, lockType, RaisePendingSignals);
          },
          arg("path"), arg("mode"), arg("lock_type") = "",
           ORVIK_DOC("Open a file for reading or writing.") "\n"
               ORVIK_TEXT("A symbolic link is followed to the file it leads to. The whole-file lock of")
                   ORVIK_TEXT("lock_type only meets the locks of other opens: it never conflicts with")
                       ORVIK_TEXT("byte-range locks (lock_byte_range), and keeps out neither other daemons'")
                           ORVIK_TEXT("range locks nor writes through handles opened without a lock.") ORVIK_ARGS
                               ORVIK_ARG("path: File path") ORVIK_ARG(
                                   "mode: File mode - \"r\" (read), \"r+\" (read and write), \"w\" (write,")
                                   "\n                               emptied, created if missing), \"a\" (append, "
                                   "created if missing)"
                                   ORVIK_ARG("lock_type: Lock type - \"\" (no lock), \"shared\" (other opens may "
                                             "share),")
                                       "\n                               \"exclusive\" (no other open of the file). "
                                       "Lock is held for lifetime of file"
                                       "\n                               handle and released on close."
                                           ORVIK_RETURNS("File handle ID for use with read/write/close")
                                               ORVIK_RAISES ORVIK_RAISE(
                                                   "FileNotFoundError: If the file (or a symlink's target) "
                                                   "does not exist")
                                                   ORVIK_RAISE("IsADirectoryError: If the path names a directory")
                                                       ORVIK_RAISE("OSError: errno ELOOP if symlinks lead in a "
                                                                   "circle")
                                                           ORVIK_RAISE("PermissionError: If the access is refused")
                                                               ORVIK_RAISE("ValueError: If mode or lock_type is "
                                                                           "unknown")
                                                                   ORVIK_RAISE("BlockingIOError: If the lock is "
                                                                               "held by another open, or the lock of "
                                                                               "the directory of a file it creates "
                                                                               "by another daemon")
                                                                       ORVIK_RAISE("OSError: errno ENAMETOOLONG if "
                                                                                   "the name of a file it creates is "
                                                                                   "longer than 4096 bytes")
                                                                       ORVIK_RAISE_INTERRUPT ORVIK_RAISE_GONE
                                                                           ORVIK_DOC_END,
           released)
      .def("read", &Read, arg("handle_id"), arg("size") = -1, arg("offset") = 0,
           ORVIK_DOC("Read data from an open file.") ORVIK_ARGS ORVIK_ARG("handle_id: File handle ID from open()")
               ORVIK_ARG("size: Number of bytes to read (-1 for entire file, default: -1)")
                   ORVIK_ARG("offset: Offset in file to read from (default: 0)")
                       ORVIK_RETURNS("Bytes read from file") ORVIK_RAISES ORVIK_RAISE_HANDLE ORVIK_RAISE_STALE
                           ORVIK_RAISE("OSError: errno EBADF if the file was opened \"w\" or \"a\"")
                               ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def("write", &Write, arg("handle_id"), arg("data"), arg("offset") = 0,
           ORVIK_DOC("Write data to an open file.") ORVIK_ARGS ORVIK_ARG("handle_id: File handle ID from open()")
               ORVIK_ARG("data: Bytes to write") ORVIK_ARG(
                   "offset: Offset in file to write to (default: 0; a handle keeps no position, so "
                   "successive writes without an offset all land at 0)")
                   ORVIK_RETURNS("Number of bytes written") ORVIK_RAISES ORVIK_RAISE_HANDLE ORVIK_RAISE_STALE
                       ORVIK_RAISE("OSError: errno EBADF if the file was opened \"r\"")
                           ORVIK_RAISE("OSError: errno ENOSPC if the local disk is full") ORVIK_RAISE_LOST
                               ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def(
          "close", [](Wrapper& w, uint64_t handleId) { w.Close(handleId, RaisePendingSignals); }, arg("handle_id"),
          ORVIK_DOC("Close an open file.") ORVIK_ARGS ORVIK_ARG("handle_id: File handle ID from open()")
              ORVIK_RAISES ORVIK_RAISE_HANDLE ORVIK_RAISE(
                  "OSError: errno ENOLCK if the handle's lock was lost before its changes were flushed; the file "
                  "is closed all the same")
                  ORVIK_RAISE("OSError: errno ESTALE if the handle changed the file and another daemon deleted "
                              "it meanwhile (filename: the path opened); the file is closed all the same")
                      ORVIK_RAISE("KeyboardInterrupt: On Ctrl-C while its changes are flushed; the close goes on alone")
                      ORVIK_RAISE_GONE ORVIK_DOC_END,
          released)
      .def("create", &Wrapper::Create, arg("path"),
           ORVIK_DOC("Create a new file.") ORVIK_ARGS ORVIK_ARG("path: File path") ORVIK_RETURNS("File handle ID")
               ORVIK_RAISES ORVIK_RAISE("FileExistsError: If an entry of that name exists")
                   ORVIK_RAISE("FileNotFoundError: If the parent directory does not exist")
                       ORVIK_RAISE("PermissionError: If the parent may not be written")
                           ORVIK_RAISE("OSError: errno ENAMETOOLONG if the new name is longer than 4096 bytes")
                               ORVIK_RAISE("BlockingIOError: If another daemon holds the lock of the directory the name is made in")
                                   ORVIK_RAISE_GONE ORVIK_DOC_END,
           released)
      .def("delete", &Wrapper::Delete, arg("path"),
           ORVIK_DOC("Delete a file.") ORVIK_ARGS ORVIK_ARG("path: File path to delete") ORVIK_RAISES
               ORVIK_RAISE("FileNotFoundError: If the path does not exist")
                   ORVIK_RAISE("IsADirectoryError: If the path names a directory (see delete_dir)")
                       ORVIK_RAISE("PermissionError: If the file may not be deleted") ORVIK_RAISE_GONE
                           ORVIK_DOC_END,
           released)
      .def("move", &Wrapper::Move, arg("src_path"), arg("dst_path"),
           ORVIK_DOC("Move/rename a file or directory.") ORVIK_ARGS ORVIK_ARG("src_path: Source path")
               ORVIK_ARG("dst_path: Destination path") ORVIK_RAISES
                   ORVIK_RAISE("FileNotFoundError: If src_path or the parent of dst_path does not exist")
                       ORVIK_RAISE("FileExistsError: If an entry named dst_path exists")
                           ORVIK_RAISE("PermissionError: If either side may not be changed")
                               ORVIK_RAISE("OSError: errno ENAMETOOLONG if the new name is longer than 4096 bytes")
                                   ORVIK_RAISE("BlockingIOError: If another daemon holds the lock of the directory the name is made in")
                                       ORVIK_RAISE_GONE ORVIK_DOC_END,
           released)
      .def("file_exists", &Wrapper::FileExists, arg("path"),
           ORVIK_DOC("Check if file exists.") ORVIK_ARGS ORVIK_ARG("path: File path")
               ORVIK_RETURNS("True if file exists, False otherwise") ORVIK_RAISES ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def(
          "get_entry", [](Wrapper& w, const std::string& path) { return Internal::EntryDict(w.GetEntry(path)); },
          arg("path"),
          ORVIK_DOC("Get file/directory entry information.") ORVIK_ARGS ORVIK_ARG("path: File or directory path")
              ORVIK_RETURNS("Dictionary containing entry metadata (name, size, type, times, etc.):")
                  ORVIK_ENTRY_KEYS ORVIK_RAISES ORVIK_RAISE("FileNotFoundError: If the path does not exist")
                      ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def(
          "get_size", [](Wrapper& w) { return Internal::SizeDict(w.GetSize()); },
          ORVIK_DOC("Get filesystem size information.") "\n\n" ORVIK_DOC_16
              "As the hub counts it: about a second behind a change, current after sync_all()."
              ORVIK_RETURNS("Dictionary containing size statistics (entries, data, storage)") ORVIK_RAISES
                  ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def(
          "get_statistics",
          [](Wrapper& w) { return Internal::StatisticsDict(w.GetStatistics()); },
          ORVIK_DOC("Get filesystem statistics.")
              ORVIK_RETURNS("Dictionary containing filesystem statistics (entry counts, sizes)") ORVIK_RAISES
                  ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def(
          "sync_all", [](Wrapper& w) { w.SyncAll(RaisePendingSignals); },
           ORVIK_DOC("Synchronize all pending changes to the hub.") "\n\n" ORVIK_DOC_16
               "Flushes all pending metadata and data changes to ensure they are\n" ORVIK_DOC_16
               "propagated to the OrvikHub and become visible to other clients.\n\n" ORVIK_DOC_16
               "Raises:\n" ORVIK_DOC_20 "RuntimeError: If sync fails" ORVIK_RAISE(
                   "TimeoutError: If the hub does not answer in time") ORVIK_RAISE_INTERRUPT ORVIK_RAISE_GONE
                   ORVIK_DOC_END,
           released)
      .def(
          "set_end_of_file",
          [](Wrapper& w, const std::string& path, const py::int_& size) {
            // The size is a Python integer, so it must be read while the lock is held; this is why
            // the release is a local scope and not the call guard. A refused size leaves the file
            // untouched.
            const uint64_t to = NotNegative(size, "The size");
            py::gil_scoped_release released;
            // Goes by path and needs no open handle, so the EBADF and ESTALE cases of the variant
            // by handle are not listed for it.
            w.SetEndOfFile(path, to);
          },
          arg("path"), arg("size"),
           ORVIK_DOC("Truncate or extend file to specified size.") ORVIK_ARGS ORVIK_ARG("path: File path to truncate")
               ORVIK_ARG("size: New file size in bytes") ORVIK_RAISES
                   ORVIK_RAISE("FileNotFoundError: If the path does not exist")
                       ORVIK_RAISE("PermissionError: If the file may not be written") ORVIK_RAISE_GONE
                           ORVIK_DOC_END)
      .def(
          "set_end_of_file_by_handle",
          [](Wrapper& w, uint64_t handleId, const py::int_& size) {
            // The two numbers are refused differently. handle_id is converted by the binding
            // library, so -1 there is a TypeError about the arguments; a size of -1 gets through
            // to NotNegative and becomes EINVAL.
            const uint64_t to = NotNegative(size, "The size");
            py::gil_scoped_release released;
            w.SetEndOfFileByHandle(handleId, to);
          },
          arg("handle_id"), arg("size"),
           ORVIK_DOC("Truncate or extend file to specified size using file handle.") ORVIK_ARGS
               ORVIK_ARG("handle_id: File handle ID from open()") ORVIK_ARG("size: New file size in bytes")
                   ORVIK_RAISES ORVIK_RAISE_HANDLE ORVIK_RAISE_STALE ORVIK_RAISE("OSError: errno EBADF if the file was opened \"r\"")
                       ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def(
          "lock_byte_range",
          [](Wrapper& w, uint64_t handleId, const py::int_& offset, const py::int_& length,
             const std::string& lockType, bool blocking) {
            // Both ends of the range are checked before the wait begins, the offset first, so a
            // bad length fails at once even when blocking is True.
            const uint64_t from = NotNegative(offset, "The offset");
            const uint64_t count = NotNegative(length, "The length");
            // A blocking call can wait long, and the holder of the range may be another Python
            // thread of this process. If the interpreter lock were kept, that thread could never
            // run to unlock the range, and the wait would not end.
            py::gil_scoped_release unlocked;
            // False is an ordinary result here, for a range that is taken when blocking is False;
            // other failures are thrown. A signal handler that raises ends the wait through
            // RaisePendingSignals.
            return w.LockByteRange(handleId, from, count, lockType, blocking, RaisePendingSignals);
          },
          arg("handle_id"), arg("offset"), arg("length"), arg("lock_type"), arg("blocking") = true,
          ORVIK_DOC("Lock a byte range of an open file.") "\n"
              ORVIK_TEXT("Byte-range locks never conflict with the whole-file lock of open().") ORVIK_ARGS
                  ORVIK_ARG("handle_id: File handle ID from open()")
                      ORVIK_ARG("offset: Start offset of the byte range to lock")
                          ORVIK_ARG("length: Length of the byte range to lock; 0: to the end of the file, however it grows")
                              ORVIK_ARG("lock_type: Lock type - \"exclusive\", \"shared\"/\"read\", or \"write\"")
                                  ORVIK_ARG("blocking: If True (default), wait for lock. If False, fail immediately.")
                                      ORVIK_RETURNS("True if lock acquired, False if non-blocking and lock unavailable")
                                          ORVIK_RAISES ORVIK_RAISE_HANDLE ORVIK_RAISE_STALE
                                              ORVIK_RAISE("ValueError: If lock_type is unknown")
                                                  ORVIK_RAISE_LOST ORVIK_RAISE_INTERRUPT ORVIK_RAISE_GONE
                                                      ORVIK_DOC_END)
      .def(
          "unlock_byte_range",
          [](Wrapper& w, uint64_t handleId, const py::int_& offset, const py::int_& length) {
            // The same checks as in lock_byte_range, so both calls turn the same Python arguments
            // into the same offset and count, and an unlock can name exactly the range that was
            // locked.
            const uint64_t from = NotNegative(offset, "The offset");
            const uint64_t count = NotNegative(length, "The length");
            // Given up only after both integers are read. No signal check is passed on to
            // UnlockByteRange, so Ctrl-C does not cut this call short.
            py::gil_scoped_release released;
            w.UnlockByteRange(handleId, from, count);
          },
          arg("handle_id"), arg("offset"), arg("length"),
           ORVIK_DOC("Unlock a byte range of an open file.") ORVIK_ARGS
               ORVIK_ARG("handle_id: File handle ID from open()")
                   ORVIK_ARG("offset: Start offset of the byte range to unlock")
                       ORVIK_ARG("length: Length of the byte range to unlock, as it was locked") ORVIK_RAISES ORVIK_RAISE_HANDLE ORVIK_RAISE_STALE ORVIK_RAISE_LOST
                           ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def("unlock_all_byte_ranges", &Wrapper::UnlockAllByteRanges, arg("handle_id"),
           ORVIK_DOC("Unlock all byte ranges on an open file.") ORVIK_ARGS
               ORVIK_ARG("handle_id: File handle ID from open()") ORVIK_RAISES ORVIK_RAISE_HANDLE ORVIK_RAISE_STALE ORVIK_RAISE_LOST ORVIK_RAISE_GONE
                   ORVIK_DOC_END,
           released)
      .def("get_id", &Wrapper::GetId,
           ORVIK_DOC("Get the kelsum ID.") ORVIK_RETURNS("Kelsum unique identifier string") ORVIK_RAISES
               ORVIK_RAISE_GONE ORVIK_DOC_END)
      .def("get_name", &Wrapper::GetName,
           ORVIK_DOC("Get the kelsum name.") ORVIK_RETURNS("Human-readable kelsum name") ORVIK_RAISES
               ORVIK_RAISE_GONE ORVIK_DOC_END);
}

}  // namespace PythonModule
