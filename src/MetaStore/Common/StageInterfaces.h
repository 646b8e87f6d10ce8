// The stage interfaces that every chain relies on: reading entries from the
// stages below (StageAccessor) and the two commit passes with the flush
// (MetaStoreUpdater). A stage offers an interface by deriving from it; the
// store and the stages find the implementer with FindStage.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/Common/MetaStoreStage.h"

struct StageQuery;
class MetaStoreUpdates;

/// Reads the entries of a query's range as this stage and the stages below
/// it see them.
class StageAccessor {
 public:
  virtual ~StageAccessor() = default;
  virtual std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) = 0;
  virtual std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) = 0;
  /// The value GetIterator over the one key would give first, or nothing.
  /// A stage that reads the store directly answers without an iterator; this
  /// base reads through GetIterator.
  virtual std::optional<BoxedValue> FindValue(const ConstBoxedKey& key);
};

/// The commit pipeline. PrepareUpdates runs over the whole chain before any
/// CommitUpdates: a stage vetoes a commit by throwing there and may add or
/// change entries; only the bottom stage writes, in CommitUpdates. Each
/// implementer hands both calls on to the next updater below it. The bottom
/// stage's PrepareUpdates gives every entry what the store holds of its key
/// as its previous value (none where it holds nothing), which the stages
/// fold in as the value the commit replaces (the integrity checksum among
/// them). A set prepared again gets them anew. The sets of one call are
/// prepared against one state of the store: a key that two of them change
/// is folded wrongly by the later one, so callers keep such sets apart.
class MetaStoreUpdater {
 public:
  virtual ~MetaStoreUpdater() = default;
  virtual void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) = 0;
  virtual void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) = 0;
  /// Makes what was committed durable.
  virtual void Flush() = 0;
};

/// The first stage from `from` down (itself included) that implements I, or
/// null. Stages call it from ConnectStages with their lower stage; the store
/// with its top stage.
template <class I>
I* FindStage(MetaStoreStage* from) {
  for (MetaStoreStage* stage = from; stage != nullptr; stage = stage->GetLowerStage()) {
    if (auto* found = dynamic_cast<I*>(stage)) {
      return found;
    }
  }
  return nullptr;
}
