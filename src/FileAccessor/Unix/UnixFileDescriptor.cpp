#include "FileAccessor/Unix/UnixFileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileAccessor/Unix/IoErrors.h"

void UnixFileDescriptor::AdjustOpenFlags(bool, int&) {}

void UnixFileDescriptor::OnOpened(bool) {}

void UnixFileDescriptor::Flush() {
  if (::fsync(fd_) < 0) {
    ThrowIoError("flush failed");
  }
}

void UnixFileDescriptor::Open(const std::string& path, FileAccessMode mode, bool writeCache, bool pageCache) {
  if (fd_ != -1) {
    // Opening over an open descriptor would leak it.
    ORVIK_THROW(InvalidStateException("The file accessor is already open."), path);
  }
  int flags;
  switch (mode) {
    case FileAccessMode::ReadWrite:
      flags = O_RDWR;
      break;
    case FileAccessMode::ReadOnly:
      flags = O_RDONLY;
      break;
    default:
      // No system call failed: an error number left from earlier calls
      // would only mislead.
      ThrowIoError("File access mode not implemented", 0);
  }
  if (!writeCache) {
    flags |= O_SYNC;
  }
  AdjustOpenFlags(pageCache, flags);
  // Never inherited by a child process, never opened through a link.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) {
    ThrowIoError("open failed");
  }
  fd_ = fd;
  OnOpened(pageCache);
}

void UnixFileDescriptor::Close() {
  if (fd_ == -1) {
    return;
  }
  const int result = ::close(fd_);
  fd_ = -1;
  if (result < 0) {
    ThrowIoError("close failed");
  }
}

uint64_t UnixFileDescriptor::GetSize() {
  struct stat status {};
  if (::fstat(fd_, &status) == -1) {
    ThrowIoError("getSize failed");
  }
  return static_cast<uint64_t>(status.st_size);
}

void UnixFileDescriptor::Truncate(uint64_t size) {
  if (GetSize() < size) {
    Preallocate(size);
    return;
  }
  if (::ftruncate(fd_, static_cast<off_t>(size)) < 0) {
    ThrowIoError("Truncate failed");
  }
}
