#include "KelsumInit/S3FileSystemInitializer.h"

#include <chrono>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitParamHelper.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/S3Store.h"

namespace {

constexpr const char* kMissingParameter = "Missing required parameter for S3 initialization";
constexpr const char* kTemporaryStore = "TemporaryObjectStore";
constexpr std::chrono::seconds kStopTimeout{300};

/// Stops the temporary store when the preparation is over, however it ends.
class TemporaryStore {
 public:
  TemporaryStore(ActorSystem* system, ActorRef store) : system_(system), store_(std::move(store)) {}
  // A store that does not stop is logged; it must not replace the
  // preparation's outcome.
  ~TemporaryStore() {
    ExecuteSafe([this] { system_->StopActor(store_, kStopTimeout); });
  }
  TemporaryStore(const TemporaryStore&) = delete;
  TemporaryStore& operator=(const TemporaryStore&) = delete;
  const ActorRef& Get() const { return store_; }

 private:
  ActorSystem* system_;
  ActorRef store_;
};

/// The value of the last pair named `name`; empty when there is none.
std::string LastValue(const ObjectStoreConfig::ConnectionParams& params, const std::string& name) {
  std::string value;
  for (const auto& [key, text] : params) {
    if (key == name) {
      value = text;
    }
  }
  return value;
}

}  // namespace

S3FileSystemInitializer::S3FileSystemInitializer(ActorSystem* actorSystem, ActorRef config,
                                                 const boost::uuids::uuid& kelsumId)
    : logger_("S3FileSystemInitializer"),
      actorSystem_(actorSystem),
      config_(std::move(config)),
      kelsumId_(kelsumId) {}

S3FileSystemInitializer::~S3FileSystemInitializer() = default;

std::shared_ptr<UserCryptoConfig> S3FileSystemInitializer::Initialize(const ActorRef& userSession,
                                                                      const FileSystemInitParams& params) {
  ORVIK_LOG_INFO(logger_, "Initializing kelsum with S3 object store...");
  if (params.count("sandbox") != 0) {
    return DoInitialize(userSession, MakeSandboxParams(params));
  }
  return DoInitialize(userSession, params);
}

void S3FileSystemInitializer::ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession,
                                           const KelsumVersion& version) {
  FileSystemInitHelper::CheckAdminPrivileges(params, version, userSession);
  DoReconfigure(params);
}

void S3FileSystemInitializer::ValidateObjectStoreCredentials(const ObjectStoreCredentials& credentials) {
  const FileSystemInitParams params = MakeStoreParams(credentials, GetObjectStoreInfo());
  const TemporaryStore store(actorSystem_, CreateS3Store(actorSystem_, params));
  const bool listRequired = FileSystemInitHelper::IsListBucketPermissionRequired(config_);
  FileSystemInitHelper::CheckBucketPermissions(params, store.Get(), listRequired);
}

void S3FileSystemInitializer::StoreObjectStoreCredentials(const ObjectStoreCredentials& credentials) {
  FileSystemInitHelper::StoreObjectStoreCredentials(config_, credentials);
}

FileSystemInitInfo S3FileSystemInitializer::GetObjectStoreInfo() const {
  return FileSystemInitHelper::ReadObjectStoreInfo(config_);
}

std::shared_ptr<UserCryptoConfig> S3FileSystemInitializer::DoInitialize(const ActorRef& userSession,
                                                                        const FileSystemInitParams& params) {
  PreparedParams prepared = PrepareParams(params, InitializerMode::Initialize);
  return FileSystemInitHelper::Initialize(config_, userSession, prepared.version, prepared.params);
}

void S3FileSystemInitializer::DoReconfigure(const FileSystemInitParams& params) {
  PreparedParams prepared = PrepareParams(params, InitializerMode::Reconfigure);
  FileSystemInitHelper::Reconfigure(config_, prepared.version, prepared.params);
}

S3FileSystemInitializer::PreparedParams S3FileSystemInitializer::PrepareParams(const FileSystemInitParams& params,
                                                                               InitializerMode mode) const {
  PreparedParams prepared{KelsumVersion(), params};
  const KelsumVersion stored =
      mode == InitializerMode::Reconfigure ? FileSystemInitHelper::GetKelsumVersion(config_) : KelsumVersion();
  // Every check of the parameters comes before the store is touched: refused
  // parameters must not leave a bucket behind.
  const FileSystemInitParamHelper paramHelper(prepared.params, stored, mode);
  ValidateStorageClassParameterUsage(prepared.params, mode, paramHelper);
  FileSystemInitHelper::CheckInitParams(prepared.params, paramHelper.kelsumVersion);
  prepared.params["bucketName"] = PrepareS3Environment(params, mode);
  prepared.version = paramHelper.kelsumVersion;
  return prepared;
}

std::string S3FileSystemInitializer::PrepareS3Environment(const FileSystemInitParams& params,
                                                          InitializerMode mode) const {
  const TemporaryStore store(actorSystem_, CreateS3Store(actorSystem_, params));
  std::string firstFailure;
  try {
    return PrepareBucket(params, store.Get(), mode);
  } catch (const ObjectStoreAuthException& e) {
    if (!GetParamOrDefault(params, "proxy", "").empty()) {
      throw;
    }
    // The bare text: the brief one ends in a line break of its own.
    firstFailure = GetOriginalExceptionMessage(e);
  }
  // Outside the handler: the proxies' attempts await the store, and a call of
  // a resumable actor must not park while it handles an exception.
  std::string bucket = PrepareBucketThroughProxies(params, store.Get(), mode);
  if (bucket.empty()) {
    ORVIK_THROW(ObjectStoreAuthException(firstFailure));
  }
  return bucket;
}

