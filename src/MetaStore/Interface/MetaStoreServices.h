// Start and stop of a client metadata store's services by the host that
// owns its actor. The host calls them from its own thread and blocks on the
// answer.
#pragma once

#include "Actors/ActorRef.h"

class MetaStoreServices {
 public:
  virtual ~MetaStoreServices() = default;
  /// Observes the store's configuration targets at the configuration
  /// manager, applies their settings in force to the store, then resumes
  /// synchronisation.
  virtual void StartServices(ActorRef configManager) = 0;
  /// Suspends synchronisation.
  virtual void StopServices() = 0;
};
