// The initialiser of kelsums whose blocks live in an Azure Blob storage
// container. In the shared vocabulary the bucket is the container, the access
// key id the storage account and the secret key the account key; "endpoint"
// is the endpoint suffix, or "UseDevelopmentStorage=true" for the storage
// emulator. Its own work is what is particular to Azure: the version and
// parameter checks, the default suffix, and a short-lived store actor that
// creates the container or checks the permissions in it; the configuration is
// written by the shared flows of FileSystemInitHelper.
#pragma once

#include <string>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Common/Logging/Logger.h"
#include "KelsumInit/FileSystemInitializer.h"

class ActorSystem;

/// Takes no lock and keeps nothing between calls but its references. Each
/// preparation creates the store actor "TemporaryObjectStore" in the actor
/// system and stops it (waiting up to 300 seconds) before it returns or
/// fails, so two preparations on one actor system must not overlap. The
/// caller's parameter map is never changed; no line it logs holds a key.
class AzureFileSystemInitializer : public FileSystemInitializer, public Logger {
 public:
  /// The kelsum version and the parameters a flow goes on with.
  struct PreparedParams {
    KelsumVersion version;
    FileSystemInitParams params;
  };

  /// `actorSystem` is not owned and must outlive the initialiser;
  /// `configManager` is the kelsum's client configuration manager.
  /// `developmentStorage` is the connection string the store of the endpoint
  /// "UseDevelopmentStorage=true" reaches: the emulator at its usual address
  /// unless another is named.
  AzureFileSystemInitializer(ActorSystem* actorSystem, ActorRef configManager, const boost::uuids::uuid& kelsumId,
                             std::string developmentStorage = kDevelopmentStorage);
  ~AzureFileSystemInitializer() override;

  /// Every check first, then the container, then the shared flow: the root
  /// login and the first configuration. A container made stays when the
  /// root login or the configuration fails.
  std::shared_ptr<UserCryptoConfig> Initialize(const ActorRef& userSession,
                                               const FileSystemInitParams& params) override;
  /// Checks that the session's user is an administrator (proven by the
  /// parameters' password or workspace token), then the parameters, then
  /// that the new pair (the stored one when the parameters give none) works
  /// in the configured container; stores a given pair, then the parameters.
  void ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession,
                    const KelsumVersion& version) override;
  /// NotImplementedException: an Azure kelsum's pair is not re-keyed.
  void ValidateObjectStoreCredentials(const ObjectStoreCredentials& credentials) override;
  /// NotImplementedException, as above.
  void StoreObjectStoreCredentials(const ObjectStoreCredentials& credentials) override;
  /// The stored description, with the provider "Azure".
  FileSystemInitInfo GetObjectStoreInfo() const override;

  /// ValidateAzureKelsumVersion.
  void ValidateKelsumVersion(KelsumVersion version, InitializerMode mode) const;
  /// ValidateAzureInitParams: the block size and the default endpoint suffix.
  void ValidateAzureParameters(FileSystemInitParams* params, InitializerMode mode) const;
  /// The store actor "TemporaryObjectStore" of the parameters' endpoint,
  /// protocol and pair; InternalErrorException when the endpoint, or for
  /// another endpoint than the emulator the protocol, is empty.
  ActorRef CreateAzureStore(const FileSystemInitParams& params) const;
  /// Makes the container of a new kelsum or checks the permissions in the
  /// configured one (storing the pair given for it when the check passed);
  /// returns the container's name. The store actor is stopped on every path.
  std::string PrepareAzureEnvironment(const FileSystemInitParams& params, InitializerMode mode) const;
  /// Every check of the parameters first, then the container; the result
  /// holds "bucketName" and neither "region" nor "storageClass".
  PreparedParams PrepareParams(const FileSystemInitParams& params, InitializerMode mode) const;

  static constexpr const char* kDevelopmentStorage = "UseDevelopmentStorage=true";

 private:
  ActorSystem* actorSystem_;
  ActorRef configManager_;
  boost::uuids::uuid kelsumId_;
  std::string developmentStorage_;
};
