// The builder of a kelsum's object-store actor, the lowest stage of its
// block chain: the store family from the kelsum's "objectStore" setting
// ("ram", "s3", "azure"), its read-only form when the kelsum may not be
// written, and, where the remote cache is usable, the store behind the
// router that sends reads straight to it or through the remote cache. The
// store's parameters come from a snapshot of the "KelsumConfig" settings
// taken when the builder is made: a later change needs a new builder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Actors/ActorRef.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/Settings/Setting.h"
#include "KelsumInit/ObjectStoreCredentials.h"
#include "ObjectStore/Interface/ObjectStore.h"

class ActorSystem;
class TcpProxyConfig;

enum class ObjectStoreAccess : uint8_t { ReadOnly = 0, Full = 1 };
enum class TrevaneAvailability : uint8_t { Unavailable = 0, Available = 1 };

struct ObjectStoreBuilderParams {
  /// Not owned; the stores are created in it.
  ActorSystem* actorSystem = nullptr;
  /// The name the built actor is registered under.
  std::string actorName;
  /// The kelsum's configuration manager; also every HTTP store's.
  ActorRef configManager;
  /// The client's local configuration: the value of a dotted key, empty when
  /// it holds none. Only the bucket name falls back to it; may be empty.
  std::function<std::string(const std::string& key)> configuration;
  /// The proxy of object-store connections; null for none.
  std::shared_ptr<const TcpProxyConfig> proxy;
  /// Whether the Azure stores generate shared-access tokens on their schedule.
  bool scheduledSasTokens = false;
  /// The connection string an Azure kelsum whose endpoint is
  /// "UseDevelopmentStorage=true" reaches: the local storage emulator at its
  /// usual address unless another is named here.
  std::string azureDevelopmentStorage = "UseDevelopmentStorage=true";
};

/// Runs on its caller's thread, takes no lock: the configuration call of
/// the constructor is awaited inside a resumable actor and blocks any other
/// thread. A failed build leaves no actor behind; no line it logs holds a
/// credential.
class ObjectStoreBuilder {
 public:
  /// Reads the "KelsumConfig" settings; the manager's failures pass on.
  explicit ObjectStoreBuilder(ObjectStoreBuilderParams params);
  ~ObjectStoreBuilder();

  /// With the client pair, behind the router where the kelsum's store is S3
  /// or Azure, with the caller's remote-cache configuration.
  ActorRef BuildWithClientCredentials(const ObjectStoreConcurrency& concurrency, ObjectStoreAccess access,
                                      const std::optional<RemoteCacheConfiguration>& remoteCache) const;
  /// With the server pair, never behind the router.
  ActorRef BuildWithServerCredentials(const ObjectStoreConcurrency& concurrency, ObjectStoreAccess access) const;
  /// InitException when the remote cache is unavailable but configured, or
  /// the kelsum has no object store; InternalErrorException "Unknown object
  /// store type: " for a type of another name (case counts).
  ActorRef Build(const ObjectStoreCredentials& credentials, const ObjectStoreConcurrency& concurrency,
                 ObjectStoreAccess access, TrevaneAvailability availability,
                 const std::optional<RemoteCacheConfiguration>& remoteCache) const;

  /// The "protocol" setting.
  std::string GetProtocol() const;

 private:
  ActorRef BuildS3ObjectStore(const ObjectStoreCredentials& credentials, const ObjectStoreConcurrency& concurrency,
                              ObjectStoreAccess access, TrevaneAvailability availability,
                              const std::optional<RemoteCacheConfiguration>& remoteCache) const;
  ActorRef BuildAzureObjectStore(const ObjectStoreCredentials& credentials,
                                 const ObjectStoreConcurrency& concurrency, ObjectStoreAccess access,
                                 TrevaneAvailability availability) const;
  ActorRef BuildMemObjectStore(ObjectStoreAccess access) const;

  /// The value of a setting of the snapshot; InvalidKeyException "Invalid
  /// key " and the name when the snapshot has none.
  const Config::Setting& Strict(const std::string& name) const;
  std::string TextOr(const std::string& name) const;
  bool FlagOr(const std::string& name) const;
  /// "bucketName", or the local configuration's "objectStore.bucketName"
  /// when that setting is empty.
  std::string BucketName() const;

  Logger logger_;
  ObjectStoreBuilderParams params_;
  Config::SettingList settings_;
};
