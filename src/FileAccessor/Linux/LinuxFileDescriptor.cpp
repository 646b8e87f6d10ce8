#include "FileAccessor/Linux/LinuxFileDescriptor.h"

#include <fcntl.h>

#include "FileAccessor/Unix/IoErrors.h"

void LinuxFileDescriptor::AdjustOpenFlags(bool pageCache, int& openFlags) {
  if (!pageCache) {
    openFlags |= O_DIRECT;
  }
}

void LinuxFileDescriptor::Preallocate(uint64_t size) {
  const uint64_t current = GetSize();
  if (::fallocate(fd_, 0, static_cast<off_t>(current), static_cast<off_t>(size - current)) == -1) {
    ThrowIoError("Preallocate failed");
  }
}
