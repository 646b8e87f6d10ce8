// Conflict resolution as a metadata store offers it: the key stores'
// registration of strategies, plus the provider the version stage asks.
#pragma once

#include "KeyStore/Common/ConflictResolution.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

class MetaStoreConflict : public ConflictResolvable {
 public:
  /// Whom the version stage asks for resolutions; the provider must outlive
  /// the store.
  virtual void SetConflictResolutionProvider(ConflictResolutionProvider* provider) = 0;
};
