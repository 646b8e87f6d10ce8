// The Linux file descriptor: O_DIRECT without the page cache, fallocate to
// grow files.
#pragma once

#include "FileAccessor/Unix/UnixFileDescriptor.h"

class LinuxFileDescriptor : public UnixFileDescriptor {
 public:
  void AdjustOpenFlags(bool pageCache, int& openFlags) override;
  // fallocate from the current size to `size`; "Preallocate failed".
  void Preallocate(uint64_t size) override;
};
