// The setting groups that client components above the client configuration
// declare (data cache, object-store scheduler, metadata-store cache, kelsum
// initialisation...). The client settings builder needs every one of them,
// but those components are built on top of this library, so each owner (or
// the composition root that links them all) registers its group function
// here before the first builder is made. The builder then reads them in its
// fixed order.
#pragma once

#include <cstdint>
#include <string>

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// One slot per group function of another component; the comment names the
/// function that fills it.
enum class ClientSettingGroup : uint8_t {
  KelsumInit,                ///< Config::GetKelsumInitSettings
  KelsumConfig,              ///< Config::GetKelsumConfigSettings
  RemoteRekey,               ///< Config::GetRemoteRekeySettings
  Compression,               ///< Config::GetCompressionSettings
  CryptoStore,               ///< Config::GetCryptoStoreSettings
  DataCache,                 ///< Config::GetDataCacheSettings
  FileLockingGC,             ///< Config::GetFileLockingGCSettings
  RemoteKeystore,            ///< DefineRemoteKeystoreSettings
  MetaStoreCache,            ///< Config::GetMetaStoreCacheSettings
  MetaStoreSynchronizer,     ///< DefineMetaStoreSynchronizerSettings
  FileStore,                 ///< Config::GetFileStoreSettings
  FileStoreStuckState,       ///< Config::GetFileStoreStuckStateSettings
  ClientObjectStore,         ///< Config::GetClientObjectStoreSettings
  SnapshotScheduler,         ///< Config::GetSnapshotSchedulerSettings
  Audit,                     ///< Config::GetAuditSettings
  ObjectStoreCredentialsV6,  ///< Config::V6::GetObjectStoreCredentialSettingsV6
  Sso,                       ///< Config::GetSsoSettings
  PasswordComplexity,        ///< Config::GetPasswordComplexitySettings
  ObjectStoreCredentials,    ///< Config::GetObjectStoreCredentialSettings
  WebService,                ///< Config::GetWebServiceSettings
  Trevane,                   ///< Config::GetTrevaneSettings
  ExternalFiles,             ///< Config::GetExternalFilesSettings
};

inline constexpr size_t kClientSettingGroupCount = static_cast<size_t>(ClientSettingGroup::ExternalFiles) + 1;

/// A setting-group function: no arguments, the process-wide list built on
/// its first call.
using SettingGroupFunction = const SettingDefinitionList& (*)();

/// Installs the function of a slot, replacing an earlier one; a null function
/// empties the slot. Any thread.
void RegisterClientSettingGroup(ClientSettingGroup group, SettingGroupFunction function);

/// The list of the slot's function. Throws InvalidStateException "Setting
/// group not registered" with the function's name when the slot is empty;
/// the function's own failures pass unchanged. Any thread.
const SettingDefinitionList& GetClientSettingGroup(ClientSettingGroup group);

/// The name of the function that fills the slot, as in the comments above.
std::string GetClientSettingGroupFunctionName(ClientSettingGroup group);

}  // namespace Config
