#include "KeyStore/Common/AwaitingTupleKeyStore.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"

// The call templates copy every argument into the message (the query and the
// procedure parameters deeply): the caller's objects may be gone by the time
// the target runs the call. Blocking calls pass a copy of the target
// reference, which lives until the answer has arrived; awaited calls take
// their own copy inside AwaitCall.

std::shared_ptr<TupleWriteBatch> WriteBatchKind::Make(
    const std::function<std::shared_ptr<TupleWriteBatch>()>& ask) const {
  if (const std::shared_ptr<const TupleWriteBatch> kind = kind_.load(std::memory_order_acquire)) {
    return kind->NewEmpty();
  }
  std::shared_ptr<TupleWriteBatch> batch = ask();
  if (batch != nullptr) {
    if (std::shared_ptr<const TupleWriteBatch> kind = batch->NewEmpty()) {
      kind_.store(std::move(kind), std::memory_order_release);
    }
  }
  return batch;
}

AwaitingTupleKeyStore::AwaitingTupleKeyStore(std::shared_ptr<ActorRefBase> target, MessagePriority priority)
    : target_(std::move(target)), priority_(priority) {}

AwaitingTupleKeyStore::~AwaitingTupleKeyStore() = default;

ResumableActor& AwaitingTupleKeyStore::ResolveActor() const { return actor_ != nullptr ? *actor_ : *CurrentActor(); }

std::shared_ptr<TupleWriteBatch> AwaitingTupleKeyStore::CreateWriteBatch() const {
  ResumableActor& caller = ResolveActor();
  return batches_.Make([&] { return AwaitCall(caller, priority_, target_, &TupleKeyStore::CreateWriteBatch); });
}

void AwaitingTupleKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  ResumableActor& caller = ResolveActor();
  AwaitCall(caller, priority_, target_, &TupleKeyStore::Commit, std::move(batch));
}

std::unique_ptr<IteratorBase<ConstTuple>> AwaitingTupleKeyStore::GetIterator(const KeyRangeQuery& query) const {
  return AwaitGetIterator(query);
}

void AwaitingTupleKeyStore::Flush() {
  ResumableActor& caller = ResolveActor();
  AwaitCall(caller, priority_, target_, &TupleKeyStore::Flush);
}

std::unique_ptr<IteratorBase<ConstTuple>> AwaitingTupleKeyStore::AwaitGetIterator(const KeyRangeQuery& query) const {
  ResumableActor& caller = ResolveActor();
  return AwaitCall(caller, priority_, target_, &TupleKeyStore::GetIterator, query);
}

AwaitingSnapshotTupleKeyStore::AwaitingSnapshotTupleKeyStore(std::shared_ptr<ActorRefBase> target,
                                                             MessagePriority priority)
    : AwaitingTupleKeyStore(std::move(target), priority) {}

std::unique_ptr<IteratorBase<ConstTuple>> AwaitingSnapshotTupleKeyStore::GetIterator(
    const KeyRangeQuery& query) const {
  ResolveActor();  // fail before building anything
  const KeyRangeQuery ownQuery(query, snapshotId_, query.GetLimits());
  return AwaitGetIterator(ownQuery);
}

BlockingTupleKeyStore::BlockingTupleKeyStore(std::shared_ptr<ActorRefBase> target, MessagePriority priority)
    : target_(std::move(target)), priority_(priority) {}

BlockingTupleKeyStore::~BlockingTupleKeyStore() = default;

std::shared_ptr<TupleWriteBatch> BlockingTupleKeyStore::CreateWriteBatch() const {
  return batches_.Make([&] { return CallExternal(priority_, ActorRef(target_), &TupleKeyStore::CreateWriteBatch); });
}

void BlockingTupleKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  CallExternal(priority_, ActorRef(target_), &TupleKeyStore::Commit, std::move(batch));
}

std::unique_ptr<IteratorBase<ConstTuple>> BlockingTupleKeyStore::GetIterator(const KeyRangeQuery& query) const {
  return CallExternal(priority_, ActorRef(target_), &TupleKeyStore::GetIterator, query);
}

void BlockingTupleKeyStore::Flush() { CallExternal(priority_, ActorRef(target_), &TupleKeyStore::Flush); }

MetaStoreProcResult BlockingTupleKeyStore::InvokeProc(const ProcParams& params) {
  return CallExternal(priority_, ActorRef(target_), &MetaStoreBase::InvokeProc, params);
}

SmartAwaitTupleKeyStore::SmartAwaitTupleKeyStore(std::shared_ptr<ActorRefBase> target, MessagePriority priority)
    : target_(std::move(target)), priority_(priority) {}

SmartAwaitTupleKeyStore::~SmartAwaitTupleKeyStore() = default;

std::shared_ptr<TupleWriteBatch> SmartAwaitTupleKeyStore::CreateWriteBatch() const {
  return batches_.Make([&] { return SyncCall(priority_, ActorRef(target_), &TupleKeyStore::CreateWriteBatch); });
}

void SmartAwaitTupleKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  SyncCall(priority_, ActorRef(target_), &TupleKeyStore::Commit, std::move(batch));
}

std::unique_ptr<IteratorBase<ConstTuple>> SmartAwaitTupleKeyStore::GetIterator(const KeyRangeQuery& query) const {
  return SyncCall(priority_, ActorRef(target_), &TupleKeyStore::GetIterator, query);
}

void SmartAwaitTupleKeyStore::Flush() { SyncCall(priority_, ActorRef(target_), &TupleKeyStore::Flush); }

MetaStoreProcResult SmartAwaitTupleKeyStore::InvokeProc(const ProcParams& params) {
  return SyncCall(priority_, ActorRef(target_), &MetaStoreBase::InvokeProc, params);
}
