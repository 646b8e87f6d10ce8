#include "FileAccessor/Unix/IoErrors.h"

#include <cerrno>
#include <cstring>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

std::exception_ptr HandleIoError(const std::string& context, int errorNumber) {
  std::string text = context;
  if (errorNumber != 0) {
    text += ": ";
    text += std::strerror(errorNumber);
    text += ".";
  }
  if (errorNumber == ENOSPC) {
    return ORVIK_MAKE_EXCEPTION_PTR(NotEnoughDiskSpaceException(text));
  }
  return ORVIK_MAKE_EXCEPTION_PTR(IoException(text));
}

void ThrowIoError(const std::string& context, std::optional<int> errorNumber) {
  std::rethrow_exception(HandleIoError(context, errorNumber.value_or(errno)));
}
