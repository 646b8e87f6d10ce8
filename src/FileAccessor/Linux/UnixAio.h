// The request machinery of the asynchronous file accessor: one AsyncIo per
// read or write, and one IoProcessor per accessor holding the requests not
// yet issued (queue) and those the kernel is working on (in flight). The
// processor here drives POSIX asynchronous I/O; the accessor uses it where
// the system refuses io_uring (see FileAccessor/Linux/UringIo.h). Either
// processor hands the writes of a regular file through the page cache to a
// thread of its own instead (see FileAccessor/Linux/PageCacheWriter.h).
//
// Everything here runs on the owning resumable actor, except the wait on a
// worker of the actor system's worker pool, which only reads the control
// blocks of the requests in flight through its own copy of their pointers;
// the in-flight list keeps those requests alive until the wait's
// continuation has run on the owner, and only one wait is pending at a time.
#pragma once

#include <aio.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Actors/AsyncTask.h"

class AsyncIo : public AsyncTask<uint64_t> {
 public:
  static constexpr int32_t kRead = LIO_READ;
  static constexpr int32_t kWrite = LIO_WRITE;

  enum class IssueResult {
    Issued = 0,     // accepted by the system
    Completed = 1,  // failed while issuing; the future holds the failure
    TryLater = 2,   // the system cannot take it now (EAGAIN)
  };

  // A request of `length` bytes at `offset` on `fd` from or into `data`,
  // whose future is delivered to the current resumable actor.
  AsyncIo(int fd, int32_t operation, void* data, uint64_t length, uint64_t offset);
  // A vectored request over the pieces, which follow each other in the file
  // from `offset`. io_uring takes them as they are; POSIX AIO, which has no
  // vectored calls, goes through one buffer of their total length (gathered
  // before a write, scattered after a read).
  AsyncIo(int fd, int32_t operation, std::vector<iovec> pieces, uint64_t offset);

  // aio_read or aio_write of the control block.
  IssueResult Issue();
  // Whether the operation is a read or a write; otherwise fails the future
  // with NotImplementedException "Unknown Async IO Op: <operation>".
  bool AcceptOperation();
  // Completes the future from a system result: a byte count, or a negated
  // error number.
  void Finish(int64_t result);
  // False while the request is in progress; otherwise completes the future
  // with the byte count or the failure and returns true.
  bool TryComplete();
  // A read's count: 0 or the full length complete it, anything else fails
  // it with "Short read".
  void OnReadCompleted(uint64_t bytes);
  // Fails the future with `failure` although the request was issued: asks
  // the system to cancel it and returns whether the system is done with the
  // control block (false while the transfer still runs).
  bool Abandon(const std::exception_ptr& failure);
  // Whether the system is done with the control block of an abandoned
  // request (releasing its record when it is).
  bool IsReleased();

  const aiocb* ControlBlock() const { return &controlBlock_; }
  int Descriptor() const { return controlBlock_.aio_fildes; }
  int32_t Operation() const { return operation_; }
  void* Data() const { return const_cast<void*>(controlBlock_.aio_buf); }
  uint64_t Length() const { return length_; }
  uint64_t Offset() const { return static_cast<uint64_t>(controlBlock_.aio_offset); }
  bool IsVectored() const { return !pieces_.empty(); }
  const std::vector<iovec>& Pieces() const { return pieces_; }

 private:
  // A write that stopped part-way fails with "Short write".
  void OnWriteCompleted(uint64_t bytes);

  aiocb controlBlock_;
  int32_t operation_;
  uint64_t length_;
  std::vector<iovec> pieces_;
  // The one buffer of a vectored request issued through POSIX AIO.
  std::vector<char> bounce_;
};

// A large read whose bytes the page cache holds all of is copied at once
// (see FileAccessor/Linux/PageCacheReader.h) and its future completed;
// false leaves the request untouched for the processor. Either processor
// tries it for a request that has none queued or in flight ahead of it.
bool TryReadFromPageCache(AsyncIo& io);

class PageCacheWriter;

// What the accessor asks of either processor. Every call is made on the
// owning resumable actor.
class IoProcessor {
 public:
  IoProcessor();
  virtual ~IoProcessor();
  IoProcessor(const IoProcessor&) = delete;
  IoProcessor& operator=(const IoProcessor&) = delete;
  // Starts accepting requests.
  virtual void Start() = 0;
  // Stops accepting, issues what is queued and parks the calling call until
  // every request submitted so far has completed and the system is done
  // with its buffer (the owning actor keeps running the completions
  // meanwhile).
  virtual void Stop() = 0;
  // Queues and issues the request; a request submitted while not accepting
  // fails at once with IoException "Cannot accept more IOs". Never throws
  // for a failed request.
  virtual void Submit(std::shared_ptr<AsyncIo> io) = 0;

