// The extension module orvik_test_errors of the pytest run: it throws every
// native exception type of the shared table from outside orvik_native, so
// that the translators the built module installed in the binding library's
// shared state meet them as they meet those of any other module.
#include <pybind11/pybind11.h>

#include "NativeErrorCases.h"

PYBIND11_MODULE(orvik_test_errors, module) { native_errors::Define(module); }
