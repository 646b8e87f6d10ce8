// What depends on a kelsum's object-store type: preparing the store of a new
// kelsum, changing its parameters later, checking and storing a new key
// pair, describing the configured store. One initialiser per type; the
// kelsum initialisation manager owns one of each and forwards to the one of
// the kelsum's type.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "KelsumInit/FileSystemInitInfo.h"
#include "KelsumInit/ObjectStoreCredentials.h"

class UserCryptoConfig;

/// Initialisers take no locks and keep no state beyond their references:
/// they run on the caller's thread or in the caller's resumable actor, and
/// each call they make of another actor is a typed call (SyncCall). Failures
/// are exceptions and reach the caller unchanged; an operation a store type
/// does not have fails with NotImplementedException.
class FileSystemInitializer {
 public:
  /// What a preparation step is done for.
  enum class InitializerMode : uint8_t {
    Initialize = 0,   ///< a new kelsum
    Reconfigure = 1,  ///< the parameters of an initialised kelsum change
  };

  virtual ~FileSystemInitializer() = default;

  /// Checks the parameters, prepares the store of a new kelsum (its bucket),
  /// then creates the root login and writes the configuration; returns the
  /// new login's crypto configuration.
  virtual std::shared_ptr<UserCryptoConfig> Initialize(const ActorRef& userSession,
                                                       const FileSystemInitParams& params) = 0;
  /// Applies changed parameters to an initialised kelsum of `version`,
  /// acting for the user session.
  virtual void ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession,
                            const KelsumVersion& version) = 0;
  /// Fails unless the pair works with the kelsum's store.
  virtual void ValidateObjectStoreCredentials(const ObjectStoreCredentials& credentials) = 0;
  /// Writes the pair into the kelsum's configuration.
  virtual void StoreObjectStoreCredentials(const ObjectStoreCredentials& credentials) = 0;
  /// The store as configured.
  virtual FileSystemInitInfo GetObjectStoreInfo() const = 0;
};
