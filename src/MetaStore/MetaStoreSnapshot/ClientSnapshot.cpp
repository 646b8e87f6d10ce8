#include "MetaStore/MetaStoreSnapshot/ClientSnapshot.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "KeyStore/Common/SnapshotValidator.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotStageAdapters.h"

namespace {

bool IsRecordUpdate(const MetaStoreUpdate& update) {
  const ConstBoxedKey& key = update.GetKey();
  return key.GetIndexId() == BoxedIndex::App && IsSnapshotRecordKey(key.Unbox());
}

BoxedRange UnwrapRange(const BoxedRange& range) {
  return BoxedRange(UnwrapSnapshotKey(range.GetBegin()), UnwrapSnapshotKey(range.GetEnd()));
}

}  // namespace

ClientSnapshot::ClientSnapshot(const Logger& parent, std::unique_ptr<SnapshotConfigBase> config,
                               const Params& params, int stageFlag)
    : MetaStoreSnapshot(parent, std::move(config), params, stageFlag) {}

ClientSnapshot::~ClientSnapshot() = default;

void ClientSnapshot::Open() {
  MetaStoreSnapshot::Open();
  lowerPrefetchControl_ = FindStage<StagePrefetchControl>(GetLowerStage());
}

// ---- Following the hub's records ----------------------------------------------------

void ClientSnapshot::OnUpdatesApplied(UpdateList updates) {
  const SnapshotKvHelper helper;
  for (const std::shared_ptr<MetaStoreUpdate>& update : updates) {
    if (!IsRecordUpdate(*update)) {
      continue;
    }
    const ConstTuple& inner = update->GetKey().Unbox();
    if (!update->IsDelete()) {
      const ConstBoxedValue value = update->GetValue();
      const SnapshotInfo info = helper.DecodeSnapshot(inner, value.Unbox());
      UpdateSnapshot(info);
      ORVIK_LOG_DEBUG(*this, "Snapshot " << info.id << " received from the hub");
      NotifyObservers(SnapshotEntry{info, true});
      continue;
    }
    const uint32_t id = GetSnapshotIdFromKey(inner);
    auto found = FindSnapshotById(id, Snapshots());
    if (found == Snapshots().end()) {
      continue;
    }
    NotifyObservers(SnapshotEntry{RemoveSnapshot(found), false});
  }
}

void ClientSnapshot::OnStaleMetadata() {
  RefreshSnapshots();
  if (auto* lower = FindStage<MetaStoreStaleMetaListener>(GetLowerStage())) {
    lower->OnStaleMetadata();
  }
}

void ClientSnapshot::SetSyncStore(AwaitableSyncStoreAdapter* adapter) {
  linked_ = adapter != nullptr;
  if (auto* lower = FindStage<SyncStoreClient>(GetLowerStage())) {
    lower->SetSyncStore(adapter);
  }
}

std::vector<ClientSnapshot::SnapshotEntry> ClientSnapshot::RegisterSnapshotHandler(
    std::shared_ptr<Handler> handler) {
  // The store opens before it reaches the hub, so the list it loaded then
  // holds only the records this node kept: a node with a fresh store would
  // know of no snapshot at all, and a subscriber would take one the hub
  // holds for missing.
  if (linked_ && !listFromHub_) {
    RefreshSnapshots();
  }
  return MetaStoreSnapshot::RegisterSnapshotHandler(std::move(handler));
}

void ClientSnapshot::RefreshSnapshots() {
  SnapshotList previous = GetSnapshots();
  ReadSnapshotList();
  listFromHub_ = listFromHub_ || linked_;
  for (SnapshotInfo& info : previous) {
    if (FindSnapshotById(info.id, Snapshots()) != Snapshots().end()) {
      continue;
    }
    info.state = static_cast<uint8_t>(SnapshotState::DELETED);
    NotifyObservers(SnapshotEntry{info, false});
  }
  // Copied: an observer may change the list while it is told.
  const SnapshotList current = GetSnapshots();
  for (const SnapshotInfo& info : current) {
    NotifyObservers(SnapshotEntry{info, true});
  }
}

