#include "Python/ExceptionTranslation.h"

#include <Poco/Exception.h>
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

// A native text as Python shows it: a path in it may hold a name another
// client stored of other bytes than UTF-8, each of which reads "\xNN"
// (strictly decoded, the text would raise UnicodeDecodeError in the
// error's place). Null, with the error set, only when memory runs out.
PyObject* MessageText(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
}

void Raise(PyObject* type, const std::string& text) {
  PyObject* message = MessageText(text);
  if (message == nullptr) {
    return;
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

// `type` with its text as the only argument, as Raise makes it, and `code`
// as its errno: a program tests the errno, while str() stays the text
// (an OSError shows "[Errno ...]" only once it also has a strerror).
void RaiseWithErrno(PyObject* type, const std::string& text, int code) {
  PyObject* message = MessageText(text);
  if (message == nullptr) {
    return;
  }
  PyObject* error = PyObject_CallFunctionObjArgs(type, message, nullptr);
  Py_DECREF(message);
  if (error == nullptr) {
    return;
  }
  PyObject* number = PyLong_FromLong(code);
  if (number == nullptr || PyObject_SetAttrString(error, "errno", number) != 0) {
    PyErr_Clear();
  }
  Py_XDECREF(number);
  PyErr_SetObject(type, error);
  Py_DECREF(error);
}

// A path as Python's own calls give one (os.fsdecode), as the module gives
// names: bytes of no UTF-8 sequence as U+DC80 to U+DCFF.
void SetText(PyObject* error, const char* name, const std::string& text) {
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (value == nullptr || PyObject_SetAttrString(error, name, value) != 0) {
    PyErr_Clear();
  }
  Py_XDECREF(value);
}

template <typename E>
std::string HttpText(const E& e) {
  return std::string(GetExceptionText(e)) + " [HTTP " + std::to_string(e.StatusCode()) + "]";
}

// An OSError whose errno is `code`, as the interpreter's own file calls raise.
void RaiseOsError(int code, const char* text) {
  PyObject* message = MessageText(text);
  if (message == nullptr) {
    return;
  }
  PyObject* arguments = Py_BuildValue("(iN)", code, message);
  if (arguments == nullptr) {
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
  } catch (const LockLostException& e) {
    // Not "try again": no call on the handle can get its lock back.
    RaiseWithErrno(PyExc_OSError, GetExceptionText(e), ENOLCK);
  } catch (const LockingException& e) {
    // Held by another, a file's lock or the data stores': the conflict a
    // program meets as a lock that would block, as fcntl's own refusal reads.
    RaiseWithErrno(PyExc_BlockingIOError, GetExceptionText(e), EAGAIN);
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
  } catch (const BadHandleError& e) {
    RaiseWithErrno(PyExc_OSError, e.what(), EBADF);
  } catch (const InvalidPathException& e) {
    RaiseWithErrno(PyExc_FileNotFoundError, GetExceptionTextWithArgument(e), ENOENT);
  } catch (const FileExistsException& e) {
    RaiseWithErrno(PyExc_FileExistsError, GetExceptionTextWithArgument(e), EEXIST);
  } catch (const DirExistsException& e) {
    RaiseWithErrno(PyExc_FileExistsError, GetExceptionTextWithArgument(e), EEXIST);
  } catch (const NotDirException& e) {
    RaiseWithErrno(PyExc_NotADirectoryError, GetExceptionTextWithArgument(e), ENOTDIR);
  } catch (const IsDirException& e) {
    RaiseWithErrno(PyExc_IsADirectoryError, GetExceptionText(e), EISDIR);
  } catch (const DirNotEmptyException& e) {
    RaiseWithErrno(PyExc_OSError, GetExceptionText(e), ENOTEMPTY);
  } catch (const FileReadOnlyException& e) {
    RaiseWithErrno(PyExc_PermissionError, GetExceptionText(e), EACCES);
  } catch (const CannotCreateEntryException& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const SymlinkTooDeepException& e) {
    RaiseWithErrno(PyExc_OSError, GetExceptionText(e), ELOOP);
  } catch (const NameTooLongException& e) {
    RaiseWithErrno(PyExc_OSError, GetExceptionText(e), ENAMETOOLONG);
  } catch (const FileSystemException& e) {
    RaiseWithErrno(PyExc_OSError, GetExceptionText(e), EIO);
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
  } catch (const std::overflow_error& e) {
    Raise(PyExc_OverflowError, GetExceptionText(e));
  } catch (const std::runtime_error& e) {
    Raise(PyExc_RuntimeError, GetExceptionText(e));
  } catch (const Poco::Exception& e) {
    // Its what() is only the class's name ("Not found"); the display text
    // adds the message that says what.
    Raise(PyExc_RuntimeError, e.displayText());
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

// `thrown` translated as if it were thrown alone: each translator lets what
// it does not know go on to the next, in the order the binding library
// tries them.
void TranslateAlone(std::exception_ptr thrown);
void TranslatePrefixedFailure(std::exception_ptr thrown);

// The failure inside, translated as if thrown alone, then the paths set on
// the OSError it became. With a filename str() is "[Errno n] text: 'path'",
// as the interpreter's own errors show a path; the full text stays args[0].
void TranslatePathFailure(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const PathFailure& failure) {
    TranslateAlone(failure.inner);
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* number = value == nullptr ? nullptr : PyObject_GetAttrString(value, "errno");
    PyErr_Clear();
    // Only the file-system errors, those with an errno, are about the paths.
    const bool named = number != nullptr && number != Py_None && PyObject_IsInstance(value, PyExc_OSError) == 1;
    Py_XDECREF(number);
    if (named) {
      std::string text = kUnknownText;
      try {
        std::rethrow_exception(failure.inner);
      } catch (const InvalidPathException&) {
        // Nothing is at the path: said as the system says it, with the path
        // after it, where the kelsum's own text would only call the path
        // invalid. The text given stays the first argument.
        text = std::generic_category().message(ENOENT);
      } catch (const std::exception& e) {
        text = GetExceptionText(e);
      } catch (...) {
      }
      SetText(value, "strerror", text);
      SetText(value, "filename", failure.filename);
      if (failure.filename2) {
        SetText(value, "filename2", *failure.filename2);
      }
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
}

// `prefix` put before the text of `error`: the first argument, or the
// second of an OSError made of (errno, text), and its strerror.
void PrefixText(PyObject* error, const std::string& prefix) {
  PyObject* arguments = PyObject_GetAttrString(error, "args");
  if (arguments == nullptr || !PyTuple_Check(arguments)) {
    Py_XDECREF(arguments);
    PyErr_Clear();
    return;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(arguments);
  Py_ssize_t at = -1;
  if (count == 1 && PyUnicode_Check(PyTuple_GET_ITEM(arguments, 0))) {
    at = 0;
  } else if (count >= 2 && PyLong_Check(PyTuple_GET_ITEM(arguments, 0)) &&
             PyUnicode_Check(PyTuple_GET_ITEM(arguments, 1))) {
    at = 1;
  }
  if (at >= 0) {
    PyObject* changed = PyTuple_GetSlice(arguments, 0, count);
    PyObject* text =
        changed == nullptr ? nullptr : PyUnicode_FromFormat("%s%U", prefix.c_str(), PyTuple_GET_ITEM(arguments, at));
    if (text != nullptr) {
      Py_DECREF(PyTuple_GET_ITEM(changed, at));
      PyTuple_SET_ITEM(changed, at, text);
      if (PyObject_SetAttrString(error, "args", changed) != 0) {
        PyErr_Clear();
      }
      PyObject* strerror =
          PyObject_IsInstance(error, PyExc_OSError) == 1 ? PyObject_GetAttrString(error, "strerror") : nullptr;
      if (strerror != nullptr && PyUnicode_Check(strerror)) {
        PyObject* shown = PyUnicode_FromFormat("%s%U", prefix.c_str(), strerror);
        if (shown == nullptr || PyObject_SetAttrString(error, "strerror", shown) != 0) {
          PyErr_Clear();
        }
        Py_XDECREF(shown);
      }
      Py_XDECREF(strerror);
    }
    Py_XDECREF(changed);
  }
  Py_DECREF(arguments);
  PyErr_Clear();
}

void TranslatePrefixedFailure(std::exception_ptr thrown) {
  if (!thrown) {
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const PrefixedFailure& failure) {
    TranslateAlone(failure.Inner());
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
      PrefixText(value, failure.Prefix());
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
}

void TranslateAlone(std::exception_ptr thrown) {
  using Translator = void (*)(std::exception_ptr);
  for (const Translator translate :
       {&TranslatePrefixedFailure, &TranslatePathFailure, &TranslateDataStoreExceptions,
        &TranslateFileSystemExceptions, &TranslateAuthExceptions, &TranslateConfigExceptions,
        &TranslateNetworkExceptions, &TranslateCoreExceptions, &TranslateUnknownException}) {
    try {
      translate(thrown);
      return;
    } catch (...) {
      // Not this translator's type: the next one's.
    }
  }
}

}  // namespace

PrefixedFailure::PrefixedFailure(const std::string& prefix, const std::string& innerText)
    : std::runtime_error(prefix + innerText), inner_(std::current_exception()), prefix_(prefix) {}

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
  pybind11::register_exception_translator(&TranslatePathFailure);
  pybind11::register_exception_translator(&TranslatePrefixedFailure);
}

}  // namespace PythonModule
