// Every native exception type as Python meets it: thrown by a native
// function called from Python inside the interpreter that holds the module's
// translators, it arrives as one built-in Python exception with the text
// given where it was raised. The table is shared with the pytest run that
// throws the same cases from an extension module of its own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "EmbeddedPython.h"
#include "NativeErrorCases.h"
#include "Python/ExceptionTranslation.h"
#include "Python/InterpreterVersion.h"

PYBIND11_EMBEDDED_MODULE(native_errors, module) { native_errors::Define(module); }

namespace {

namespace py = pybind11;

class ExceptionTranslationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    python_test::EnsureInterpreter();
    // The module's import registers the translators, as in a Python program.
    py::module_::import("orvik_native");
  }
};

TEST_F(ExceptionTranslationTest, EachNativeTypeArrivesAsItsPythonExceptionWithTheTextGivenWhereItWasRaised) {
  const py::dict result = python_test::Run(R"(
import native_errors
seen = {}
for name, _, _, _ in native_errors.cases():
    try:
        native_errors.throw_case(name)
        seen[name] = None
    except BaseException as e:
        seen[name] = (type(e).__name__, e.args, getattr(e, "errno", None), getattr(e, "strerror", None))
)");
  const py::dict seen = result["seen"];
  for (const native_errors::Case& c : native_errors::Cases()) {
    SCOPED_TRACE(c.name);
    const py::object outcome = seen[py::str(c.name)];
    ASSERT_FALSE(outcome.is_none()) << "nothing raised";
    const py::tuple t = outcome;
    EXPECT_EQ(t[0].cast<std::string>(), c.pythonType);
    const py::tuple args = t[1];
    if (c.errorNumber != 0) {
      // The errno (28, ENOSPC) and the text as the error's strerror.
      EXPECT_EQ(t[2].cast<int>(), c.errorNumber);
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
  python_test::Run(R"(
import native_errors
try:
    native_errors.throw_case("IoException")
    raise AssertionError("nothing raised")
except OSError as e:
    assert isinstance(e, IOError) and str(e) == "T"
try:
    native_errors.throw_case("TerminateClientException")
    raise AssertionError("nothing raised")
except SystemExit as e:
    assert e.code == "T", e.code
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
                               ", but the interpreter version is incompatible: " + c.runtime +
                               ". Import it with Python " + c.compiled +
                               ", the interpreter it was built for (Debian 12's /usr/bin/python3 is Python 3.11).");
    }
  }
}

}  // namespace
