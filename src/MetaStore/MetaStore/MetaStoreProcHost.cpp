#include "MetaStore/MetaStore/MetaStoreProcHost.h"

#include <utility>

#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "MetaStore/Interface/RemoteMetaStoreProcResult.h"
#include "MetaStore/MetaStore/StageFetchIterator.h"
#include "MetaStore/MetaStore/StageIteratorAdapter.h"
#include "MetaStore/MetaStore/StageProcHost.h"

MetaStoreProcHost::MetaStoreProcHost(Members&& members) noexcept
    : stageContext_(members.stageContext),
      storeAdapter_(std::move(members.storeAdapter)),
      remoteProcedures_(members.remoteProcedures),
      localProcedures_(members.localProcedures),
      readVersion_(members.readVersion) {}

MetaStoreProcHost::~MetaStoreProcHost() = default;

std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> MetaStoreProcHost::GetIterator(const KeyRangeQuery& query) {
  return storeAdapter_->GetIterator(query);
}

std::shared_ptr<TupleWriteBatch> MetaStoreProcHost::CreateWriteBatch() { return storeAdapter_->CreateWriteBatch(); }

void MetaStoreProcHost::Commit(std::shared_ptr<TupleWriteBatch> batch) { storeAdapter_->Commit(std::move(batch)); }

TupleKeyStore* MetaStoreProcHost::GetKeyStore() { return storeAdapter_->GetWrappedStore(); }

void MetaStoreProcHost::SetResult(const Tuple& tuple) { stageContext_->SetResult(tuple); }

void MetaStoreProcHost::SetSecondResult(const Tuple& tuple) { stageContext_->SetSecondResult(tuple); }

void MetaStoreProcHost::AccountKeyValue(const ConstTuple& key, const ConstTuple& value) {
  stageContext_->AccountKeyValue(key, value);
}

uint64_t MetaStoreProcHost::GetFetchResultBytes() { return stageContext_->GetFetchResultBytes(); }

bool MetaStoreProcHost::IsTimeLimitReached() { return stageContext_->IsTimeLimitReached(); }

RemoteMetaStoreProcResult MetaStoreProcHost::InvokeRemoteProc(const ProcParams& params) {
  return remoteProcedures_->InvokeRemoteProc(params);
}

MetaStoreProcResult MetaStoreProcHost::InvokeProc(const ProcParams& params) {
  return localProcedures_->InvokeProc(params);
}

MetaStoreProcContext::TruncatedMarker MetaStoreProcHost::AddFetchResult(
    const TupleRange& range, const ConstTuple& fromKey, IteratorBase<ConstTuple, ConstTuple>& iterator,
    bool applyLimits, bool force) {
  const BoxedRange boxedRange(range);
  BoxedKey boxedFrom(BoxedIndex::App, fromKey);
  // Results of GetIterator wrap the store's own stage iterators: read those
  // as they are rather than unboxing and boxing every entry again. The
  // filters of the wrapping layers are bypassed; the fetch filter below
  // applies this run's own.
  StageIterator* stage = UnwrapStageIterator(&iterator);
  auto unwrapper = stage != nullptr
                       ? std::make_unique<StageIteratorUnwrapper>(stage)
                       : std::make_unique<StageIteratorUnwrapper>(std::make_unique<StageIteratorAdapter>(&iterator));
  VersionSpace::StageFetchIterator fetch(std::move(unwrapper), readVersion_);
  AddResultOutcome outcome =
      stageContext_->AddFetchResult(boxedRange, std::move(boxedFrom), fetch, applyLimits, force);
  TruncatedMarker marker;
  marker.isTruncated = outcome.isTruncated;
  marker.resumeKey = outcome.resumeKey.Unbox();
  return marker;
}
