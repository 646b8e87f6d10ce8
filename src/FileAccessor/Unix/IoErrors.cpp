#include "FileAccessor/Unix/IoErrors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

int CreateEmptyOwnFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    return errno;
  }
  const int narrowed = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  return narrowed != 0 ? narrowed : closed;
}
