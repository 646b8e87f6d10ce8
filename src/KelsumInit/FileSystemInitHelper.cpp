#include "KelsumInit/FileSystemInitHelper.h"

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "KelsumInit/KelsumSettings.h"

namespace {

constexpr const char* kInit = "KelsumInit";
constexpr const char* kConfig = "KelsumConfig";
constexpr KelsumVersion kVersionWhenUnknown{3};
constexpr uint64_t kBlockSizeWhenUnknown = 256 * 1024;

constexpr const char* kAccessKeyId = "accessKeyId";
constexpr const char* kSecretKey = "secretKey";
constexpr const char* kServerAccessKeyId = "serverAccessKeyId";
constexpr const char* kServerSecretKey = "serverSecretKey";

Config::Setting TargetSetting(const ActorRef& config, const std::string& target, const std::string& name) {
  return SyncCall(0, config, &ConfigManagerBase::GetTargetSetting, target, name);
}

/// Adds to the kelsum's initialisation settings its configuration, with the
/// credentials in the form of `version`.
void AddKelsumDefinitions(Config::ConfigSettingsBuilder& builder, const KelsumVersion& version) {
  builder.AddDefinitions(Config::GetKelsumConfigSettings());
  builder.AddDefinitions(version > KelsumVersion::V6 ? Config::GetObjectStoreCredentialSettings()
                                                     : Config::V6::GetObjectStoreCredentialSettingsV6());
}

/// The definition of a parameter name: "KelsumConfig" first, then
/// "KelsumInit"; null for neither.
const Config::SettingDefinition* FindParameter(const Config::ConfigSettingsBuilder& builder,
                                               const std::string& name) {
  for (const char* target : {kConfig, kInit}) {
    if (builder.HasDefinition(target, name)) {
      return &builder.GetDefinition(target, name);
    }
  }
  return nullptr;
}

}  // namespace

std::string GetParamOrDefault(const FileSystemInitParams& params, const std::string& name,
                              const std::string& fallback) {
  const auto found = params.find(name);
  return found != params.end() ? found->second : fallback;
}

void FileSystemInitInfo::AddToParams(FileSystemInitParams& params) const {
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"provider", &provider},
                                    {"region", &region},
                                    {"endpoint", &endpoint},
                                    {"protocol", &protocol},
                                    {"bucketName", &bucketName},
                                    {"objectPrefix", &objectPrefix}}) {
    params.emplace(name, *value);
  }
  if (locationConstraint) {
    params.emplace("locationConstraint", "true");
  }
  if (virtualAddressing) {
    params.emplace("virtualAddressing", "true");
  }
}

void PutClientCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params) {
  params[kAccessKeyId] = credentials.accessKeyId;
  params[kSecretKey] = credentials.secretKey;
}

void PutServerCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params) {
  params[kServerAccessKeyId] = credentials.accessKeyId;
  params[kServerSecretKey] = credentials.secretKey;
}

void PutObjectStoreCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params) {
  PutClientCredentials(credentials, params);
  PutServerCredentials(credentials, params);
}

FileSystemInitParams MakeStoreParams(const ObjectStoreCredentials& credentials, const FileSystemInitInfo& info) {
  FileSystemInitParams params;
  PutClientCredentials(credentials, params);
  info.AddToParams(params);
  return params;
}

// ---- The stored configuration --------------------------------------------------------------

bool FileSystemInitHelper::TryGetStoredSetting(const ActorRef& config, const std::string& target,
                                               const std::string& name, Config::Setting& out) {
  return SyncCall(0, config, &ConfigManagerBase::GetSetting, target, name,
                  ConfigManagerBase::GetSettingScope::GlobalOnly, &out);
}

KelsumVersion FileSystemInitHelper::GetKelsumVersion(const ActorRef& config) {
  Config::Setting setting;
  if (!TryGetStoredSetting(config, kInit, "kelsumVersion", setting)) {
    return kVersionWhenUnknown;
  }
  return KelsumVersion(static_cast<uint16_t>(setting.GetUInt32()));
}

uint64_t FileSystemInitHelper::GetBlockSize(const ActorRef& config) {
  Config::Setting setting;
  if (!TryGetStoredSetting(config, kConfig, "blockSize", setting)) {
    return kBlockSizeWhenUnknown;
  }
  return uint64_t{setting.GetUInt32()} * 1024;
}

std::string FileSystemInitHelper::GetObjectStoreKind(const ActorRef& config) {
  Config::Setting setting;
  if (!TryGetStoredSetting(config, kConfig, "objectStore", setting)) {
    return {};
  }
  return setting.GetStringValue();
}

uint64_t FileSystemInitHelper::GetReconfigureSequence(const ActorRef& config) {
  return TargetSetting(config, kConfig, "reconfigureSequence").GetUInt64();
}

