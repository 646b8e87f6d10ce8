#include "Python/ExceptionTranslation.h"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ObjectStore/Common/HttpStoreClientException.h"

namespace PythonModule {

namespace {

constexpr char kUnknownText[] = "An unknown exception occurred in the native layer.";

void Raise(PyObject* type, const std::string& text) { PyErr_SetString(type, text.c_str()); }

template <typename E>
std::string HttpText(const E& e) {
  return std::string(GetExceptionText(e)) + " [HTTP " + std::to_string(e.StatusCode()) + "]";
}

// An OSError whose errno is `code`, as the interpreter's own file calls raise.
void RaiseOsError(int code, const char* text) {
  PyObject* arguments = Py_BuildValue("(is)", code, text);
  if (arguments == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OSError, text);
    return;
  }
  PyErr_SetObject(PyExc_OSError, arguments);
  Py_DECREF(arguments);
}

void TranslateDataStoreExceptions(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const LockingException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const DataStoreNotFoundException& e) {
    Raise(PyExc_KeyError, GetExceptionTextWithArgument(e));
  } catch (const DataStoreAlreadyExistsException& e) {
    Raise(PyExc_FileExistsError, GetExceptionTextWithArgument(e));
  } catch (const DataStoreHasLinkedFilesException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const DataStoresException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  }
}

void TranslateFileSystemExceptions(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const InvalidPathException& e) {
    Raise(PyExc_FileNotFoundError, GetExceptionTextWithArgument(e));
  } catch (const FileExistsException& e) {
    Raise(PyExc_FileExistsError, GetExceptionTextWithArgument(e));
  } catch (const DirExistsException& e) {
    Raise(PyExc_FileExistsError, GetExceptionTextWithArgument(e));
  } catch (const NotDirException& e) {
    Raise(PyExc_NotADirectoryError, GetExceptionTextWithArgument(e));
  } catch (const IsDirException& e) {
    Raise(PyExc_IsADirectoryError, GetExceptionText(e));
  } catch (const DirNotEmptyException& e) {
    Raise(PyExc_OSError, GetExceptionText(e));
  } catch (const FileReadOnlyException& e) {
    Raise(PyExc_PermissionError, GetExceptionText(e));
  } catch (const CannotCreateEntryException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const SymlinkTooDeepException& e) {
    Raise(PyExc_OSError, GetExceptionText(e));
  } catch (const FileSystemException& e) {
    Raise(PyExc_OSError, GetExceptionText(e));
  } catch (const HttpStoreClientException& e) {
    Raise(PyExc_ConnectionError, HttpText(e));
  }
}

void TranslateAuthExceptions(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const WrongCredentialsException& e) {
    Raise(PyExc_PermissionError, GetExceptionText(e));
  } catch (const NoKelsumPermissionsException& e) {
    Raise(PyExc_PermissionError, GetExceptionText(e));
  } catch (const AuthorizationException& e) {
    Raise(PyExc_PermissionError, GetExceptionText(e));
  } catch (const UnauthorizedException& e) {
    Raise(PyExc_PermissionError, GetExceptionText(e));
  } catch (const InvalidSessionException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const ScramException& e) {
    Raise(PyExc_PermissionError, GetExceptionText(e));
  } catch (const CryptoException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  }
}

void TranslateConfigExceptions(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const InvalidConfigException& e) {
    Raise(PyExc_ValueError, GetExceptionText(e));
  } catch (const InvalidArgumentException& e) {
    Raise(PyExc_ValueError, GetExceptionText(e));
  } catch (const InvalidKeyException& e) {
    Raise(PyExc_KeyError, GetExceptionText(e));
  } catch (const InvalidStateException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  }
}

void TranslateNetworkExceptions(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const TimeoutException& e) {
    Raise(PyExc_TimeoutError, GetExceptionText(e));
  } catch (const TransportException& e) {
    Raise(PyExc_ConnectionError, GetExceptionText(e));
  } catch (const HttpException& e) {
    Raise(PyExc_RuntimeError, HttpText(e));
  } catch (const IoException& e) {
    Raise(PyExc_IOError, GetExceptionText(e));
  }
}

void TranslateCoreExceptions(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const NotImplementedException& e) {
    Raise(PyExc_NotImplementedError, GetExceptionText(e));
  } catch (const TerminateClientException& e) {
    Raise(PyExc_SystemExit, GetExceptionText(e));
  } catch (const OperationCancelledException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const InitException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const InternalErrorException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const ServiceException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const SystemException& e) {
    Raise(PyExc_OSError, GetExceptionText(e));
  } catch (const NotEnoughDiskSpaceException& e) {
    RaiseOsError(ENOSPC, GetExceptionText(e));
  } catch (const KelsumVersionException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const KeyStackVersionException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const ClientVersionException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const ClientRejectedException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const KelsumStartupException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const DataCorruptedException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const MetadataCorruptedException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const ConflictException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const AssertionFailedException& e) {
    Raise(PyExc_AssertionError, GetExceptionText(e));
  } catch (const std::invalid_argument& e) {
    Raise(PyExc_ValueError, GetExceptionText(e));
  } catch (const std::system_error& e) {
    // The module's own refusals in the system's terms (a write through a
    // handle opened to read: EBADF) carry the errno Python programs test.
    RaiseOsError(e.code().value(), GetExceptionText(e));
  } catch (const std::runtime_error& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const std::exception& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  }
}

void TranslateUnknownException(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (...) {
    Raise(PyExc_RuntimeError, kUnknownText);
  }
}

}  // namespace

const char* GetExceptionText(const std::exception& e) { return GetOriginalExceptionMessage(e); }

std::string GetExceptionTextWithArgument(const std::exception& e) {
  std::string text = GetExceptionText(e);
  if (const auto* details = dynamic_cast<const ExceptionDetails*>(&e)) {
    if (!details->AdditionalArguments().empty()) {
      text += ": " + details->AdditionalArguments().front();
    }
  }
  return text;
}

void RegisterExceptionTranslators() {
  pybind11::register_exception_translator(&TranslateUnknownException);
  pybind11::register_exception_translator(&TranslateCoreExceptions);
  pybind11::register_exception_translator(&TranslateNetworkExceptions);
  pybind11::register_exception_translator(&TranslateConfigExceptions);
  pybind11::register_exception_translator(&TranslateAuthExceptions);
  pybind11::register_exception_translator(&TranslateFileSystemExceptions);
  pybind11::register_exception_translator(&TranslateDataStoreExceptions);
}

}  // namespace PythonModule
