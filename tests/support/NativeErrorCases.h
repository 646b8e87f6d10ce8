// Every native exception type the module's translators know, with the
// Python exception and text each one must arrive as: one table for the
// tests that throw them inside an embedded interpreter and for the pytest
// run that throws them from an extension module of its own, which meets
// the translators the built orvik_native installed.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace native_errors {

struct Case {
  std::string name;
  std::function<void()> thrower;
  /// The name of the Python exception type.
  std::string pythonType;
  /// The exception's single argument, or its strerror where it carries an
  /// errno.
  std::string text;
  /// The errno the exception carries, 0 for none.
  int errorNumber = 0;
};

const std::vector<Case>& Cases();

/// Defines throw_case(name), which throws the named case's exception, and
/// cases(), the table as tuples (name, Python type, text, errno).
void Define(pybind11::module_& module);

}  // namespace native_errors
