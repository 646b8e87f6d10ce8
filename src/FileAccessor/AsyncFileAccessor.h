// Asynchronous handle on one local file: the control operations of
// FileControlAccessor, plus positional reads and writes that return a future
// of the actor runtime at once. Requests go to the kernel through io_uring
// (POSIX asynchronous I/O where the system refuses it); those the kernel
// does not finish at once are awaited by a worker of the actor system's
// worker pool, and the owning actor completes their futures. A large read
// of a file whose bytes all sit in the page cache is copied at once, by the
// calling thread and a few helper threads side by side, when no request of
// the accessor is ahead of it.
//
// The accessor lives on one resumable actor, the one that made it: every
// operation is called inside a call of that actor, and the futures are
// delivered there (Future<uint64_t>::Get parks the call, the actor serves
// its other messages meanwhile). Close (and so the destructor) parks the
// calling call until the requests submitted so far have completed. Buffers
// and ranges belong to the caller and must stay valid and untouched until
// the request's future is ready. Failed requests complete their futures
// with the exception (see FileAccessor/Linux/UnixAio.h); ReadAsync and
// WriteAsync never throw for a failed request.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FileAccessor/FileAccessor.h"

template <typename T>
class Future;

// The number of bytes a request transferred, or its failure.
using IoFuturePtr = std::shared_ptr<Future<uint64_t>>;

// The pieces of one vectored request, in file order from its offset: the
// bytes of each follow those of the one before in the file.
using IoPieces = std::vector<iovec>;

class AsyncFileDataAccessor {
 public:
  virtual ~AsyncFileDataAccessor() = default;
  // Reads buffer.Size() bytes at the offset: the future completes with that
  // count, with 0 when the file holds no byte there, or fails ("Short read"
  // for fewer bytes).
  [[nodiscard]] virtual IoFuturePtr ReadAsync(uint64_t offset, BasicMutableBuffer& buffer) = 0;
  // Writes the range at the offset: the future completes with its size or
  // fails ("Short write" when only part of it was written).
  [[nodiscard]] virtual IoFuturePtr WriteAsync(uint64_t offset, const MemRange& data) = 0;
  // The same over several pieces of memory in one request (at most IOV_MAX
  // pieces): one system call, and one completion to wait for, however many
  // pieces there are. The future counts the bytes of all pieces together;
  // a read that ends early or a write that stops part-way fails as the
  // single-buffer forms do.
  [[nodiscard]] virtual IoFuturePtr ReadVectorAsync(uint64_t offset, IoPieces pieces) = 0;
  [[nodiscard]] virtual IoFuturePtr WriteVectorAsync(uint64_t offset, IoPieces pieces) = 0;
  // The read of ReadVectorAsync done on the calling thread before returning,
  // when the page cache holds every byte of it and no request of the
  // accessor is queued or in flight (so that it overtakes none): a small
  // cached read costs one system call instead of a hand-off and a
  // completion. Never waits for the disk. True when every byte was read;
  // false (any piece perhaps written) leaves the read to ReadVectorAsync,
  // which reports what the file holds there (its end, an error).
  [[nodiscard]] virtual bool TryReadVectorNow(uint64_t offset, const IoPieces& pieces) = 0;
};

class AsyncFileAccessor : public FileControlAccessor, public AsyncFileDataAccessor {};

// A closed accessor owned by the current resumable actor, whose actor
// system's worker pool runs its waits. Throws InternalErrorException outside
// a resumable actor's call.
std::unique_ptr<AsyncFileAccessor> MakeAsyncFileAccessor();
