// The synchronous file accessor over one UnixFileDescriptor.
#pragma once

#include <memory>

#include "FileAccessor/FileAccessor.h"
#include "FileAccessor/Unix/UnixFileDescriptor.h"

class UnixFileAccessor : public FileAccessor {
 public:
  explicit UnixFileAccessor(std::unique_ptr<UnixFileDescriptor> descriptor);
  // Closes the file if open; a failing close is not reported.
  ~UnixFileAccessor() override;

  // Throws IoException "Could not create file: <path><system text>" (also
  // for a full disk) or "Could not close file: ...".
  void Create(const std::string& path) override;
  void Open(const std::string& path, FileAccessMode mode, bool writeCache, bool pageCache) override;
  void Close() override;
  void Flush() override;
  uint64_t GetSize() override;
  void Truncate(uint64_t size) override;
  uint64_t Read(uint64_t offset, BasicMutableBuffer& buffer) override;
  uint64_t Write(uint64_t offset, const MemRange& data) override;

 private:
  std::unique_ptr<UnixFileDescriptor> descriptor_;
};
