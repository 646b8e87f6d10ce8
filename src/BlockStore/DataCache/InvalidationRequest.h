// One invalidation of one queued file: asks the cache actor which block
// intervals of the file are out of date, then drops the cached pages of
// each interval through the engine, keeping the pages written here and not
// yet written back.
#pragma once

#include <list>
#include <memory>

#include "Actors/ActorEvent.h"
#include "Actors/Fwd.h"
#include "Actors/PromiseMessage.h"
#include "BlockStore/CacheStore/InvalidationPersistence.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/DataCache/InvalidationProcessor.h"

namespace BlockStore {

class CacheBase;

/// On the cache's actor only; made shared, inside one of that actor's calls.
class InvalidationRequest : public InvalidationRequestBase,
                            public std::enable_shared_from_this<InvalidationRequest> {
 public:
  InvalidationRequest(std::weak_ptr<CacheBase> cache, const PersistedInvalidation& invalidation);

  InvalidationRequest(const InvalidationRequest&) = delete;
  InvalidationRequest& operator=(const InvalidationRequest&) = delete;

  /// Sends the interval query; a cache that is gone fails the request with
  /// CacheStoppedException "Cache stopping.".
  FutureMessageRef Start() override;
  bool IsCompletionFuture(const FutureMessageRef& future) const override { return future == completionFuture_; }
  /// Each call gives a new future; all complete together.
  FutureMessageRef GetCompletionFuture() override;
  /// Asks the cache actor to cancel an outstanding query and ends the
  /// request with OperationCancelledException "Operation cancelled"; while
  /// an interval's pages are being removed, the request ends so once that
  /// removal has returned, leaving the further intervals alone.
  void Cancel() override;
  const PersistedInvalidation& GetInvalidation() const override { return invalidation_; }

  bool IsCancelled() const { return cancelled_; }

 private:
  void IssueBackendRequest();
  void OnBackendCompleted();
  void Fail(const std::exception_ptr& error);
  void Complete();
  static std::exception_ptr CancelledError();

  std::weak_ptr<CacheBase> cache_;
  PersistedInvalidation invalidation_;
  bool cancelled_ = false;
  bool invalidating_ = false;
  std::shared_ptr<Future<std::list<BlockInterval>>> backendFuture_;
  FutureMessageRef completionFuture_;
  ActorEvent completion_;
};

/// The factory of the invalidator's processor: requests over the engine.
std::unique_ptr<InvalidationRequestFactoryBase> MakeInvalidationRequestFactory(std::weak_ptr<CacheBase> cache);

}  // namespace BlockStore
