#include "KeyStore/Common/AwaitingTupleKeyStore.h"

#include <functional>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/MethodCallMessage.h"

namespace {

using IteratorPtr = std::unique_ptr<IteratorBase<ConstTuple>>;

// The call of one TupleKeyStore method, bound with copies of its arguments.
// Built by hand because the store's read operations are const members, which
// the runtime's member-pointer templates do not take.
template <typename R>
std::unique_ptr<Message> MakeStoreCall(MessagePriority priority,
                                       std::function<R(TupleKeyStore*)> call) {
  return std::make_unique<MethodCallMessageBase<TupleKeyStore, R>>(priority, std::move(call));
}

// Sends the call as a query of `caller` and parks its running call until the
// answer arrives.
template <typename R>
R Await(ResumableActor& caller, const ActorRef& target, std::unique_ptr<Message> call) {
  actor_call_detail::RequireTarget(target);
  ActorRef callee = target;
  std::unique_ptr<Query<R>> query =
      actor_call_detail::MakeQuery<R>(caller, callee, std::move(call));
  std::shared_ptr<Future<R>> future = query->GetFuture();
  callee->Tell(std::move(query), caller.GetHost());
  return future->Get(caller);
}

// Sends the call as an external query and blocks until the answer arrives.
template <typename R>
R Block(const ActorRef& target, std::unique_ptr<Message> call) {
  actor_call_detail::RequireTarget(target);
  ActorRef callee = target;
  auto query = std::make_unique<ExternalQuery<R>>(std::move(call));
  std::future<R> future = query->GetFuture();
  callee->Tell(std::move(query), nullptr);
  return future.get();
}

// Awaits from the current resumable actor when there is one, else blocks.
template <typename R>
R AwaitOrBlock(const ActorRef& target, std::unique_ptr<Message> call) {
  if (ResumableActor* current = ResumableActorHostBase::currentActor) {
    return Await<R>(*current, target, std::move(call));
  }
  return Block<R>(target, std::move(call));
}

std::unique_ptr<Message> CreateWriteBatchCall(MessagePriority priority) {
  return MakeStoreCall<std::shared_ptr<TupleWriteBatch>>(
      priority, [](TupleKeyStore* store) { return store->CreateWriteBatch(); });
}

std::unique_ptr<Message> CommitCall(MessagePriority priority,
                                    std::shared_ptr<TupleWriteBatch> batch) {
  return MakeStoreCall<void>(priority, [batch = std::move(batch)](TupleKeyStore* store) {
    store->Commit(batch);
  });
}

// The query is copied deeply into the call: the caller's may be gone by the
// time the target runs it.
std::unique_ptr<Message> GetIteratorCall(MessagePriority priority, const KeyRangeQuery& query) {
  return MakeStoreCall<IteratorPtr>(
      priority, [query](TupleKeyStore* store) { return store->GetIterator(query); });
}

std::unique_ptr<Message> FlushCall(MessagePriority priority) {
  return MakeStoreCall<void>(priority, [](TupleKeyStore* store) { store->Flush(); });
}

}  // namespace

AwaitingTupleKeyStore::AwaitingTupleKeyStore(std::shared_ptr<ActorRefBase> target,
                                             MessagePriority priority)
    : target_(std::move(target)), priority_(priority) {}

AwaitingTupleKeyStore::~AwaitingTupleKeyStore() = default;

ResumableActor& AwaitingTupleKeyStore::ResolveActor() const {
  return actor_ != nullptr ? *actor_ : *CurrentActor();
}

std::shared_ptr<TupleWriteBatch> AwaitingTupleKeyStore::CreateWriteBatch() const {
  ResumableActor& caller = ResolveActor();
  return Await<std::shared_ptr<TupleWriteBatch>>(caller, target_, CreateWriteBatchCall(priority_));
}

void AwaitingTupleKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  ResumableActor& caller = ResolveActor();
  Await<void>(caller, target_, CommitCall(priority_, std::move(batch)));
}

std::unique_ptr<IteratorBase<ConstTuple>> AwaitingTupleKeyStore::GetIterator(
    const KeyRangeQuery& query) const {
  return AwaitGetIterator(query);
}

void AwaitingTupleKeyStore::Flush() {
  ResumableActor& caller = ResolveActor();
  Await<void>(caller, target_, FlushCall(priority_));
}

std::unique_ptr<IteratorBase<ConstTuple>> AwaitingTupleKeyStore::AwaitGetIterator(
    const KeyRangeQuery& query) const {
  ResumableActor& caller = ResolveActor();
  return Await<IteratorPtr>(caller, target_, GetIteratorCall(priority_, query));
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

BlockingTupleKeyStore::BlockingTupleKeyStore(std::shared_ptr<ActorRefBase> target,
                                             MessagePriority priority)
    : target_(std::move(target)), priority_(priority) {}

BlockingTupleKeyStore::~BlockingTupleKeyStore() = default;

std::shared_ptr<TupleWriteBatch> BlockingTupleKeyStore::CreateWriteBatch() const {
  return Block<std::shared_ptr<TupleWriteBatch>>(target_, CreateWriteBatchCall(priority_));
}

void BlockingTupleKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  Block<void>(target_, CommitCall(priority_, std::move(batch)));
}

std::unique_ptr<IteratorBase<ConstTuple>> BlockingTupleKeyStore::GetIterator(
    const KeyRangeQuery& query) const {
  return Block<IteratorPtr>(target_, GetIteratorCall(priority_, query));
}

void BlockingTupleKeyStore::Flush() { Block<void>(target_, FlushCall(priority_)); }

SmartAwaitTupleKeyStore::SmartAwaitTupleKeyStore(std::shared_ptr<ActorRefBase> target,
                                                 MessagePriority priority)
    : target_(std::move(target)), priority_(priority) {}

SmartAwaitTupleKeyStore::~SmartAwaitTupleKeyStore() = default;

std::shared_ptr<TupleWriteBatch> SmartAwaitTupleKeyStore::CreateWriteBatch() const {
  return AwaitOrBlock<std::shared_ptr<TupleWriteBatch>>(target_, CreateWriteBatchCall(priority_));
}

void SmartAwaitTupleKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  AwaitOrBlock<void>(target_, CommitCall(priority_, std::move(batch)));
}

std::unique_ptr<IteratorBase<ConstTuple>> SmartAwaitTupleKeyStore::GetIterator(
    const KeyRangeQuery& query) const {
  return AwaitOrBlock<IteratorPtr>(target_, GetIteratorCall(priority_, query));
}

void SmartAwaitTupleKeyStore::Flush() { AwaitOrBlock<void>(target_, FlushCall(priority_)); }
