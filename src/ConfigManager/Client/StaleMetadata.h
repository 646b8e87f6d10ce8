// What the client configuration manager uses of the client metadata store's
// stale-metadata notices: the registry it registers with and the observer
// interface it serves. The metadata-store actor (a later area) serves the
// registry and calls the observers.
#pragma once

#include <cstdint>

#include "Actors/Fwd.h"

/// Served by the client metadata-store actor.
class StaleMetadata {
 public:
  virtual ~StaleMetadata();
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
  virtual ~StaleMetadataObserver();
  /// The synchronisation of all key spaces has begun.
  virtual void OnStaleMetadata() = 0;
  /// The metadata store has invalidated stale metadata.
  virtual void OnStaleMetadataInvalidated() = 0;
};
