// Views: key ranges of a metadata store whose entries a generator computes
// on reading instead of the key store holding them.
#pragma once

#include <functional>
#include <memory>

#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

class TupleKeyStore;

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
