#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"

#include <boost/filesystem/path.hpp>

#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"

namespace V3 {

KeyStoreActor::KeyStoreActor(std::unique_ptr<VersionedKeyStore>&& store) : store_(std::move(store)) {
  // A strategy gets its own copy of the resolver in the call message; the
  // store keeps what the copy refers to alive until the answer arrives.
  store_->SetStrategyCaller([this](const ActorRef& strategy, const ConflictResolver& resolver) {
    return AwaitCall(*this, GetCurrentPriority(), strategy, &ResolutionStrategy::ResolveConflict, resolver);
  });
}

KeyStoreActor::~KeyStoreActor() = default;

void KeyStoreActor::OnStart() { store_->Start(); }

void KeyStoreActor::OnStop() {
  store_->Stop(true);
  Actor::OnStop();
}

std::shared_ptr<TupleWriteBatch> KeyStoreActor::CreateWriteBatch() const { return store_->CreateWriteBatch(); }

void KeyStoreActor::Commit(std::shared_ptr<TupleWriteBatch> batch) { store_->Commit(std::move(batch)); }

std::unique_ptr<IteratorBase<ConstTuple>> KeyStoreActor::GetIterator(const KeyRangeQuery& query) const {
  return store_->GetIterator(query);
}

void KeyStoreActor::Flush() { store_->Flush(); }

void KeyStoreActor::Backup(const boost::filesystem::path& target) {
  VersionedKeyStore* store = store_.get();
  auto future = PostAsyncFunction<void>(*GetActorSystem(), [store, target] { store->Backup(target); });
  future->Get(*this);
}

VersionVector KeyStoreActor::GetSyncTime() { return store_->GetSyncTime(); }

std::unique_ptr<RawKeyStoreIterator> KeyStoreActor::FetchUpdates(VersionVector& start, VersionVector& end,
                                                                 uint64_t maxFetchSize, VersionVector& gcTime,
                                                                 const FetchUpdatesOptions& options) {
  return store_->FetchUpdates(start, end, maxFetchSize, gcTime, options);
}

uint64_t KeyStoreActor::ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                                     const VersionVector& endTime) {
  return store_->ApplyUpdates(updates, updateTime, endTime);
}

std::unique_ptr<RawKeyStoreIterator> KeyStoreActor::FetchRanges(const std::vector<TupleRange>& ranges,
                                                                VersionVector& syncTime,
                                                                const FetchRangesOptions& options) {
  return store_->FetchRanges(ranges, syncTime, options);
}

void KeyStoreActor::ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) {
  store_->ApplyRanges(records, syncTime);
}

void KeyStoreActor::PeriodicFlush() { store_->PeriodicFlush(); }

void KeyStoreActor::ScheduleGCIteration(uint64_t delayMs, uint64_t argument) {
  store_->ScheduleGCIteration(delayMs, argument);
}

void KeyStoreActor::PerformGCIteration(uint64_t argument) { store_->PerformGCIteration(argument); }

void KeyStoreActor::UpdateGCSettings(Settings* settings) { store_->UpdateGCSettings(settings); }

Version KeyStoreActor::ApplyFullSyncUpdates(RawKeyStoreIterator& theirs, const VersionVector& updateTime,
                                            const Version& progress, const VersionVector& limit, FullSyncStats* stats) {
  return store_->ApplyFullSyncUpdates(theirs, updateTime, progress, limit, stats);
}

void KeyStoreActor::SetNodeSyncPoint(const VersionVector& point) { store_->SetNodeSyncPoint(point); }

VersionVector KeyStoreActor::GetNodeSyncPoint() const { return store_->GetNodeSyncPoint(); }

Version KeyStoreActor::GetKeyVersion(const ConstTuple& key) const { return store_->GetKeyVersion(key); }

KeyStoreStats KeyStoreActor::GetKeyStoreStats() { return store_->GetKeyStoreStats(); }

VersionedKeyStoreStats KeyStoreActor::GetVersionedKeyStoreStats() { return store_->GetVersionedKeyStoreStats(); }

std::pair<MutableBuffer, MutableBuffer> KeyStoreActor::GetLastInRange(uint8_t kind, const TupleRange& range) const {
  return store_->GetLastInRange(kind, range);
}

void KeyStoreActor::AddLocalUpdateHandler(const KeyUpdateHandler& handler) { store_->AddLocalUpdateHandler(handler); }

void KeyStoreActor::AddRemoteUpdateHandler(const KeyUpdateHandler& handler) {
  store_->AddRemoteUpdateHandler(handler);
}

void KeyStoreActor::ClearLocalRange(const KeyRangeQuery& range) { store_->ClearLocalRange(range); }

void KeyStoreActor::SetControlPeer(ActorRef peer) { store_->SetControlPeer(std::move(peer)); }

uint32_t KeyStoreActor::RegisterObserver(const MetaStoreObservable::KeyFilter& filter, ActorRef observer,
                                         Scope scope) {
  return store_->RegisterObserver(filter, std::move(observer), scope);
}

void KeyStoreActor::DeregisterObserver(uint32_t id) { store_->DeregisterObserver(id); }

uint32_t KeyStoreActor::RegisterResolutionStrategy(const ConflictResolvable::KeyFilter& filter, ActorRef strategy) {
  return store_->RegisterResolutionStrategy(filter, std::move(strategy));
}

void KeyStoreActor::DeregisterResolutionStrategy(uint32_t id) { store_->DeregisterResolutionStrategy(id); }

}  // namespace V3
