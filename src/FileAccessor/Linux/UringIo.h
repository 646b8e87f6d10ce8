// The request processor of the asynchronous file accessor over io_uring: one
// ring per accessor. Requests are placed in the ring and handed to the
// kernel in one call per batch; requests the kernel finishes while taking
// them (warm page cache) complete on the spot, the others are awaited by one
// worker of the actor system's worker pool blocked on the ring, and every
// completion present when it wakes is handled in one pass on the owner.
// Writes into the page cache of a regular file skip the ring (see
// IoProcessor::SetPageCacheWrites).
//
// Everything runs on the owning resumable actor except that wait, which
// only waits for the ring to hold a completion; the owner reads the
// completions only while no wait is pending, so the ring has one reader of
// completions and one writer of submissions at any time. A pending wait
// holds the ring alive, and its continuation the processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>

#include "Actors/ActorEvent.h"
#include "Actors/PromiseMessage.h"
#include "FileAccessor/Linux/UnixAio.h"

class ActorSystem;

class UringIoProcessor : public IoProcessor, public std::enable_shared_from_this<UringIoProcessor> {
 public:
  // Requests in the kernel at most; the rest wait in submission order.
  static constexpr unsigned kEntries = 128;

  // A processor with a ring of its own, or nullptr when the system refuses
  // io_uring (an old kernel, a sandbox, io_uring switched off). Made inside a
  // call of the owning resumable actor, whose actor system's worker pool runs
  // the waits (InternalErrorException elsewhere).
  static std::shared_ptr<UringIoProcessor> TryMake();
  ~UringIoProcessor() override;
  UringIoProcessor(const UringIoProcessor&) = delete;
  UringIoProcessor& operator=(const UringIoProcessor&) = delete;

  void Start() override;
  void Stop() override;
  void Submit(std::shared_ptr<AsyncIo> io) override;

  // Whether each request starts only once the ones before it have finished:
  // needed for a pipe or other stream, whose reads take bytes in the order
  // they run (the kernel would otherwise run them side by side and hand the
  // bytes to whichever is first). Off by default (files, where the offset
  // says where each request goes).
  void SetInOrder(bool inOrder) { inOrder_ = inOrder; }

  std::size_t QueuedCount() const { return queue_.size(); }
  std::size_t InFlightCount() const { return inFlight_.size(); }
  bool IsWaitPending() const { return pendingWait_ != nullptr; }

 protected:
  bool IsIdle() const override { return accepting_ && broken_ == nullptr && IsDrained(); }

 private:
  struct Ring;

  UringIoProcessor(ActorSystem& system, std::shared_ptr<Ring> ring);

  // Places queued requests in the ring while it has room, hands them to the
  // kernel, completes what has finished (unless a wait is pending) and
  // repeats while that freed room for queued requests; then marks the
  // processor drained when it stopped accepting and has nothing left, and
  // starts a wait when needed.
  void IssuePending();
  // Moves queued requests into the ring while it has room.
  void PlaceQueued();
  // False when the kernel could not take the requests now (they stay in the
  // ring and go with the next call).
  bool HandToKernel();
  // Completes every request whose completion the ring holds; returns how
  // many completions it took from the ring.
  std::size_t CompleteFinished();
  void AwaitCompletions();
  void PostWait(std::function<void()> wait);
  void OnWaitCompleted(FutureMessage& wait);
  // A wait that failed: the requests in flight fail with its error; the
  // kernel is asked to cancel them, and their records stay (and Stop waits)
  // until it reports them finished.
  void FailInFlight(const std::exception_ptr& failure);
  bool IsDrained() const;

  ActorSystem* system_;
  std::shared_ptr<Ring> ring_;
  std::deque<std::shared_ptr<AsyncIo>> queue_;
  // Keyed by the address each request carries through the ring.
  std::unordered_map<const AsyncIo*, std::shared_ptr<AsyncIo>> inFlight_;
  std::unordered_map<const AsyncIo*, std::shared_ptr<AsyncIo>> abandoned_;
  // Set when the kernel refused the ring's submissions for good: the
  // requests placed in it can never be withdrawn, so their records are kept
  // for the life of the process and every later request fails with this.
  std::exception_ptr broken_;
  FutureMessageRef pendingWait_;
  bool accepting_ = false;
  bool inOrder_ = false;
  ActorEvent drained_;
};
