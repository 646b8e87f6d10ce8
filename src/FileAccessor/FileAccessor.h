// Synchronous handles on one local file whose layout the caller manages:
// control operations (create, open, close, flush, size, truncate) and data
// operations at explicit byte offsets, with no file position of their own.
// An accessor is used by one caller (its owning actor) at a time; it takes
// no lock. Every failure is an exception: IoException, or
// NotEnoughDiskSpaceException when the system reports ENOSPC (see
// FileAccessor/Unix/IoErrors.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Buffers/MemRange.h"

class BasicMutableBuffer;

enum class FileAccessMode : int32_t {
  ReadWrite = 0,
  ReadOnly = 1,
};

class FileControlAccessor {
 public:
  virtual ~FileControlAccessor() = default;
  // Creates the file, or empties it when it exists (permissions 0666 less
  // the umask). Leaves the accessor's own descriptor alone.
  virtual void Create(const std::string& path) = 0;
  // Opens an existing file (never creates it); the accessor must be closed.
  // writeCache false makes every write durable before it returns (O_SYNC);
  // pageCache false bypasses the page cache (O_DIRECT).
  virtual void Open(const std::string& path, FileAccessMode mode, bool writeCache, bool pageCache) = 0;
  // Closes the file if open; the accessor is closed afterwards even when
  // closing failed.
  virtual void Close() = 0;
  // Forces data and metadata to the device.
  virtual void Flush() = 0;
  virtual uint64_t GetSize() = 0;
  // Cuts the file, or grows it with allocated blocks that read as zeros.
  virtual void Truncate(uint64_t size) = 0;
};

class FileDataAccessor {
 public:
  virtual ~FileDataAccessor() = default;
  // Reads exactly buffer.Size() bytes at the offset: returns that count, or
  // 0 when the file holds no byte there; fewer bytes fail with "Short read".
  virtual uint64_t Read(uint64_t offset, BasicMutableBuffer& buffer) = 0;
  // Writes the range at the offset: returns its size, or 0 when the system
  // wrote nothing; a partial write fails with "Short write".
  virtual uint64_t Write(uint64_t offset, const MemRange& data) = 0;
};

class FileAccessor : public FileControlAccessor, public FileDataAccessor {};

// A closed accessor on a local file of this host.
std::unique_ptr<FileAccessor> MakeFileAccessor();
