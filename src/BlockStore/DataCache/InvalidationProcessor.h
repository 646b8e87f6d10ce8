// Turns the queue of pending whole-file invalidations into running
// invalidation requests, at most a limit of them at a time, and reports each
// outcome back to the queue. The requests come from a factory, so that the
// processor knows nothing of the engine.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "Actors/ActorEvent.h"
#include "Actors/Fwd.h"
#include "BlockStore/CacheStore/InvalidationPersistence.h"

namespace BlockStore {

/// The queue as the processor reaches it.
class InvalidationController {
 public:
  virtual ~InvalidationController() = default;
  /// The request for this record succeeded.
  virtual void RemoveInvalidation(const PersistedInvalidation& invalidation) = 0;
  /// The request for this record failed.
  virtual void OnInvalidationFailed(const PersistedInvalidation& invalidation) = 0;
  /// The next record to run, or nothing.
  virtual std::optional<PersistedInvalidation> GetNextInvalidation() = 0;
};

/// One running invalidation of one queued record.
class InvalidationRequestBase {
 public:
  virtual ~InvalidationRequestBase() = default;
  /// Starts the work and gives the completion future the processor follows.
  virtual FutureMessageRef Start() = 0;
  /// Whether `future` is the very future Start gave.
  virtual bool IsCompletionFuture(const FutureMessageRef& future) const = 0;
  /// A further future that completes, with the request's error if any, when
  /// the request ends.
  virtual FutureMessageRef GetCompletionFuture() = 0;
  /// Ends the request with OperationCancelledException "Operation cancelled"
  /// unless it has ended already.
  virtual void Cancel() = 0;
  virtual const PersistedInvalidation& GetInvalidation() const = 0;
};

class InvalidationRequestFactoryBase {
 public:
  virtual ~InvalidationRequestFactoryBase() = default;
  virtual std::shared_ptr<InvalidationRequestBase> CreateRequest(const PersistedInvalidation& invalidation) = 0;
};

/// On the cache's actor only; made shared, inside one of that actor's calls.
/// Every request's completion future must complete, or ProcessInvalidations
/// and Stop wait for it.
class InvalidationProcessor : public std::enable_shared_from_this<InvalidationProcessor> {
 public:
  /// Factory and controller are not owned and must outlive the processor.
  InvalidationProcessor(InvalidationRequestFactoryBase* factory, InvalidationController* controller, uint32_t limit);

  InvalidationProcessor(const InvalidationProcessor&) = delete;
  InvalidationProcessor& operator=(const InvalidationProcessor&) = delete;

  /// Issues requests up to the limit and keeps topping up as they complete,
  /// until none is left running. Returns at once while another call of it is
  /// parked inside.
  void ProcessInvalidations();
  /// Issues requests for the controller's next records up to the limit.
  void IssueRequests();
  /// The running request for this record (same file and id), or a new one,
  /// whatever the limit; empty once stopped.
  std::shared_ptr<InvalidationRequestBase> IssueInvalidationRequest(const PersistedInvalidation& invalidation);
  /// The completion future of IssueInvalidationRequest's request; empty when
  /// none came back.
  FutureMessageRef GetInvalidationFuture(const PersistedInvalidation& invalidation);
  /// Applies to the next request to be issued.
  void SetLimit(uint32_t limit) { limit_ = limit; }
  /// Cancels every running request and parks until all have ended; a
  /// stopped processor issues nothing more.
  void Stop();

  /// The running requests.
  uint64_t GetRunningCount() const { return requests_.size(); }
  uint32_t GetLimit() const { return limit_; }
  /// Whether a call of ProcessInvalidations runs (parked, as seen by others).
  bool IsProcessing() const { return processing_; }

 private:
  void OnRequestCompleted(const FutureMessageRef& future);

  InvalidationRequestFactoryBase* factory_;
  InvalidationController* controller_;
  bool processing_ = false;
  bool stopped_ = false;
  ActorEvent drained_;
  uint32_t limit_;
  // The running requests in issue order, and their completion futures.
  std::list<std::shared_ptr<InvalidationRequestBase>> requests_;
  std::list<FutureMessageRef> futures_;
};

}  // namespace BlockStore
