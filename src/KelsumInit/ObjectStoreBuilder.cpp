/*
 * Turns the settings snapshot into a running store actor. The two credential entry points choose a
 * key pair and meet in Build, which checks the remote-cache combination, reads the store kind and
 * passes on to one builder per family. The S3 and Azure builders prepare factories for the object
 * store and the HTTP store, then use the first alone or give both to an ObjectStoreRouter.
 * Creating the actor is the last step of each path, so a missing setting throws before an actor
 * exists. The builder functions capture copies, so they do not depend on this object staying
 * alive.
 */
#include "KelsumInit/ObjectStoreBuilder.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "KelsumInit/AzureProviderConfig.h"
#include "ObjectStore/AzureStore/AzureStore.h"
#include "ObjectStore/HttpStore/HttpStore.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/ObjectStoreRouter/ObjectStoreRouter.h"
#include "ObjectStore/ReadOnlyStore/ReadOnlyObjectStore.h"
#include "ObjectStore/S3Store/S3Store.h"

namespace {

// How long the router waits before it checks a failed route again.
constexpr uint64_t kHealthCheckDelayMs = 500;
// Compared with the whole "endpoint" setting; a longer connection string that merely contains this
// text does not select the emulator.
constexpr const char* kDevelopmentStorage = "UseDevelopmentStorage=true";

TcpProxyConfig NoProxy() { return TcpProxyConfig("", ""); }

ObjectStoreFactory S3StoreFactory(ObjectStoreAccess access, const ObjectStoreProviderConfig& provider,
                                  StorageClass storageClass, const ObjectStoreConcurrency& concurrency) {
  // Anything other than Full counts as read-only, so an access value added later would get the
  // restricted store until it is handled here.
  const bool readOnly = access != ObjectStoreAccess::Full;
  return [readOnly, provider, storageClass, concurrency](const std::optional<RemoteCacheConfiguration>& cache) {
    return MakeS3StoreBuilder(provider, concurrency, storageClass, cache, readOnly);
  };
}

HttpStoreFactory MakeHttpStoreFactory(const ObjectStoreConcurrency& concurrency, const TcpProxyConfig& proxy,
                                      bool endpointEmpty, const ActorRef& configManager) {
  // Works in two stages: the outer call fixes the remote-cache configuration, and the inner
  // function creates the store when it is run. Everything is captured by value because both may
  // run after the function that made them has returned.
  return [concurrency, proxy, endpointEmpty,
          configManager](const std::optional<RemoteCacheConfiguration>& cache) -> ActorBuilder {
    return [concurrency, proxy, endpointEmpty, configManager, cache] {
      return new HttpStore(concurrency, proxy, cache, endpointEmpty, configManager);
    };
  };
}

}  // namespace

ObjectStoreProviderConfig MakeAzureProviderConfig(const ObjectStoreCredentials& credentials,
                                                  const std::string& protocol, const std::string& endpoint) {
  ObjectStoreProviderConfig config{ObjectStoreConnectionParams{}};
  config.accessKeyId = credentials.accessKeyId;
  config.secretKey = credentials.secretKey;
  config.endpoint = endpoint;
  // Only the exact text "http" turns encryption off; "https", an empty text and "HTTP" all give
  // HTTPS. The S3 builder follows the same rule.
  config.useHttps = protocol != "http";
  config.provider.clear();
  config.region.clear();
  config.proxy = NoProxy();
  config.locationConstraint = false;
  config.virtualAddressing = false;
  return config;
}

// The settings are fetched in the body through params_, because the params argument has already
// been moved from at that point.
ObjectStoreBuilder::ObjectStoreBuilder(ObjectStoreBuilderParams params)
    : logger_("ObjectStoreBuilder"), params_(std::move(params)) {
  settings_ = SyncCall(0, params_.configManager, &ConfigManagerBase::GetTargetSettings, std::string("KelsumConfig"));
}

ObjectStoreBuilder::~ObjectStoreBuilder() = default;

ActorRef ObjectStoreBuilder::BuildWithClientCredentials(
    const ObjectStoreConcurrency& concurrency, ObjectStoreAccess access,
    const std::optional<RemoteCacheConfiguration>& remoteCache) const {
  // An absent key setting becomes an empty string here, not an exception, so a kelsum without a
  // stored pair still gets as far as Build.
  return Build({TextOr("accessKeyId"), TextOr("secretKey")}, concurrency, access, TrevaneAvailability::Available,
               remoteCache);
}

ActorRef ObjectStoreBuilder::BuildWithServerCredentials(const ObjectStoreConcurrency& concurrency,
                                                        ObjectStoreAccess access) const {
  // Unavailable goes together with an empty cache configuration, the only combination Build
  // accepts for it.
  return Build({TextOr("serverAccessKeyId"), TextOr("serverSecretKey")}, concurrency, access,
               TrevaneAvailability::Unavailable, std::nullopt);
}

