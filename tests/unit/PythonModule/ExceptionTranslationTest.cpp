// Every native exception type as Python meets it: thrown by a native
// function called from Python inside the interpreter that holds the module's
// translators, it arrives as one built-in Python exception with the text
// given where it was raised.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "EmbeddedPython.h"
#include "ObjectStore/Common/HttpStoreClientException.h"
#include "Python/ExceptionTranslation.h"
#include "Python/InterpreterVersion.h"

namespace {

namespace py = pybind11;

// What each case throws, by name, for the native function below.
std::map<std::string, std::function<void()>>& Throwers() {
  static std::map<std::string, std::function<void()>> throwers;
  return throwers;
}

}  // namespace

PYBIND11_EMBEDDED_MODULE(native_errors, module) {
  module.def("throw_case", [](const std::string& name) { Throwers().at(name)(); });
}

namespace {

struct Case {
  std::string name;
  std::function<void()> thrower;
  std::string pythonType;
  std::string text;
};

#define ORVIK_CASE(Type, python, ...)                         \
  Case {                                                      \
#Type, [] { ORVIK_THROW(Type(__VA_ARGS__)); }, python, "" \
  }

std::vector<Case> Cases() {
  const HttpException http("https://example.test/a", "GET", 404, {}, "gone");
  const HttpStoreClientException store("https://bucket.test/o", "PUT", 403, {}, "denied", "AccessDenied");
  std::vector<Case> cases = {
      // Data stores.
      ORVIK_CASE(LockingException, "RuntimeError", "T"),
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
      ORVIK_CASE(NotEnoughDiskSpaceException, "OSError", "T"),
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
      {"std::out_of_range", [] { throw std::out_of_range("T"); }, "RuntimeError", "T"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, "RuntimeError", std::bad_alloc().what()},
      {"ActorStoppedException", [] { throw ActorStoppedException(); }, "RuntimeError", "ActorStoppedException"},
      {"not a std::exception", [] { throw 42; }, "RuntimeError",
       "An unknown exception occurred in the native layer."},
  };
  for (Case& c : cases) {
    if (c.text.empty()) {
      c.text = "T";
    }
  }
  return cases;
}

class ExceptionTranslationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    python_test::EnsureInterpreter();
    // The module's import registers the translators, as in a Python program.
    py::module_::import("orvik_native");
  }
};

TEST_F(ExceptionTranslationTest, EachNativeTypeArrivesAsItsPythonExceptionWithTheTextGivenWhereItWasRaised) {
  for (const Case& c : Cases()) {
    Throwers()[c.name] = c.thrower;
  }
  py::dict scope;
  py::list names;
  for (const Case& c : Cases()) {
    names.append(c.name);
  }
  scope["names"] = names;
  const py::dict result = python_test::Run(R"(
import native_errors
seen = {}
for name in names:
    try:
        native_errors.throw_case(name)
        seen[name] = None
    except BaseException as e:
        seen[name] = (type(e).__name__, e.args, getattr(e, "errno", None), getattr(e, "strerror", None))
)",
                                           scope);
  const py::dict seen = result["seen"];
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const py::object outcome = seen[py::str(c.name)];
    ASSERT_FALSE(outcome.is_none()) << "nothing raised";
    const py::tuple t = outcome;
    EXPECT_EQ(t[0].cast<std::string>(), c.pythonType);
    const py::tuple args = t[1];
    if (c.name == "NotEnoughDiskSpaceException") {
      // errno 28 (ENOSPC) and the text as the error's strerror.
      EXPECT_EQ(t[2].cast<int>(), 28);
      EXPECT_EQ(t[3].cast<std::string>(), c.text);
      continue;
    }
    ASSERT_EQ(args.size(), 1u);
    const std::string text = args[0].cast<std::string>();
    EXPECT_EQ(text, c.text);
    // The wrapper's decorations never reach Python.
    for (const char* decoration : {"Exception in ", "Function: ", "Type: ", "What: ", ".cpp"}) {
      EXPECT_EQ(text.find(decoration), std::string::npos) << decoration;
    }
  }
}

TEST_F(ExceptionTranslationTest, IoExceptionIsAnOSErrorAndTerminateClientEndsTheProgramWithItsText) {
  Throwers()["io"] = [] { ORVIK_THROW(IoException("disk")); };
  Throwers()["terminate"] = [] { ORVIK_THROW(TerminateClientException("bye")); };
  python_test::Run(R"(
import native_errors
try:
    native_errors.throw_case("io")
    raise AssertionError("nothing raised")
except OSError as e:
    assert isinstance(e, IOError) and str(e) == "disk"
try:
    native_errors.throw_case("terminate")
    raise AssertionError("nothing raised")
except SystemExit as e:
    assert e.code == "bye", e.code
)");
}

TEST(ExceptionTextTest, TheOwnTextIsTheOriginalMessageAndTheArgumentTextAddsTheFirstArgumentOnly) {
  try {
    ORVIK_THROW(InvalidPathException("T"), std::string("a"), std::string("b"));
  } catch (const std::exception& e) {
    EXPECT_STREQ(PythonModule::GetExceptionText(e), "T");
    EXPECT_EQ(PythonModule::GetExceptionTextWithArgument(e), "T: a");
  }
  const std::runtime_error plain("plain");
  EXPECT_STREQ(PythonModule::GetExceptionText(plain), "plain");
  EXPECT_EQ(PythonModule::GetExceptionTextWithArgument(plain), "plain");
}

TEST(InterpreterVersionTest, OnlyTheVersionTheModuleWasBuiltForIsAccepted) {
  struct VersionCase {
    const char* compiled;
    const char* runtime;
    bool accepted;
  };
  const VersionCase cases[] = {
      {"3.13", "3.13.0 (main, Oct 1 2024) [GCC 12]", true},
      {"3.13", "3.13.7+ (heads/3.13:abc)", true},
      {"3.13", "3.13", true},
      {"3.13", "3.12.4 (main)", false},
      {"3.13", "3.14.0", false},
      {"3.13", "3.130", false},
      {"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
      {"3.11", "3.1", false},
      {"3.11", "", false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.runtime);
    const auto mismatch = PythonModule::InterpreterVersionMismatch(c.compiled, c.runtime);
    EXPECT_EQ(!mismatch.has_value(), c.accepted);
    if (mismatch) {
      EXPECT_EQ(*mismatch, std::string("Python version mismatch: module was compiled for Python ") + c.compiled +
                               ", but the interpreter version is incompatible: " + c.runtime + ".");
    }
  }
}

}  // namespace
