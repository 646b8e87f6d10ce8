// The actor interface that only the client's configuration manager serves:
// the hand-over of the user's crypto configurations after the login, its
// reversal, and the creation of the kelsum's common configuration key.
#pragma once

#include <memory>

#include "Actors/Fwd.h"

class ServerCryptoConfig;
class UserCryptoConfig;

class ClientConfigManagerBase {
 public:
  virtual ~ClientConfigManagerBase();

  /// Has the common configuration key created (or loaded when another node
  /// created it first).
  virtual void CreateCommonConfigKey() = 0;
  /// Takes the key-range locking service (may be empty) and the crypto
  /// configurations, moves local settings from the metadata store into the
  /// local settings file when it can, chooses where local settings are read
  /// from, loads the common configuration key and observes the configuration.
  virtual void Initialize(ActorRef keyRangeLocking, std::shared_ptr<UserCryptoConfig> userCrypto,
                          const std::shared_ptr<ServerCryptoConfig> serverCrypto) = 0;
  /// Drops what Initialize set up: the locking service, both crypto
  /// configurations, the common configuration key and the observations of
  /// the configuration.
  virtual void Uninitialize() = 0;
};
