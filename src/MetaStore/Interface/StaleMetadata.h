// Stale-metadata notices of the client metadata store: the registry that
// observers register with (served by the client metadata-store actor and
// by the key-store synchroniser), the observer interface it calls, and the
// listener side that the synchronisation stage tells of stale metadata and
// of synchronisation starts.
#pragma once

#include <cstdint>

#include "Actors/Fwd.h"

/// Served by the client metadata-store actor and the synchroniser.
class StaleMetadata {
 public:
  virtual ~StaleMetadata() = default;
  /// From now on the observer's StaleMetadataObserver operations are called;
  /// returns the registration's id.
  virtual uint32_t RegisterStaleMetaObserver(const ActorRef& observer) = 0;
  /// Ends the registration; an unknown id throws InvalidArgumentException
  /// "Invalid registration id".
  virtual void DeregisterStaleMetaObserver(uint32_t id) = 0;
};

/// Served by the observers, in slot order.
class StaleMetadataObserver {
 public:
  virtual ~StaleMetadataObserver() = default;
  /// The synchronisation of all key spaces has begun.
  virtual void OnStaleMetadata() = 0;
  /// The metadata store has invalidated stale metadata: state derived from
  /// it must be dropped.
  virtual void OnStaleMetadataInvalidated() = 0;
};

/// The client metadata store's external stale-metadata listener, told by
/// the synchronisation stage on the metadata-store actor's turn.
class MetaStoreStaleNotifications {
 public:
  virtual ~MetaStoreStaleNotifications() = default;
  /// Stale local metadata has been reported.
  virtual void OnStaleMetadata() = 0;
  /// A synchronisation is beginning.
  virtual void OnSynchronizationStarted() = 0;
};
