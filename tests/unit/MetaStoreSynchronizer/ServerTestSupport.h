// What the tests of the hub's synchronisation need: the hub's chain over a
// real LMDB file, a plain adapter over one, an updater in front of it that
// counts what passes and can be told to fail its next commit as a full disk
// would, and client slices as a client's synchroniser pushes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <memory>
#include <stdexcept>
#include <vector>

#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "MetaStore/MetaStoreSynchronizer/ServerSynchronizer.h"
#include "TempDir.h"
#include "AdapterTestSupport.h"
#include "ManualClock.h"

namespace ServerTest {

/// Passes everything to the real updater; counts the sets committed and
/// keeps a copy of each.
class RecordingUpdater final : public MetaStoreUpdater {
 public:
  explicit RecordingUpdater(MetaStoreUpdater* real) : real_(real) {}

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override { real_->PrepareUpdates(updates); }
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    if (failNextCommit) {
      failNextCommit = false;
      throw std::runtime_error("No space left on device");
    }
    for (const MetaStoreUpdates* set : updates) {
      committed.push_back(*set);
    }
    real_->CommitUpdates(updates);
  }
  void Flush() override { real_->Flush(); }

  bool failNextCommit = false;
  std::vector<MetaStoreUpdates> committed;

 private:
  MetaStoreUpdater* real_;
};

/// An adapter over an LMDB file that can be reopened, as after a restart.
struct LmdbBottom {
  LmdbBottom() { Reopen(); }

  void Reopen() {
    adapter.reset();
    lmdb.reset();
    lmdb = MetaStoreTest::OpenLmdb(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    adapter = std::make_unique<MetaStoreAdapter>(parent, lmdb, 0);
  }

  TempDir dir;
  Logger parent{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb;
  std::unique_ptr<MetaStoreAdapter> adapter;
};

/// The hub's chain, top first: partial values, server version stage,
/// server synchroniser, procedures, views, index, adapter over LMDB; opened.
/// Reopen is a restart: the chain is closed and built again over the same
/// file.
struct ServerChain {
  explicit ServerChain(bool readOnly = false, std::vector<BoxedRange> unsynced = {},
                       ServerSynchronizer::KeyFilter filter = {})
      : readOnly_(readOnly), unsynced_(std::move(unsynced)), filter_(std::move(filter)) {
    Build();
  }
  ~ServerChain() { Drop(); }

  void Reopen() {
    Drop();
    Build();
  }

  /// Commits one set through the server synchroniser and what lies below.
  void CommitBelowVersion(std::vector<MetaStoreUpdates*> sets) {
    sync->PrepareUpdates(sets);
    sync->CommitUpdates(sets);
  }

  /// The stored boxed value of a key, deletion records included.
  std::optional<BoxedValue> Stored(const BoxedKey& key) {
    std::unique_ptr<StageIterator> found =
        sync->GetIterator(StageQuery(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    found->MoveFirst();
    if (!found->IsValid()) {
      return std::nullopt;
    }
    return BoxedValue::FromConstBoxedValue(found->GetValue());
  }

  /// Every entry of a boxed range, as stored.
  std::vector<BoxedKeyValue> Entries(const BoxedRange& range) {
    std::vector<BoxedKeyValue> entries;
    std::unique_ptr<StageIterator> found =
        sync->GetIterator(StageQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
      entries.emplace_back(found->GetKey(), found->GetValue());
    }
    return entries;
  }

  TempDir dir;
  Logger parent{"MetaStore"};
  /// The clock whose system clock the synchroniser times GC markers by.
  const std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(std::chrono::nanoseconds(0), std::chrono::milliseconds(1000000));
  std::shared_ptr<LMDBStore> lmdb;
  std::unique_ptr<MetaStore> store;
  std::shared_ptr<ServerSynchronizer> sync;
  std::shared_ptr<MetaStoreAdapter> adapter;

 private:
  void Build() {
    lmdb = MetaStoreTest::OpenLmdb(dir.Path() / "hub", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb;
    store = std::make_unique<MetaStore>(params);
    adapter = std::make_shared<MetaStoreAdapter>(parent, lmdb, 0);
    store->AddStage(adapter);
    store->AddStage(std::make_shared<MetaStoreIndex>(parent));
    store->AddStage(std::make_shared<MetaStoreView>(parent));
    store->AddStage(std::make_shared<MetaStoreProcedure>(parent));
    std::vector<BoxedRange> unsynced = unsynced_;
    sync = std::make_shared<ServerSynchronizer>(parent, HubNodeId, std::move(unsynced), filter_, readOnly_);
    sync->SetTime(clock);
    store->AddStage(sync);
    std::vector<BoxedRange> excluded = unsynced_;
    store->AddStage(std::make_shared<ServerMetaStoreVersion>(parent, HubNodeId, std::move(excluded), readOnly_));
    store->AddStage(std::make_shared<MetaStorePartialValues>(parent));
    store->LinkStages();
    store->Open();
  }

  void Drop() {
    if (store != nullptr) {
      store->Close();
    }
    store.reset();
    sync.reset();
    adapter.reset();
    lmdb.reset();
  }

  bool readOnly_;
  std::vector<BoxedRange> unsynced_;
  ServerSynchronizer::KeyFilter filter_;
};

/// An App key.
inline BoxedKey App(const std::string& name) { return BoxedKey(BoxedIndex::App, MetaStoreCommonTest::T(name)); }

/// A client's App value: the hub time its copy was synced to, its
/// modification time and the live state.
inline BoxedValue ClientValue(const std::string& value, const std::optional<Version>& sTime, const Version& mTime) {
  BoxedValue boxed(MetaStoreCommonTest::T(value));
  if (sTime) {
    boxed.SetSecondElement(*sTime);
  } else {
    boxed.SetSecondElement(Version());
    boxed.ClearSecondElement();
  }
  boxed.SetThirdElement(mTime);
  boxed.SetFourthElementByte(0);
  return boxed;
}

/// The value as a deletion record (state 1).
inline BoxedValue DeletedValue(BoxedValue value) {
  value.SetFourthElementByte(1);
  return value;
}

/// A slice of a client's sync-time index: each change filed under its
/// mTime, the entry's plain value the whole boxed value.
inline StageKeyRangeData ClientSlice(const std::vector<std::pair<BoxedKey, BoxedValue>>& changes) {
  std::vector<BoxedKeyValue> entries;
  for (const auto& [key, value] : changes) {
    Tuple inner;
    inner.Append(TupleElement(*value.GetThirdElement()));
    inner.Append(TupleElement(key.GetBoxedTuple()));
    entries.emplace_back(BoxedKey(BoxedIndex::SyncTimeIndex, inner), BoxedValue(value.GetBoxedTuple()));
  }
  std::sort(entries.begin(), entries.end(),
            [](const BoxedKeyValue& a, const BoxedKeyValue& b) { return a.GetKey() < b.GetKey(); });
  return StageKeyRangeData(
      BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex),
      std::make_unique<StagePersistentIterator>(std::move(entries), IteratorLimiter::Limits{UINT64_MAX, UINT64_MAX}),
      Tuple());
}

}  // namespace ServerTest
