/*
 * Builds one fixed table of native exceptions paired with the Python type, text and errno expected
 * for each, and exposes it to C++ and Python. The table is made once, on first use, and both
 * Python functions read that same table. A Python test lists the rows, then passes a row's name
 * back to have its exception thrown inside a bound call, so that it crosses pybind11's translation
 * like any other native error. The expectations are only data here: comparing them with what
 * arrives is left to the caller.
 */
#include "NativeErrorCases.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ObjectStore/Common/HttpStoreClientException.h"

namespace native_errors {

namespace py = pybind11;

namespace {

// Shorthand for a row whose name is the type's own name and whose errno stays 0. The constructor
// arguments are evaluated inside the lambda, at each throw, and since it captures nothing they
// can't refer to locals of MakeCases. The text is left empty as a mark for the loop at the end of
// MakeCases, which turns it into "T", so a row with any other message has to be written out in
// full.
#define ORVIK_CASE(Type, python, ...)                         \
  Case {                                                      \
#Type, [] { ORVIK_THROW(Type(__VA_ARGS__)); }, python, "" \
  }

// The rows written out in full are those that attach arguments, capture an object, carry an errno
// or expect a text other than the plain message. An argument given to ORVIK_THROW is expected
// after the message: "T" with "/p" becomes "T: /p", and with "/p" and "/q" still "T: /p".
// IsDirException is the exception, expected as "T" alone.
std::vector<Case> MakeCases() {
  // These two are captured by value, because the throwers run long after this function's locals
  // are gone. The expected texts come from the same objects' what() plus the status, such as "
  // [HTTP 404]", so the table doesn't repeat how what() is worded.
  const HttpException http("https://example.test/a", "GET", 404, {}, "gone");
  const HttpStoreClientException store("https://bucket.test/o", "PUT", 403, {}, "denied", "AccessDenied");
  std::vector<Case> cases = {
      // Data stores.
      ORVIK_CASE(LockingException, "BlockingIOError", "T"),
      {"DataStoreNotFoundException", [] { ORVIK_THROW(DataStoreNotFoundException("T"), std::string("N")); },
       "KeyError", "T: N"},
      {"DataStoreAlreadyExistsException",
       [] { ORVIK_THROW(DataStoreAlreadyExistsException("T"), std::string("N")); }, "FileExistsError", "T: N"},
      ORVIK_CASE(DataStoreHasLinkedFilesException, "RuntimeError", "T"),
      ORVIK_CASE(DataStoresException, "RuntimeError", "T"),
      ORVIK_CASE(DataStoreObjectAccessException, "RuntimeError", "T"),
      // File system.
      {"InvalidPathException", [] { ORVIK_THROW(InvalidPathException("T"), std::string("/p")); },
       "FileNotFoundError", "T: /p"},
      {"InvalidPathException without arguments", [] { ORVIK_THROW(InvalidPathException("T")); }, "FileNotFoundError",
       "T"},
      {"InvalidPathException with two arguments",
       [] { ORVIK_THROW(InvalidPathException("T"), std::string("/p"), std::string("/q")); }, "FileNotFoundError",
       "T: /p"},
      {"FileExistsException", [] { ORVIK_THROW(FileExistsException("T"), std::string("/p")); }, "FileExistsError",
       "T: /p"},
      {"DirExistsException", [] { ORVIK_THROW(DirExistsException("T"), std::string("/p")); }, "FileExistsError",
       "T: /p"},
      {"NotDirException", [] { ORVIK_THROW(NotDirException("T"), std::string("/p")); }, "NotADirectoryError",
       "T: /p"},
      {"IsDirException", [] { ORVIK_THROW(IsDirException("T"), std::string("/p")); }, "IsADirectoryError", "T"},
      ORVIK_CASE(DirNotEmptyException, "OSError", "T"),
      ORVIK_CASE(FileReadOnlyException, "PermissionError", "T"),
      ORVIK_CASE(CannotCreateEntryException, "RuntimeError", "T"),
      ORVIK_CASE(SymlinkTooDeepException, "OSError", "T"),
      ORVIK_CASE(NameTooLongException, "OSError", "T"),
      ORVIK_CASE(FileSystemException, "OSError", "T"),
      ORVIK_CASE(HttpLinkFileSizeMismatchException, "OSError", "T"),
      {"HttpStoreClientException", [store] { ORVIK_THROW(store); }, "ConnectionError",
       std::string(store.what()) + " [HTTP 403]"},
      ORVIK_CASE(HttpStoreInvalidChecksumException, "RuntimeError", "T"),
      // Authentication.
      {"WrongCredentialsException", [] { ORVIK_THROW(WrongCredentialsException()); }, "PermissionError",
       "Hmm, that didn't work. Please check your username / password."},
      ORVIK_CASE(NoKelsumPermissionsException, "PermissionError", "T"),
      ORVIK_CASE(AuthorizationException, "PermissionError", "T"),
      ORVIK_CASE(UnauthorizedException, "PermissionError", "T"),
      ORVIK_CASE(InvalidSessionException, "RuntimeError", "T"),
      ORVIK_CASE(ScramException, "PermissionError", "T"),
      ORVIK_CASE(CryptoException, "RuntimeError", "T"),
      // Configuration.
      ORVIK_CASE(InvalidConfigException, "ValueError", "T"),
      ORVIK_CASE(InvalidArgumentException, "ValueError", "T"),
      ORVIK_CASE(InvalidKeyException, "KeyError", "T"),
      ORVIK_CASE(InvalidStateException, "RuntimeError", "T"),
      {"InvalidStateWithErrorException", [] { ORVIK_THROW(InvalidStateWithErrorException("T", nullptr)); },
       "RuntimeError", "T"},
      // Network.
      ORVIK_CASE(TimeoutException, "TimeoutError", "T"),
      ORVIK_CASE(TransportException, "ConnectionError", "T"),
      {"HttpException", [http] { ORVIK_THROW(http); }, "RuntimeError", std::string(http.what()) + " [HTTP 404]"},
      ORVIK_CASE(IoException, "OSError", "T"),
      // Core.
      ORVIK_CASE(NotImplementedException, "NotImplementedError", "T"),
      ORVIK_CASE(TerminateClientException, "SystemExit", "T"),
      ORVIK_CASE(OperationCancelledException, "RuntimeError", "T"),
      ORVIK_CASE(InitException, "RuntimeError", "T"),
      ORVIK_CASE(InternalErrorException, "RuntimeError", "T"),
      ORVIK_CASE(ServiceException, "RuntimeError", "T"),
      ORVIK_CASE(SystemException, "OSError", "T"),
      {"NotEnoughDiskSpaceException", [] { ORVIK_THROW(NotEnoughDiskSpaceException("T")); }, "OSError", "T", 28},
      ORVIK_CASE(KelsumVersionException, "RuntimeError", "T"),
      ORVIK_CASE(KeyStackVersionException, "RuntimeError", "T"),
      {"ClientVersionException", [] { ORVIK_THROW(ClientVersionException("T", UnknownSemVer, UnknownSemVer)); },
       "RuntimeError", "T"},
      ORVIK_CASE(ClientRejectedException, "RuntimeError", "T"),
      ORVIK_CASE(KelsumStartupException, "RuntimeError", "T"),
      ORVIK_CASE(DataCorruptedException, "RuntimeError", "T"),
      ORVIK_CASE(MetadataCorruptedException, "RuntimeError", "T"),
      ORVIK_CASE(CriticalKelsumStartupException, "RuntimeError", "T"),
      ORVIK_CASE(ConflictException, "RuntimeError", "T"),
      ORVIK_CASE(AssertionFailedException, "AssertionError", "T"),
      ORVIK_CASE(KeyValueParseException, "AssertionError", "T"),
      {"std::invalid_argument", [] { throw std::invalid_argument("T"); }, "ValueError", "T"},
      {"std::runtime_error", [] { throw std::runtime_error("T"); }, "RuntimeError", "T"},
      {"std::system_error", [] { throw std::system_error(EBADF, std::generic_category(), "T"); }, "OSError",
       std::system_error(EBADF, std::generic_category(), "T").what(), EBADF},
      {"std::out_of_range", [] { throw std::out_of_range("T"); }, "RuntimeError", "T"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, "RuntimeError", std::bad_alloc().what()},
      // The library's what() is its bare class name; its message says what was not found.
      {"Poco::NotFoundException", [] { throw Poco::NotFoundException("rootPath"); }, "RuntimeError",
       "Not found: rootPath"},
      {"ActorStoppedException", [] { throw ActorStoppedException(); }, "RuntimeError", "ActorStoppedException"},
      {"not a std::exception", [] { throw 42; }, "RuntimeError",
       "An unknown exception occurred in the native layer."},
  };
  // Fills in the rows that left their text empty. An exception expected to arrive with a truly
  // empty text therefore can't be described in this table.
  for (Case& c : cases) {
    if (c.text.empty()) {
      c.text = "T";
    }
  }
  return cases;
}

}  // namespace

const std::vector<Case>& Cases() {
  // Initialised on the first call, once even if several threads arrive together. The reference
  // stays valid until static objects are destroyed, so callers may keep it.
  static const std::vector<Case> cases = MakeCases();
  return cases;
}

void Define(py::module_& module) {
  module.def("throw_case", [](const std::string& name) {
    for (const Case& c : Cases()) {
      // The match is exact, spaces included, as in "InvalidPathException with two arguments". The
      // first match wins, so a second row with the same name would never be thrown.
      if (c.name == name) {
        // The exception leaves through this lambda into pybind11's dispatcher, which hands it to
        // the registered translators. The return below is reached only if a thrower comes back
        // without throwing, and Python then gets None.
        c.thrower();
        return;
      }
    }
    // An unknown name arrives as a KeyError too, like InvalidKeyException, but with the name as
    // its text rather than "T".
    throw py::key_error(name);
  });
  module.def("cases", [] {
    py::list table;
    for (const Case& c : Cases()) {
      // The order is what Python code unpacks. The thrower is left out: the name, given to
      // throw_case, stands in for it.
      table.append(py::make_tuple(c.name, c.pythonType, c.text, c.errorNumber));
    }
    return table;
  });
}

}  // namespace native_errors
