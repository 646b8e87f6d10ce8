#include "KelsumInit/AzureFileSystemInitializer.h"

#include <chrono>
#include <functional>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "KelsumInit/AzureInitParams.h"
#include "KelsumInit/AzureProviderConfig.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitParamHelper.h"
#include "ObjectStore/AzureStore/AzureStore.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"

namespace {

constexpr const char* kStoreName = "TemporaryObjectStore";
constexpr std::chrono::seconds kStoreStopTimeout{300};

std::string ParamOrEmpty(const FileSystemInitParams& params, const char* name) {
  return GetParamOrDefault(params, name, "");
}

/// The client pair the kelsum's configuration holds; empty texts where none
/// is stored.
ObjectStoreCredentials StoredCredentials(const ActorRef& config) {
  const Config::SettingList settings =
      SyncCall(0, config, &ConfigManagerBase::GetTargetSettings, std::string("KelsumConfig"));
  auto [accessKeyId, secretKey] = GetClientCredentials(settings);
  return {std::move(accessKeyId), std::move(secretKey)};
}

}  // namespace

AzureFileSystemInitializer::AzureFileSystemInitializer(ActorSystem* actorSystem, ActorRef configManager,
                                                       const boost::uuids::uuid& kelsumId,
                                                       std::string developmentStorage)
    : Logger("AzureFileSystemInitializer"),
      actorSystem_(actorSystem),
      configManager_(std::move(configManager)),
      kelsumId_(kelsumId),
      developmentStorage_(std::move(developmentStorage)) {}

AzureFileSystemInitializer::~AzureFileSystemInitializer() = default;

std::shared_ptr<UserCryptoConfig> AzureFileSystemInitializer::Initialize(const ActorRef& userSession,
                                                                         const FileSystemInitParams& params) {
  ORVIK_LOG_INFO(*this, "Initializing kelsum with Azure blob object store...");
  PreparedParams prepared = PrepareParams(params, InitializerMode::Initialize);
  return FileSystemInitHelper::Initialize(configManager_, userSession, prepared.version, prepared.params);
}

void AzureFileSystemInitializer::ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession,
                                              const KelsumVersion& version) {
  FileSystemInitHelper::CheckAdminPrivileges(params, version, userSession);
  // The stored version counts from here on, not the caller's.
  PreparedParams prepared = PrepareParams(params, InitializerMode::Reconfigure);
  FileSystemInitHelper::Reconfigure(configManager_, prepared.version, prepared.params);
}

void AzureFileSystemInitializer::ValidateObjectStoreCredentials(const ObjectStoreCredentials& /*credentials*/) {
  ORVIK_THROW(NotImplementedException());
}

void AzureFileSystemInitializer::StoreObjectStoreCredentials(const ObjectStoreCredentials& /*credentials*/) {
  ORVIK_THROW(NotImplementedException());
}

FileSystemInitInfo AzureFileSystemInitializer::GetObjectStoreInfo() const {
  FileSystemInitInfo info = FileSystemInitHelper::ReadObjectStoreInfo(configManager_);
  info.provider = "Azure";
  return info;
}

void AzureFileSystemInitializer::ValidateKelsumVersion(KelsumVersion version, InitializerMode mode) const {
  ValidateAzureKelsumVersion(version, mode);
}

void AzureFileSystemInitializer::ValidateAzureParameters(FileSystemInitParams* params, InitializerMode mode) const {
  ValidateAzureInitParams(params, mode);
}

ActorRef AzureFileSystemInitializer::CreateAzureStore(const FileSystemInitParams& params) const {
  const std::string endpoint = ParamOrEmpty(params, "endpoint");
  if (endpoint.empty()) {
    ORVIK_THROW(InternalErrorException("Missing endpoint parameter for Azure initialization"));
  }
  std::function<Actor*()> build;
  if (endpoint == kDevelopmentStorage) {
    ORVIK_LOG_WARNING(*this, "Using emulated Azure blob storage!");
    build = MakeAzureStoreBuilder(true, ObjectStoreProviderConfig{ObjectStoreConnectionParams{}}, false, false,
                                  developmentStorage_);
  } else {
    const std::string protocol = ParamOrEmpty(params, "protocol");
    if (protocol.empty()) {
      ORVIK_THROW(InternalErrorException("Missing required parameter for Azure initialization"));
    }
    const ObjectStoreCredentials credentials{ParamOrEmpty(params, "accessKeyId"), ParamOrEmpty(params, "secretKey")};
    ORVIK_LOG_INFO(*this, "Connecting to Azure blob storage via " << protocol << "; endpoint suffix: " << endpoint);
    build = MakeAzureStoreBuilder(false, MakeAzureProviderConfig(credentials, protocol, endpoint), false, false);
  }
  return actorSystem_->CreateActorOf(actorSystem_->GetDispatcher(), kStoreName, std::move(build));
}

std::string AzureFileSystemInitializer::PrepareAzureEnvironment(const FileSystemInitParams& params,
                                                                InitializerMode mode) const {
  FileSystemInitParams storeParams;
  ObjectStoreCredentials given;
  if (mode == InitializerMode::Initialize) {
    storeParams = params;
  } else {
    // The pair is tried where the kelsum already stores its blocks. Without
    // a pair of the caller's the stored one is checked, and none is written:
    // an empty pair would cut the kelsum off its container.
    const FileSystemInitInfo info = GetObjectStoreInfo();
    given = FileSystemInitHelper::GetObjectStoreCredentials(params);
    storeParams = {{"protocol", info.protocol}, {"provider", info.provider}, {"endpoint", info.endpoint}};
    PutClientCredentials(given.accessKeyId.empty() ? StoredCredentials(configManager_) : given, storeParams);
    for (const char* name : {"bucketName", "objectPrefix"}) {
      if (const auto found = params.find(name); found != params.end()) {
        storeParams.insert(*found);
      }
    }
  }
  const ActorRef store = CreateAzureStore(storeParams);
  const ScopedAction stop([this, store] { actorSystem_->StopActor(store, kStoreStopTimeout); });
  const bool listRequired = FileSystemInitHelper::IsListBucketPermissionRequired(configManager_);
  if (mode == InitializerMode::Initialize) {
    return FileSystemInitHelper::CreateBucket(storeParams, store, kelsumId_, listRequired);
  }
  std::string bucket = FileSystemInitHelper::CheckBucketPermissions(storeParams, store, listRequired);
  if (!given.accessKeyId.empty()) {
    FileSystemInitHelper::StoreObjectStoreCredentials(configManager_, given);
  }
  return bucket;
}

AzureFileSystemInitializer::PreparedParams AzureFileSystemInitializer::PrepareParams(
    const FileSystemInitParams& params, InitializerMode mode) const {
  const KelsumVersion stored = mode == InitializerMode::Reconfigure
                                   ? FileSystemInitHelper::GetKelsumVersion(configManager_)
                                   : KelsumVersion{};
  PreparedParams prepared{stored, params};
  prepared.version = FileSystemInitParamHelper(prepared.params, stored, mode).kelsumVersion;
  ValidateKelsumVersion(prepared.version, mode);
  ValidateAzureParameters(&prepared.params, mode);
  // Azure has neither.
  prepared.params.erase("region");
  prepared.params.erase("storageClass");
  // Every value is checked as its setting will take it before the store is
  // touched: a refused one must leave no container, nor a pair stored.
  FileSystemInitHelper::CheckInitParams(prepared.params, prepared.version);
  prepared.params["bucketName"] = PrepareAzureEnvironment(prepared.params, mode);
  return prepared;
}