std::string S3FileSystemInitializer::PrepareBucket(const FileSystemInitParams& params, const ActorRef& store,
                                                   InitializerMode mode) const {
  const bool listRequired = FileSystemInitHelper::IsListBucketPermissionRequired(config_);
  if (mode == InitializerMode::Initialize) {
    return FileSystemInitHelper::CreateBucket(params, store, kelsumId_, listRequired);
  }
  return FileSystemInitHelper::CheckBucketPermissions(params, store, listRequired);
}

std::string S3FileSystemInitializer::PrepareBucketThroughProxies(const FileSystemInitParams& params,
                                                                 const ActorRef& store, InitializerMode mode) const {
  ObjectStoreConfig::ConnectionParams connection = SyncCall(0, store, &ObjectStoreConfig::GetConnectionParams);
  size_t proxyIndex = connection.size();
  for (size_t index = 0; index < connection.size(); ++index) {
    if (connection[index].first == "proxy") {
      proxyIndex = index;
      break;
    }
  }
  if (proxyIndex == connection.size()) {
    connection.emplace_back("proxy", "");
  }
  const std::string probeUrl = LastValue(connection, "protocol") + "://" + LastValue(connection, "endpoint");
  ProxyResolver resolver("initializer", "", "");
  resolver.ResolveProxies(probeUrl);
  while (resolver.HasMoreProxies(probeUrl)) {
    const TcpProxyConfig proxy = resolver.NextProxy(probeUrl);
    if (proxy.host.empty()) {
      continue;
    }
    connection[proxyIndex].second = proxy.GetUri();
    SyncCall(0, store, &ObjectStoreConfig::Reconfigure, connection);
    try {
      return PrepareBucket(params, store, mode);
    } catch (const ObjectStoreAuthException&) {
      ORVIK_LOG_INFO(logger_, "The object store refused the key pair through proxy " << proxy.ToString());
    }
  }
  return {};
}

ActorRef S3FileSystemInitializer::CreateS3Store(ActorSystem* actorSystem, const FileSystemInitParams& params) const {
  const std::string protocol = GetParamOrDefault(params, "protocol", "");
  if (protocol.empty()) {
    ORVIK_THROW(InternalErrorException(kMissingParameter));
  }
  const std::string provider = GetParamOrDefault(params, "provider", "");
  const std::string proxyText = GetParamOrDefault(params, "proxy", "");
  const std::string region = GetParamOrDefault(params, "region", "");
  const std::string endpoint = GetParamOrDefault(params, "endpoint", "");
  if (region.empty() && endpoint.empty()) {
    ORVIK_THROW(InternalErrorException(kMissingParameter));
  }
  const std::string storageClassText = GetParamOrDefault(params, "storageClass", "");
  const StorageClass storageClass =
      storageClassText.empty() ? StorageClass::Standard : StorageClassFromString(storageClassText);

  ObjectStoreProviderConfig config{ObjectStoreConnectionParams{}};
  config.provider = provider;
  config.accessKeyId = GetParamOrDefault(params, "accessKeyId", "");
  config.secretKey = GetParamOrDefault(params, "secretKey", "");
  config.region = region;
  config.endpoint = endpoint;
  config.proxy = TcpProxyConfig(proxyText, "");
  config.useHttps = protocol != "http";
  // Only the presence of these names counts, whatever their text.
  config.locationConstraint = params.count("locationConstraint") != 0;
  config.virtualAddressing = params.count("virtualAddressing") != 0;

  if (logger_.IsEnabled(LogLevel::kInfo)) {
    std::string line = "Connecting to " + provider + " S3 via " + protocol;
    if (!region.empty()) {
      line += "; region: " + region;
    }
    if (!endpoint.empty()) {
      line += "; endpoint: " + endpoint;
    }
    if (!proxyText.empty()) {
      // The proxy's own password never reaches the log.
      line += "; proxy: " + config.proxy.ToString();
    }
    if (!storageClassText.empty()) {
      line += "; storageClass: " + storageClassText;
    }
    ORVIK_LOG_INFO(logger_, line);
  }
  return actorSystem->CreateActorOf(actorSystem->GetDispatcher(), kTemporaryStore, [config, storageClass] {
    return new S3Store(config, ObjectStoreConcurrency{1, 1}, storageClass, std::nullopt);
  });
}

void S3FileSystemInitializer::ValidateStorageClassParameterUsage(const FileSystemInitParams& params,
                                                                 const InitializerMode& mode,
                                                                 const FileSystemInitParamHelper& paramHelper) {
  if (mode == InitializerMode::Reconfigure) {
    return;
  }
  if (params.count("storageClass") != 0 && paramHelper.kelsumVersion < KelsumVersion::V6) {
    ORVIK_THROW(InvalidArgumentException("Storage class parameter is supported for V6 or newer kelsums only."));
  }
}
