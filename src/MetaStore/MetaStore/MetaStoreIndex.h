// Secondary indices of the metadata store. For every record an index
// covers, the store keeps a derived index entry (index key, index value) in
// the same key space; the index stage recomputes the entries each commit
// changes and merges their puts and deletes into the commit's own update
// sets, so that the stages below write records and index entries in one
// batch. It also refuses a commit in which two records would own one index
// key.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/StageInterfaces.h"

struct StageQuery;
class MetaStoreUpdates;

/// One index definition in boxed form.
struct StageIndexBuilder {
  /// True for a key that lies in the set of keys the index covers or
  /// produces.
  std::function<bool(const ConstBoxedKey&)> keyFilter;
  /// The index entry of one record; an entry whose key has an empty inner
  /// key means that the record has no entry in this index.
  std::function<BoxedKeyValue(const ConstBoxedKey&, const ConstBoxedValue&)> entryBuilder;
};

/// Served by the stage that keeps the secondary indices.
class StageIndexControl {
 public:
  virtual ~StageIndexControl() = default;
  /// Adds an index, maintained from the next commit on.
  virtual void RegisterIndex(const StageIndexBuilder& builder) = 0;
  /// Whether one index covers both ends of the range.
  virtual bool IsIndexRange(const BoxedRange& range) = 0;
};

/// Upgrade steps that run inside the chain.
class StageUpgradeProcedure {
 public:
  virtual ~StageUpgradeProcedure() = default;
  /// Deletes every key the query reads, in one commit through the stages
  /// from the implementer down.
  virtual void DropKeys(const StageQuery& query) = 0;
};

/// The index stage ("Index"). It sits low in the chain, so it sees final
/// values: the stages above it have completed them by the time its commit
/// pass runs. Index updates are computed in the commit pass, because only
/// then does every entry carry the stored value (recorded by the prepare
/// pass below) from which the old index entries follow.
///
/// With the setting "keyStore.ExtraChecks" each new index key is also read
/// from the stages below and refused when it is stored with another value.
///
/// Threading: runs on its store's actor only; no locks. The builders'
/// callables are called on that actor.
class MetaStoreIndex : public MetaStoreStage,
                       public MetaStoreUpdater,
                       public StageIndexControl,
                       public StageUpgradeProcedure {
 public:
  explicit MetaStoreIndex(const Logger& parent);

  /// Connects the stages below, then reads "keyStore.ExtraChecks" (false
  /// without settings) and finds the accessor and the next updater below.
  void ConnectStages() override;

  /// Appends a copy; duplicates are not looked for.
  void RegisterIndex(const StageIndexBuilder& builder) override;
  bool IsIndexRange(const BoxedRange& range) override;

  /// Forwarded unchanged.
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  /// Derives the index updates of each set (SetUpIndices) and then forwards
  /// the sets. A collision or a failing builder throws before the next
  /// updater is called, so nothing is written.
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void Flush() override;

  /// Deletes every key the accessor reads for the query in one commit that
  /// starts at this stage; nothing happens for an empty result.
  void DropKeys(const StageQuery& query) override;

  /// Computes the index puts and deletes of every entry of the set, checks
  /// them, gives each new index put the value the stages below store for
  /// its key (if any) as its previous value and merges them into the set; a
  /// direct update of an index key already in the set wins over the derived
  /// one.
  void SetUpIndices(MetaStoreUpdates& updates);
  /// Records a put of a new index entry; throws IndexKeyCollision when the
  /// index set already puts that key.
  void UpdateIndexKey(BoxedKeyValue&& entry, MetaStoreUpdates* indexUpdates);
  /// Records the delete of an old index entry, or, when another record
  /// takes the key in the same set, gives that put the old value as its
  /// previous value; throws IndexKeyCollision when the key is already
  /// deleted or already replaces a known value.
  void DeleteIndexKey(BoxedKeyValue&& entry, MetaStoreUpdates* indexUpdates);
  /// Refuses a new index key that the stages below store with another
  /// value. Stops at the first put that replaces a known value.
  void CheckForDuplicates(const MetaStoreUpdates& indexUpdates) const;
  /// The value the stages below store for the key, if any.
  std::optional<BoxedValue> StoredValue(const ConstBoxedKey& key) const;

 private:
  bool extraChecks_ = false;
  StageAccessor* accessor_ = nullptr;
  MetaStoreUpdater* nextUpdater_ = nullptr;
  std::vector<StageIndexBuilder> builders_;
};
