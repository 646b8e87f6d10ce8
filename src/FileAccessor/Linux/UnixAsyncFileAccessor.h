// The asynchronous file accessor over a LinuxFileDescriptor and a request
// processor (see FileAccessor/AsyncFileAccessor.h): io_uring where the system
// grants a ring, POSIX asynchronous I/O otherwise.
#pragma once

#include <memory>

#include "FileAccessor/AsyncFileAccessor.h"
#include "FileAccessor/Linux/UnixAio.h"
#include "FileAccessor/Unix/UnixFileDescriptor.h"

enum class AsyncIoEngine {
  IoUring = 0,   // POSIX AIO where the system refuses io_uring
  PosixAio = 1,  // POSIX AIO always
};

class UnixAsyncFileAccessor : public AsyncFileAccessor {
 public:
  // Made inside a call of the owning resumable actor.
  explicit UnixAsyncFileAccessor(std::unique_ptr<UnixFileDescriptor> descriptor,
                                 AsyncIoEngine engine = AsyncIoEngine::IoUring);
  // Close (waiting for every request), then releases the processor. A
  // failing close is not reported. Destroyed on the owning actor.
  ~UnixAsyncFileAccessor() override;

  // Fails through ThrowIoError: "Could not create file: <path>: <system
  // text>." (NotEnoughDiskSpaceException on a full disk).
  void Create(const std::string& path) override;
  // Opens the file and starts accepting requests.
  void Open(const std::string& path, FileAccessMode mode, bool writeCache, bool pageCache) override;
  // When open: stops accepting, parks the calling call until every request
  // submitted so far has completed, then closes the file.
  void Close() override;
  // These three do not wait for queued or in-flight requests.
  void Flush() override;
  uint64_t GetSize() override;
  void Truncate(uint64_t size) override;

  IoFuturePtr ReadAsync(uint64_t offset, BasicMutableBuffer& buffer) override;
  IoFuturePtr WriteAsync(uint64_t offset, const MemRange& data) override;
  IoFuturePtr ReadVectorAsync(uint64_t offset, IoPieces pieces) override;
  IoFuturePtr WriteVectorAsync(uint64_t offset, IoPieces pieces) override;
  // preadv2 with RWF_NOWAIT, only where large reads may be copied from the
  // page cache too (see IoProcessor::SetPageCacheReads).
  bool TryReadVectorNow(uint64_t offset, const IoPieces& pieces) override;

  // The engine in use: PosixAio when io_uring was refused.
  AsyncIoEngine Engine() const { return engine_; }

 private:
  std::unique_ptr<UnixFileDescriptor> descriptor_;
  AsyncIoEngine engine_;
  std::shared_ptr<IoProcessor> processor_;
};
