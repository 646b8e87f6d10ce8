// Views: key ranges of a metadata store whose entries a generator computes
// on reading instead of the key store holding them.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

class TupleKeyStore;

/// Computes a view's entries in key order, plain keys and values.
class MetaStoreKvGenerator {
 public:
  virtual ~MetaStoreKvGenerator() = default;
  /// With `first`, restarts and returns the first entry; else the entry
  /// after the last one returned. An empty key marks the end.
  virtual std::pair<Tuple, Tuple> Generate(bool first) = 0;
};

/// Makes the generator of a view's entries over the given store and plain
/// range.
using MetaStoreViewGenerator =
    std::function<std::unique_ptr<MetaStoreKvGenerator>(TupleKeyStore*, const TupleRange&)>;

class MetaStoreViewControl {
 public:
  virtual ~MetaStoreViewControl() = default;
  /// Reads of `range` are served by the generator from now on.
  virtual void RegisterView(const TupleRange& range, MetaStoreViewGenerator generator) = 0;
};
