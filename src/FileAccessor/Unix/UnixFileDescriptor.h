// Owner of one POSIX file descriptor; the file accessors forward their
// control operations to it.
#pragma once

#include <cstdint>
#include <string>

#include "FileAccessor/FileAccessor.h"

class UnixFileDescriptor {
 public:
  UnixFileDescriptor() = default;
  // Does not close: the owning accessor closes first.
  virtual ~UnixFileDescriptor() = default;
  UnixFileDescriptor(const UnixFileDescriptor&) = delete;
  UnixFileDescriptor& operator=(const UnixFileDescriptor&) = delete;

  // Host hooks around open(): extra open flags, work after a successful open.
  virtual void AdjustOpenFlags(bool pageCache, int& openFlags);
  virtual void OnOpened(bool pageCache);
  // Grows the file to `size` with allocated blocks (reached from Truncate).
  virtual void Preallocate(uint64_t size) = 0;
  // fsync; "flush failed".
  virtual void Flush();

  // open(path) with O_RDWR or O_RDONLY, O_SYNC without writeCache and the
  // host's flags; never creates the file. "open failed" leaves it closed.
  void Open(const std::string& path, FileAccessMode mode, bool writeCache, bool pageCache);
  // Closes when open; closed afterwards whatever close() returned.
  void Close();
  uint64_t GetSize();
  // Below the current size ftruncate, above it Preallocate.
  void Truncate(uint64_t size);

  int Descriptor() const { return fd_; }
  bool IsOpen() const { return fd_ != -1; }

 protected:
  int fd_ = -1;
};
