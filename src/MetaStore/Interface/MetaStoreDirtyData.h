// What the client synchroniser tells the metadata cache and its own apply
// path about local changes: whether a stored value still waits to be pushed
// to the hub, and the hub time this client has caught up to.
#pragma once

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

/// Served by the client synchroniser on the metadata-store actor's turn.
class MetaStoreDirtyData {
 public:
  virtual ~MetaStoreDirtyData() = default;
  /// Whether the stored value holds a local change the hub has not received;
  /// such a value must be neither evicted nor overwritten from the hub.
  virtual bool IsDirty(const ConstBoxedValue& storedValue) const = 0;
  /// Whether any local change still waits to be pushed; when false, no
  /// stored value is dirty and the per-value check can be skipped.
  virtual bool HasDirtyData() const = 0;
  /// The latest hub time this client has applied.
  virtual Version GetHubTimeLocal() const = 0;
};
