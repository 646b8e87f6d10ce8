// Asynchronous handle on one local file: the control operations of
// FileControlAccessor, plus positional reads and writes that return an
// IoFuture at once. Requests go to the kernel through POSIX asynchronous I/O;
// one worker of the host waits (aio_suspend) while any are in flight, and
// the owning actor completes their futures.
//
// The accessor, its requests and their futures belong to the actor that made
// the accessor: every operation is called there. Buffers and ranges belong
// to the caller and must stay valid and untouched until the request's future
// is ready. Failed requests complete their futures with the exception (see
// FileAccessor/Linux/UnixAio.h); ReadAsync and WriteAsync never throw for a
// failed request.
#pragma once

#include <cstdint>
#include <memory>

#include "FileAccessor/AsyncIoHost.h"
#include "FileAccessor/FileAccessor.h"

class AsyncFileDataAccessor {
 public:
  virtual ~AsyncFileDataAccessor() = default;
  // Reads buffer.Size() bytes at the offset: the future completes with that
  // count, with 0 when the file holds no byte there, or fails ("Short read"
  // for fewer bytes).
  virtual IoFuturePtr ReadAsync(uint64_t offset, BasicMutableBuffer& buffer) = 0;
  // Writes the range at the offset: the future completes with its size or
  // fails ("Short write" when only part of it was written).
  virtual IoFuturePtr WriteAsync(uint64_t offset, const MemRange& data) = 0;
};

class AsyncFileAccessor : public FileControlAccessor, public AsyncFileDataAccessor {};

// A closed accessor whose requests run on `host`, which must outlive it.
// Call on the owning actor.
std::unique_ptr<AsyncFileAccessor> MakeAsyncFileAccessor(AsyncIoHost& host);