  // Whether large reads may be copied straight from the page cache (see
  // TryReadFromPageCache): only for a regular file read through the page
  // cache, since a direct read would wait for the disk. Off by default.
  void SetPageCacheReads(bool allowed) { pageCacheReads_ = allowed; }
  // Whether a read from the page cache may run now on the calling thread:
  // such reads are allowed, and the processor accepts requests and has none
  // queued or in flight that the read would overtake.
  bool MayReadNow() const { return pageCacheReads_ && IsIdle() && WritesIdle(); }
  // Whether writes go to a thread of the processor's own that writes them
  // into the page cache (see FileAccessor/Linux/PageCacheWriter.h): only for
  // a regular file written through the page cache, since a write that goes
  // to the disk is what the kernel's asynchronous engines are for. Off by
  // default.
  void SetPageCacheWrites(bool allowed) { pageCacheWrites_ = allowed; }

 protected:
  // Accepting, usable, and no request queued, in flight or abandoned.
  virtual bool IsIdle() const = 0;

  // Hands a write to the page-cache writer, started on first use; false
  // leaves the request to the processor (a read, such writes not allowed,
  // or no thread to be had for the writer).
  bool TryWriteToPageCache(std::shared_ptr<AsyncIo>& io);
  // Whether every write handed to the writer has completed.
  bool WritesIdle() const;
  // Parks the calling call until every write handed to the writer so far
  // has completed.
  void AwaitPageCacheWrites();

  bool pageCacheReads_ = false;

 private:
  bool pageCacheWrites_ = false;
  std::unique_ptr<PageCacheWriter> writer_;
};

class AsyncIoProcessor : public IoProcessor, public std::enable_shared_from_this<AsyncIoProcessor> {
 public:
  // Issuing pauses while more than this many requests are in flight.
  static constexpr std::size_t kMaxInFlight = 128;
  // The call that waits for requests in flight: aio_suspend, or a stand-in
  // that fails where tests need the failure.
  using SuspendFunction = int (*)(const aiocb* const list[], int count, const timespec* timeout);

  // Not accepting requests until Start. Made inside a call of the owning
  // resumable actor, whose actor system's worker pool runs the waits
  // (InternalErrorException elsewhere).
  explicit AsyncIoProcessor(SuspendFunction suspend = &::aio_suspend);
  ~AsyncIoProcessor() override;
  AsyncIoProcessor(const AsyncIoProcessor&) = delete;
  AsyncIoProcessor& operator=(const AsyncIoProcessor&) = delete;

  void Start() override;
  void Stop() override;
  void Submit(std::shared_ptr<AsyncIo> io) override;

  // Issues queued requests in order while no more than kMaxInFlight are in
  // flight, marks the processor drained when it stopped accepting and has
  // nothing left, and starts a wait when needed.
  void IssuePending();
  // Starts a wait on the worker pool for the requests now in flight, unless
  // one is pending or nothing is in flight.
  void AsyncAwaitOne();
  // Completes and removes every finished request in flight, in order.
  void CompleteFinished();

  std::size_t QueuedCount() const { return queue_.size(); }
  std::size_t InFlightCount() const { return inFlight_.size(); }
  bool IsAccepting() const { return accepting_.load(); }
  bool IsWaitPending() const { return pendingWait_ != nullptr; }

 protected:
  bool IsIdle() const override { return accepting_.load() && IsDrained(); }

 private:
  // Runs a wait on the pool; `Then` runs OnWaitCompleted on the owner.
  void PostWait(std::function<void()> wait);
  void OnWaitCompleted(FutureMessage& wait);
  // A wait that failed: the requests it watched that have not finished fail
  // with its error instead of being watched again.
  void FailWatched(const std::vector<const aiocb*>& watched, const std::exception_ptr& failure);
  bool IsDrained() const;

  ActorSystem* system_;
  SuspendFunction suspend_;
  std::deque<std::shared_ptr<AsyncIo>> queue_;
  std::list<std::shared_ptr<AsyncIo>> inFlight_;
  // Failed requests whose transfer the system still runs: their control
  // blocks stay alive, and Stop waits, until it is done with them.
  std::list<std::shared_ptr<AsyncIo>> abandoned_;
  FutureMessageRef pendingWait_;
  // The control blocks the pending wait watches.
  std::shared_ptr<const std::vector<const aiocb*>> watched_;
  std::atomic<bool> accepting_{false};
  ActorEvent drained_;
};
