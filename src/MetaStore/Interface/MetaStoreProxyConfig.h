// How the proxies of the hub's metadata services take their settings: the
// configuration manager is handed over once it runs, and the proxy asks it
// for its own section and hears of the section's later changes.
#pragma once

#include "Actors/Fwd.h"

class MetaStoreProxyConfig {
 public:
  virtual ~MetaStoreProxyConfig() = default;
  /// `configManager` serves ConfigManagerBase; the proxy registers there as
  /// an observer of its section, applies the section in force and, from
  /// then on, each change the manager announces. The reference is not kept.
  virtual void Configure(const ActorRef& configManager) = 0;
};