ActorRef ObjectStoreBuilder::Build(const ObjectStoreCredentials& credentials,
                                   const ObjectStoreConcurrency& concurrency, ObjectStoreAccess access,
                                   TrevaneAvailability availability,
                                   const std::optional<RemoteCacheConfiguration>& remoteCache) const {
  // Comes before the store kind is read, so the combination is refused for every kind, including
  // "ram", which would otherwise ignore the cache.
  if (availability == TrevaneAvailability::Unavailable && remoteCache.has_value()) {
    ORVIK_THROW(InitException("Invalid object store builder buildType for remote cache configuration"));
  }
  ORVIK_LOG_INFO(logger_, "Creating object store with ObjectStoreAccess::"
                              << (access == ObjectStoreAccess::Full ? "Full" : "ReadOnly") << " access");
  std::string kind;
  try {
    // A kelsum without a store shows up in two ways, as a missing setting or as an empty one.
    // Strict's InvalidKeyException is translated here so that both reach the caller as the same
    // InitException.
    kind = Strict("objectStore").GetStringValue();
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InitException("Object store not initialized"));
  }
  if (kind.empty()) {
    ORVIK_THROW(InitException("Object store not initialized"));
  }
  if (kind == "ram") {
    // The in-memory store takes neither credentials, concurrency nor cache; only the access level
    // still matters.
    return BuildMemObjectStore(access);
  }
  if (kind == "s3") {
    return BuildS3ObjectStore(credentials, concurrency, access, availability, remoteCache);
  }
  if (kind == "azure") {
    return BuildAzureObjectStore(credentials, concurrency, access, availability);
  }
  ORVIK_THROW(InternalErrorException("Unknown object store type: " + kind));
}

std::string ObjectStoreBuilder::GetProtocol() const { return Strict("protocol").GetStringValue(); }

ActorRef ObjectStoreBuilder::BuildS3ObjectStore(const ObjectStoreCredentials& credentials,
                                                const ObjectStoreConcurrency& concurrency, ObjectStoreAccess access,
                                                TrevaneAvailability availability,
                                                const std::optional<RemoteCacheConfiguration>& remoteCache) const {
  constexpr const char* kMissing = "Missing initialization parameter for S3 object store.";
  const std::string region = TextOr("region");
  const std::string endpoint = TextOr("endpoint");
  // One of the two is enough to locate the store: a region with an empty endpoint passes, and so
  // does an endpoint with an empty region. Absent and empty settings look the same here because
  // TextOr returns an empty text for both.
  if (region.empty() && endpoint.empty()) {
    ORVIK_THROW(InternalErrorException(kMissing));
  }
  std::string protocol;
  try {
    // Only an absent "protocol" fails, with the key error attached as detail. One that is present
    // but empty passes and means HTTPS further down.
    protocol = GetProtocol();
  } catch (const InvalidKeyException& e) {
    ORVIK_THROW(InternalErrorException(kMissing), std::string(e.what()));
  }
  const std::string provider = TextOr("provider");
  const bool virtualAddressing = FlagOr("virtualAddressing");
  const bool locationConstraint = FlagOr("locationConstraint");
  const std::string storageClassText = TextOr("storageClass");
  // An empty text is caught before the conversion, so a kelsum without the "storageClass" setting
  // gets Standard.
  const StorageClass storageClass =
      storageClassText.empty() ? StorageClass::Standard : StorageClassFromString(storageClassText);

  std::string line = "Building S3 object store actor with parameters: protocol == " + protocol;
  if (!region.empty()) {
    line += "; region == " + region;
  }
  if (!endpoint.empty()) {
    line += "; endpoint == " + endpoint;
  }
  if (!provider.empty()) {
    line += "; provider == " + provider;
  }
  line += "; storageClass == " + StorageClassToString(storageClass) + "... ";
  ORVIK_LOG_INFO(logger_, line);

  ObjectStoreProviderConfig config{ObjectStoreConnectionParams{}};
  config.provider = provider;
  config.region = region;
  config.endpoint = endpoint;
  config.accessKeyId = credentials.accessKeyId;
  config.secretKey = credentials.secretKey;
  config.useHttps = protocol != "http";
  config.proxy = params_.proxy != nullptr ? *params_.proxy : NoProxy();
  config.locationConstraint = locationConstraint;
  config.virtualAddressing = virtualAddressing;

  ObjectStoreFactory objects = S3StoreFactory(access, config, storageClass, concurrency);
  HttpStoreFactory http = MakeHttpStoreFactory(concurrency, config.proxy, endpoint.empty(), params_.configManager);
  ActorBuilder build;
  // Without the router the object-store factory is called at once with no cache, and the HTTP
  // factory goes unused. The bucket and the object prefix are not read on this path.
  if (availability == TrevaneAvailability::Unavailable) {
    build = objects(std::nullopt);
  } else {
    // BucketName and TextOr run now, while the closure is made, not when the actor starts. A
    // missing "bucketName" therefore throws to the caller of Build, and the router needs no access
    // to the snapshot.
    build = [objects = std::move(objects), http = std::move(http), remoteCache, bucket = BucketName(),
             prefix = TextOr("objectPrefix")]() -> Actor* {
      // The router receives the factories themselves, not finished stores, together with the cache
      // configuration to call them with.
      return new ObjectStoreRouter(objects, http, remoteCache, bucket, prefix, kHealthCheckDelayMs);
    };
  }
  return params_.actorSystem->CreateActorOf(params_.actorSystem->GetDispatcher(), params_.actorName,
                                            std::move(build));
}

