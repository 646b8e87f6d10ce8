// The kelsum client's single entry for what depends on the kelsum's object
// store: whether the kelsum is initialised and how its store is described,
// the initialisation of a new kelsum, the change of its store's parameters,
// and the storing or testing of a new key pair. One initialiser per store
// type, chosen by the kelsum's "KelsumConfig.objectStore" setting, which is
// read at every call: the manager keeps no initialised flag of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "KelsumInit/FileSystemInitializer.h"

class ActorSystem;

/// Takes no lock; runs on the caller's thread or in the caller's resumable
/// actor, each configuration read a typed call. Nothing is rolled back:
/// what an initialiser wrote before it failed stays.
class FileSystemInitManager {
 public:
  /// `actorSystem` is not owned and must outlive the manager. `kelsumVersion`
  /// is the version the client knows (0 when not yet known).
  /// `azureDevelopmentStorage` is the connection string an Azure kelsum on
  /// the endpoint "UseDevelopmentStorage=true" reaches: the storage emulator
  /// at its usual address unless another is named.
  FileSystemInitManager(ActorSystem* actorSystem, ActorRef configManager, const boost::uuids::uuid& kelsumId,
                        KelsumVersion kelsumVersion,
                        std::string azureDevelopmentStorage = "UseDevelopmentStorage=true");
  ~FileSystemInitManager();

  FileSystemInitManager(const FileSystemInitManager&) = delete;
  FileSystemInitManager& operator=(const FileSystemInitManager&) = delete;

  /// Empty for a kelsum that is not initialised; InternalErrorException
  /// "Unknown type of object store" for a type without initialiser.
  FileSystemInitInfo GetInfo() const;
  /// The initialiser of an initialised kelsum's type; InitException "Kelsum
  /// must be initialized in order to change parameters" otherwise.
  FileSystemInitializer* GetInitializerForReconfigure();
  /// Initialises a kelsum that is not yet initialised on the store type of
  /// "objectStore"; returns the root login's crypto configuration.
  std::shared_ptr<UserCryptoConfig> Init(const ActorRef& userSession, const FileSystemInitParams& params);
  /// The kelsum's stored store options fill in what the caller leaves out.
  void ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession);
  void StoreObjectStoreCredentials(const ObjectStoreCredentials& credentials);
  void ValidateObjectStoreCredentials(const ObjectStoreCredentials& credentials);

 private:
  Logger logger_;
  ActorRef configManager_;
  /// Keyed by the values of "objectStore": "ram", "s3", "azure".
  std::map<std::string, std::unique_ptr<FileSystemInitializer>> initializers_;
  KelsumVersion kelsumVersion_;
};
