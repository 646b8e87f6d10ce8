// How the proxies of the hub's metadata services take their settings: the
// configuration manager is handed over once it runs, and the proxy asks it
// for its own section.
#pragma once

#include "Actors/Fwd.h"

class MetaStoreProxyConfig {
 public:
  virtual ~MetaStoreProxyConfig() = default;
  /// `configManager` serves ConfigManagerBase; the proxy reads its section
  /// from it and applies it. The reference is not kept.
  virtual void Configure(const ActorRef& configManager) = 0;
};