ActorRef ObjectStoreBuilder::BuildAzureObjectStore(const ObjectStoreCredentials& credentials,
                                                   const ObjectStoreConcurrency& concurrency,
                                                   ObjectStoreAccess access,
                                                   TrevaneAvailability availability) const {
  // Endpoint and protocol are both required for Azure: if either is absent, Strict's
  // InvalidKeyException reaches the caller unchanged. The S3 path instead turns a missing protocol
  // into an InternalErrorException.
  const std::string endpoint = Strict("endpoint").GetStringValue();
  const std::string protocol = Strict("protocol").GetStringValue();
  const ObjectStoreProviderConfig config = MakeAzureProviderConfig(credentials, protocol, endpoint);
  const bool development = endpoint == kDevelopmentStorage;
  if (development) {
    ORVIK_LOG_WARNING(logger_, "Using emulated Azure blob storage!");
  } else {
    ORVIK_LOG_INFO(logger_, "Building Azure blob store actor with parameters: protocol == "
                                << protocol << "; endpointSuffix == " << endpoint);
  }
  const bool readOnly = access != ObjectStoreAccess::Full;
  // The factory has to accept a cache configuration to fit the common factory type, but drops it.
  // The emulator's connection string is passed along in every case, next to the flag that says
  // whether the endpoint asked for it.
  ObjectStoreFactory objects =
      [development, config, scheduled = params_.scheduledSasTokens, readOnly,
       emulator = params_.azureDevelopmentStorage](const std::optional<RemoteCacheConfiguration>& /*cache*/) {
        return MakeAzureStoreBuilder(development, config, scheduled, readOnly, emulator);
      };
  HttpStoreFactory http = MakeHttpStoreFactory(concurrency, config.proxy, endpoint.empty(), params_.configManager);
  ActorBuilder build;
  if (availability == TrevaneAvailability::Unavailable) {
    build = objects(std::nullopt);
  } else {
    // Reads of an Azure kelsum never go through the remote cache.
    build = [objects = std::move(objects), http = std::move(http), bucket = BucketName(),
             prefix = TextOr("objectPrefix")]() -> Actor* {
      return new ObjectStoreRouter(objects, http, std::nullopt, bucket, prefix, kHealthCheckDelayMs);
    };
  }
  return params_.actorSystem->CreateActorOf(params_.actorSystem->GetDispatcher(), params_.actorName,
                                            std::move(build));
}

ActorRef ObjectStoreBuilder::BuildMemObjectStore(ObjectStoreAccess access) const {
  ORVIK_LOG_INFO(logger_, "Building in-memory object store actor...");
  const std::string bucket = BucketName();
  // BucketName has already tried the local configuration, so an empty name here means neither
  // source has one. The store is created with this name as its only argument.
  if (bucket.empty()) {
    ORVIK_THROW(AssertionFailedException());
  }
  ActorBuilder build;
  if (access == ObjectStoreAccess::Full) {
    build = [bucket]() -> Actor* { return new MemObjectStore(bucket); };
  } else {
    // The read-only form wraps the same store class and is given the same bucket name.
    build = [bucket]() -> Actor* { return new ReadOnlyObjectStore<MemObjectStore>(bucket); };
  }
  return params_.actorSystem->CreateActorOf(params_.actorSystem->GetDispatcher(), params_.actorName,
                                            std::move(build));
}

// Returns a reference into settings_, which is not changed after the constructor; it stays valid
// only as long as this builder does. If a name occurred twice, the first entry would win.
const Config::Setting& ObjectStoreBuilder::Strict(const std::string& name) const {
  for (const Config::Setting& setting : settings_) {
    if (setting.name == name) {
      return setting;
    }
  }
  ORVIK_THROW(InvalidKeyException("Invalid key " + name));
}

// For optional settings: the caller cannot tell an absent setting from an empty one. Use Strict
// where absence has to be an error.
std::string ObjectStoreBuilder::TextOr(const std::string& name) const {
  for (const Config::Setting& setting : settings_) {
    if (setting.name == name) {
      return setting.GetStringValue();
    }
  }
  return {};
}

// Any non-zero number counts as true, so 2 reads like 1; an absent setting is false.
bool ObjectStoreBuilder::FlagOr(const std::string& name) const {
  for (const Config::Setting& setting : settings_) {
    if (setting.name == name) {
      return setting.GetUInt32() != 0;
    }
  }
  return false;
}

// The fallback covers an empty setting, not an absent one, for which Strict throws first. With
// "bucketName" empty and "b1" stored locally under "objectStore.bucketName", the result is "b1".
// The function object is tested because calling an empty one would throw, and the result may still
// be empty.
std::string ObjectStoreBuilder::BucketName() const {
  std::string bucket = Strict("bucketName").GetStringValue();
  if (bucket.empty() && params_.configuration) {
    bucket = params_.configuration(std::string("objectStore") + "." + "bucketName");
  }
  return bucket;
}