std::string FileSystemInitHelper::GetServerRsaPublicKey(const ActorRef& config) {
  return TargetSetting(config, kInit, "serverRSAPublic").GetStringValue();
}

bool FileSystemInitHelper::IsListBucketPermissionRequired(const ActorRef& config) {
  return TargetSetting(config, kInit, "listBucketPermissionRequired").GetUInt32() != 0;
}

FileSystemInitInfo FileSystemInitHelper::ReadObjectStoreInfo(const ActorRef& config) {
  FileSystemInitInfo info;
  info.kelsumVersion = GetKelsumVersion(config);
  const Config::SettingList settings =
      SyncCall(0, config, &ConfigManagerBase::GetTargetSettings, std::string(kConfig));
  for (const Config::Setting& setting : settings) {
    const std::string& name = setting.name;
    if (name == "objectStore") {
      info.objectStore = setting.GetStringValue();
    } else if (name == "protocol") {
      info.protocol = setting.GetStringValue();
    } else if (name == "provider") {
      info.provider = setting.GetStringValue();
    } else if (name == "region") {
      info.region = setting.GetStringValue();
    } else if (name == "endpoint") {
      info.endpoint = setting.GetStringValue();
    } else if (name == "objectPrefix") {
      info.objectPrefix = setting.GetStringValue();
    } else if (name == "bucketName") {
      info.bucketName = setting.GetStringValue();
    } else if (name == "blockSize") {
      info.blockSize = uint64_t{setting.GetUInt32()} * 1024;
    } else if (name == "locationConstraint") {
      info.locationConstraint = setting.GetUInt32() != 0;
    } else if (name == "virtualAddressing") {
      info.virtualAddressing = setting.GetUInt32() != 0;
    }
  }
  info.hasObjectStore = !info.objectStore.empty();
  return info;
}

// ---- Key pairs ------------------------------------------------------------------------------

ObjectStoreCredentials FileSystemInitHelper::GetObjectStoreCredentials(const FileSystemInitParams& params) {
  const auto access = params.find(kAccessKeyId);
  const auto secret = params.find(kSecretKey);
  const bool hasAccess = access != params.end();
  const bool hasSecret = secret != params.end();
  if (hasAccess != hasSecret) {
    ORVIK_THROW(InvalidArgumentException("Both accessKeyId and secretKey parameters must be provided!"));
  }
  if (!hasAccess) {
    return {};
  }
  return {access->second, secret->second};
}

ObjectStoreCredentials FileSystemInitHelper::ExtractObjectStoreCredentials(FileSystemInitParams* params) {
  // A server pair given by the caller is never stored as given: it goes
  // with the client pair, whatever happens here.
  const ScopedAction erase([params] {
    for (const char* name : {kAccessKeyId, kSecretKey, kServerAccessKeyId, kServerSecretKey}) {
      params->erase(name);
    }
  });
  const auto access = params->find(kAccessKeyId);
  const auto secret = params->find(kSecretKey);
  if (access == params->end() || secret == params->end()) {
    return {};
  }
  return {access->second, secret->second};
}

void FileSystemInitHelper::StoreObjectStoreCredentials(const ActorRef& config,
                                                       const ObjectStoreCredentials& credentials) {
  FileSystemInitParams params;
  PutObjectStoreCredentials(credentials, params);
  params["reconfigureSequence"] = std::to_string(GetReconfigureSequence(config) + 1);
  ApplyInitParams(config, params, GetKelsumVersion(config), {});
}

// ---- Parameters as settings ------------------------------------------------------------------

void FileSystemInitHelper::ApplyInitParams(const ActorRef& config, const FileSystemInitParams& params,
                                           const KelsumVersion& version, const std::vector<std::string>& deletions) {
  Config::ConfigSettingsBuilder builder(Config::GetKelsumInitSettings());
  AddKelsumDefinitions(builder, version);
  Config::SettingList settings;
  for (const auto& [name, text] : params) {
    const Config::SettingDefinition* definition = FindParameter(builder, name);
    if (definition == nullptr) {
      continue;
    }
    settings.push_back(definition->CreateSetting(definition->ParseInput(text, "Parsing init parameter")));
  }
  std::vector<std::string> deleted;
  for (const std::string& name : deletions) {
    if (const Config::SettingDefinition* definition = FindParameter(builder, name)) {
      deleted.push_back(definition->GetFullName());
    }
  }
  if (!settings.empty()) {
    SyncCall(0, config, &ConfigManagerBase::SetGlobalConfig, settings);
  }
  if (!deleted.empty()) {
    SyncCall(0, config, &ConfigManagerBase::DeleteGlobalConfig, deleted);
  }
}
