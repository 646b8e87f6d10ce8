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
    return std::make_exception_ptr(ExceptionWrapper<NotEnoughDiskSpaceException>(
        NotEnoughDiskSpaceException(text), __PRETTY_FUNCTION__, __FILE__, __LINE__));
  }
  return std::make_exception_ptr(
      ExceptionWrapper<IoException>(IoException(text), __PRETTY_FUNCTION__, __FILE__, __LINE__));
}

void ThrowIoError(const std::string& context, std::optional<int> errorNumber) {
  std::rethrow_exception(HandleIoError(context, errorNumber.value_or(errno)));
}
