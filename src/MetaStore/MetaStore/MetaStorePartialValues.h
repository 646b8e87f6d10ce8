// Partial values: a local writer may put a value tuple in which some
// elements are placeholders for what the record holds at their place, so
// that it changes some fields of a record without reading and rewriting the
// others. The partial-values stage completes such values at commit, so the
// stages below it only ever see complete values.
#pragma once

#include <vector>

#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/StageInterfaces.h"

class MetaStoreUpdates;

/// The partial-values stage ("PartialValues"), the top of every chain.
///
/// In the commit pass every put of an application key (index 1) in a set of
/// origin Local is merged with the entry's previous value, which the
/// prepare pass below has recorded from the store. Element by element of
/// the new value: `__any__` keeps the previous element at its place (or
/// puts `__empty__` where there was none), `__any_suffix__` keeps the
/// previous elements from its place on, and any other element replaces the
/// previous one. Without `__any_suffix__` the result has exactly as many
/// elements as the new value. The result is a plain value with no time or
/// state elements (the stages below stamp those); an empty result is a
/// deletion. Sets of other origins, deletes and other indices pass
/// unchanged.
///
/// A bad value fails with BadValueException "Invalid tuple structure!"
/// before the next updater is called, so nothing of the commit is written.
///
/// Threading: runs on its store's actor only; no locks.
class MetaStorePartialValues : public MetaStoreStage, public MetaStoreUpdater {
 public:
  explicit MetaStorePartialValues(const Logger& parent);

  /// Connects the stages below, then finds the next updater below.
  void ConnectStages() override;

  /// Forwarded unchanged.
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  /// Merges the partial values of the local sets, then forwards the sets.
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void Flush() override;

 private:
  MetaStoreUpdater* nextUpdater_ = nullptr;
};
