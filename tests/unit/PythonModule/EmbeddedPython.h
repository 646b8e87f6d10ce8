// The interpreter of the module's tests: started once for the whole test
// program (an interpreter cannot be started twice in one process), with the
// module orvik_native defined in it as the extension module defines it,
// and Python code run against objects a test hands it.
#pragma once

#include <pybind11/embed.h>

#include <string>

#include <gtest/gtest.h>

namespace python_test {

namespace py = pybind11;

/// Starts the interpreter at the first call; the calling thread holds the
/// interpreter lock afterwards, as the test's thread always does.
void EnsureInterpreter();

/// Runs `code` with the names of `scope` (a dict of the test's objects) as
/// its globals, besides the module imported as `orvik_native`; a Python
/// exception fails the test with its type, text and traceback. Returns the
/// globals after the run.
py::dict Run(const std::string& code, py::dict scope = py::dict());

}  // namespace python_test
