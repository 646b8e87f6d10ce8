// The request machinery of the asynchronous file accessor: one AsyncIo per
// read or write, and one AsyncIoProcessor per accessor holding the requests
// not yet issued (queue) and those the kernel is working on (in flight).
//
// Everything here runs on the owning actor, except the wait on the host's
// worker, which only reads the control blocks of the requests in flight
// through its own copy of their pointers; the in-flight list keeps those
// requests alive until the wait's completion has run on the owner, and only
// one wait is pending at a time.
#pragma once

#include <aio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>

#include "FileAccessor/AsyncIoHost.h"

class AsyncIo {
 public:
  static constexpr int32_t kRead = LIO_READ;
  static constexpr int32_t kWrite = LIO_WRITE;

  enum class IssueResult {
    Issued = 0,     // accepted by the system
    Completed = 1,  // failed while issuing; the future holds the failure
    TryLater = 2,   // the system cannot take it now (EAGAIN)
  };

  // A request of `length` bytes at `offset` on `fd` from or into `data`.
  AsyncIo(int fd, int32_t operation, void* data, uint64_t length, uint64_t offset);
  AsyncIo(const AsyncIo&) = delete;
  AsyncIo& operator=(const AsyncIo&) = delete;

  // aio_read or aio_write of the control block.
  IssueResult Issue();
  // False while the request is in progress; otherwise completes the future
  // with the byte count or the failure and returns true.
  bool TryComplete();
  // A read's count: 0 or the full length complete it, anything else fails
  // it with "Short read".
  void OnReadCompleted(uint64_t bytes);

  const IoFuturePtr& GetFuture() const { return future_; }
  const aiocb* ControlBlock() const { return &control_block_; }

 private:
  // A write that stopped part-way fails with "Short write".
  void OnWriteCompleted(uint64_t bytes);

  aiocb control_block_;
  int32_t operation_;
  uint64_t length_;
  IoFuturePtr future_;
};

class AsyncIoProcessor : public std::enable_shared_from_this<AsyncIoProcessor> {
 public:
  // Issuing pauses while more than this many requests are in flight.
  static constexpr std::size_t kMaxInFlight = 128;

  // Not accepting requests until Start. Made on the owning actor.
  explicit AsyncIoProcessor(AsyncIoHost& host);

  void Start();
  // Stops accepting, issues what is queued and returns once every request
  // submitted so far has completed (the owning actor keeps running the
  // completions meanwhile).
  void Stop();

  // Queues and issues the request; a request submitted while not accepting
  // fails at once with IoException "Cannot accept more IOs". Never throws
  // for a failed request.
  void Submit(std::shared_ptr<AsyncIo> io);

  // Issues queued requests in order while no more than kMaxInFlight are in
  // flight, marks the processor drained when it stopped accepting and has
  // nothing left, and starts a wait when needed.
  void IssuePending();
  // Starts a wait on the host's worker for the requests now in flight,
  // unless one is pending or nothing is in flight.
  void AsyncAwaitOne();
  // Completes and removes every finished request in flight, in order.
  void CompleteFinished();

  std::size_t QueuedCount() const { return queue_.size(); }
  std::size_t InFlightCount() const { return in_flight_.size(); }
  bool IsAccepting() const { return accepting_.load(); }

 private:
  void OnWaitCompleted();

  AsyncIoHost& host_;
  std::deque<std::shared_ptr<AsyncIo>> queue_;
  std::list<std::shared_ptr<AsyncIo>> in_flight_;
  bool wait_pending_ = false;
  // A completion callback may submit from inside IssuePending; the outer
  // pass picks such requests up, so the inner call only queues.
  bool issuing_ = false;
  std::atomic<bool> accepting_{false};
  std::unique_ptr<AsyncIoHost::Event> drained_;
};
