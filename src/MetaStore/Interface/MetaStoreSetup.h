// What the metadata services host hands a metadata store once the store is
// open: its secondary indices and the filters of its garbage collection,
// together or one at a time.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Interface/MetaStoreFwd.h"
#include "MetaStore/Interface/SnapshotKeyListener.h"

class MetaStore;

/// A secondary index in plain form: which keys it covers and the entry it
/// derives from each record. The store turns it into its boxed stage form.
struct MetaStoreIndexBuilder {
  /// True for a plain key whose records the index covers or produces.
  std::function<bool(const ConstTuple&)> filter;
  /// (index key, index value) of a plain record; an empty index key means
  /// that the record has no entry in this index.
  std::function<std::pair<Tuple, Tuple>(const ConstKeyValue&)> builder;
};

/// Decides whether garbage collection may drop a deleted entry, judged on
/// its boxed key and value.
using MetaStoreGCFilter = std::function<bool(const ConstBoxedKey&, const ConstBoxedValue&)>;

/// The store's set-up: every index and every garbage-collection filter.
struct MetaStoreSetupParams {
  std::vector<MetaStoreIndexBuilder> indexBuilders;
  std::vector<MetaStoreGCFilter> gcFilters;
  /// When set, the hub's snapshot stage calls it with the store that holds
  /// it and keeps the listener it returns.
  std::function<std::unique_ptr<SnapshotKeyListener>(MetaStore*)> snapshotKeyListenerFactory;
};

class MetaStoreSetupControl {
 public:
  virtual ~MetaStoreSetupControl() = default;
  /// Registers the indices and filters of `params`, replacing the set-up a
  /// previous call gave.
  virtual void SetUp(const MetaStoreSetupParams& params) = 0;
};

class MetaStoreIndexControl {
 public:
  virtual ~MetaStoreIndexControl() = default;
  /// Adds a secondary index, maintained by every later commit.
  virtual void RegisterIndex(const MetaStoreIndexBuilder& builder) = 0;
};

class MetaStoreGCFilterControl {
 public:
  virtual ~MetaStoreGCFilterControl() = default;
  /// Adds a filter; garbage collection drops only entries it accepts.
  virtual void RegisterGCFilter(const MetaStoreGCFilter& filter) = 0;
};
