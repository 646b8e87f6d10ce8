// The asynchronous file accessor over a LinuxFileDescriptor and an
// AsyncIoProcessor (see FileAccessor/AsyncFileAccessor.h).
#pragma once

#include <memory>

#include "FileAccessor/AsyncFileAccessor.h"
#include "FileAccessor/Linux/UnixAio.h"
#include "FileAccessor/Unix/UnixFileDescriptor.h"

class UnixAsyncFileAccessor : public AsyncFileAccessor {
 public:
  // Made inside a call of the owning resumable actor.
  explicit UnixAsyncFileAccessor(std::unique_ptr<UnixFileDescriptor> descriptor);
  // Close (waiting for every request), then releases the processor. A
  // failing close is not reported. Destroyed on the owning actor.
  ~UnixAsyncFileAccessor() override;

  // Fails through ThrowIoError: "Could not create file: <path>: <system
  // text>." (NotEnoughDiskSpaceException on a full disk).
  void Create(const std::string& path) override;
  // Opens the file and starts accepting requests.
  void Open(const std::string& path, FileAccessMode mode, bool writeCache,
            bool pageCache) override;
  // When open: stops accepting, parks the calling call until every request
  // submitted so far has completed, then closes the file.
  void Close() override;
  // These three do not wait for queued or in-flight requests.
  void Flush() override;
  uint64_t GetSize() override;
  void Truncate(uint64_t size) override;

  IoFuturePtr ReadAsync(uint64_t offset, BasicMutableBuffer& buffer) override;
  IoFuturePtr WriteAsync(uint64_t offset, const MemRange& data) override;

  const AsyncIoProcessor& GetProcessorForTest() const { return *processor_; }

 private:
  std::unique_ptr<UnixFileDescriptor> descriptor_;
  std::shared_ptr<AsyncIoProcessor> processor_;
};