// ---- Prefetching ---------------------------------------------------------------------

MetaStoreCommon::StageRequestBuilder WrapSnapshotRequestBuilder(MetaStoreCommon::StageRequestBuilder builder) {
  return [builder = std::move(builder)](const std::vector<BoxedRange>& ranges, uint32_t snapshotId) {
    if (ranges.empty() || !IsSnapshotKey(ranges.front().GetBegin())) {
      return builder(ranges, snapshotId);
    }
    std::vector<BoxedRange> live;
    live.reserve(ranges.size());
    for (const BoxedRange& range : ranges) {
      live.push_back(UnwrapRange(range));
    }
    return builder(live, GetSnapshotKeyId(ranges.front().GetBegin()));
  };
}

void ClientSnapshot::RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder builder) {
  if (lowerPrefetchControl_ == nullptr) {
    ORVIK_THROW(InvalidStateException("No StageCacheControl under snapshots!"));
  }
  lowerPrefetchControl_->RegisterRequestBuilder(WrapSnapshotRequestBuilder(std::move(builder)));
}

void ClientSnapshot::RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) {
  // The client store always has its cache below; without one there is
  // nothing that would ever call the prefetcher.
  if (lowerPrefetchControl_ == nullptr) {
    ORVIK_LOG_WARNING(*this, "No prefetching stage below the snapshot stage: prefetcher dropped");
    return;
  }
  lowerPrefetchControl_->RegisterCachePrefetcher(std::make_unique<SnapshotBoxedPrefetcher>(std::move(prefetcher)));
}

std::unique_ptr<StagePrefetcherContext> ClientSnapshot::GetPrefetcherContext() {
  if (lowerPrefetchControl_ == nullptr) {
    return nullptr;
  }
  std::unique_ptr<StagePrefetcherContext> inner = lowerPrefetchControl_->GetPrefetcherContext();
  if (inner == nullptr) {
    return nullptr;
  }
  return std::make_unique<SnapshotStageRequestContext>(std::move(inner));
}

// ---- SnapshotBoxedPrefetcher ---------------------------------------------------------

void SnapshotBoxedPrefetcher::PrepareRequest(const StageQuery& query) {
  if (!IsSnapshotKey(query.range.GetBegin())) {
    inner_->PrepareRequest(query);
    return;
  }
  StageQuery live;
  live.range = UnwrapRange(query.range);
  live.snapshotId = GetSnapshotKeyId(query.range.GetBegin());
  live.maxKeys = query.maxKeys;
  live.maxSize = query.maxSize;
  inner_->PrepareRequest(live);
}

void SnapshotBoxedPrefetcher::PostprocessResponse(PrefetchContext context, uint32_t snapshotId,
                                                  const StageDataSet& data) {
  if (data.empty() || !IsSnapshotKey(data.front().GetRange().GetBegin())) {
    inner_->PostprocessResponse(std::move(context), snapshotId, data);
    return;
  }
  StageDataSet live;
  live.reserve(data.size());
  for (const FetchResult& fetched : data) {
    std::unique_ptr<StageIterator> entries;
    if (StageIterator* source = fetched.GetIterator()) {
      source->MoveFirst();
      entries = std::make_unique<StagePersistentIterator>(MakeUnwrappingSource(source),
                                                          StagePersistentIterator::Limits{UINT64_MAX, UINT64_MAX});
      source->MoveFirst();
    }
    live.emplace_back(UnwrapRange(fetched.GetRange()), std::move(entries), Tuple(fetched.GetTuple()));
    live.back().SetStoreTime(fetched.GetStoreTime());
  }
  inner_->PostprocessResponse(std::move(context), GetSnapshotKeyId(data.front().GetRange().GetBegin()), live);
}
