#include "ConfigManager/Client/ClientSettingsBuilder.h"

#include "ConfigManager/Client/ClientSettingGroups.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/Client/FileSystemActorSettingsV6.h"
#include "ConfigManager/Client/FileSystemLimitSettings.h"
#include "KeyStore/Common/SnapshotSettings.h"

namespace Config {

namespace {

SettingDefinitionList BuildUpdateNotificationSettings() {
  return {SettingDefinition("External", "UpdateNotification", TupleElement(uint32_t{1}),
                            SettingDefinition::Effect::Immediate, SettingDefinition::Edit::Yes, 0,
                            SettingDefinition::Encryption::Client,
                            SettingDefinition::kLocal | SettingDefinition::kGlobal,
                            "Enable or disable notifications for new versions of Orvik.",
                            "0 = disabled, 1 = enabled.", &IsBooleanFlag, {}, {})};
}

}  // namespace

ClientSettingsBuilder::ClientSettingsBuilder() {
  using Group = ClientSettingGroup;
  AddDefinitions(GetClientSettingGroup(Group::KelsumInit));
  AddDefinitions(GetClientSettingGroup(Group::KelsumConfig));
  AddDefinitions(GetClientSettingGroup(Group::RemoteRekey));
  AddDefinitions(GetClientSettingGroup(Group::Compression));
  AddDefinitions(GetClientSettingGroup(Group::CryptoStore));
  AddDefinitions(GetClientSettingGroup(Group::DataCache));
  AddDefinitions(GetClientSettingGroup(Group::FileLockingGC));
  AddDefinitions(GetClientSettingGroup(Group::RemoteKeystore));
  AddDefinitions(GetClientSettingGroup(Group::MetaStoreCache));
  AddDefinitions(GetClientSettingGroup(Group::MetaStoreSynchronizer));
  AddDefinitions(GetClientSettingGroup(Group::FileStore));
  AddDefinitions(GetClientSettingGroup(Group::FileStoreStuckState));
  AddDefinitions(GetClientSettingGroup(Group::ClientObjectStore));
  AddDefinitions(GetClientSettingGroup(Group::SnapshotScheduler));
  AddDefinitions(GetSnapshotsSettings());
  AddDefinitions(GetClientSettingGroup(Group::Audit));
  AddDefinitions(GetFsMigrationSettings());
}

ClientSettingsBuilder::~ClientSettingsBuilder() = default;

void ClientSettingsBuilder::RegisterDefinitionsForVersion(KelsumVersion version) {
  using Group = ClientSettingGroup;
  if (version < KelsumVersion::V7) {
    AddDefinitions(GetClientSettingGroup(Group::ObjectStoreCredentialsV6));
    AddDefinitions(V6::GetFileSystemActorSettingsV6());
    AddDefinitions(V6::GetFileSystemLimitSettingsV6());
    AddDefinitions(GetClientSettingGroup(Group::Sso));
    AddDefinitions(GetClientSettingGroup(Group::PasswordComplexity));
    AddDefinitions(GetUpdateNotificationSettings());
    return;
  }
  AddDefinitions(GetClientSettingGroup(Group::ObjectStoreCredentials));
  AddDefinitions(GetFileSystemActorSettings());
  AddDefinitions(GetFileSystemLimitSettings());
  AddDefinitions(GetClientSettingGroup(Group::WebService));
  AddDefinitions(GetClientSettingGroup(Group::Trevane));
  if (version >= KelsumVersion::V9) {
    AddDefinitions(GetClientSettingGroup(Group::ExternalFiles));
  }
}

const SettingDefinitionList& GetUpdateNotificationSettings() {
  static const SettingDefinitionList settings = BuildUpdateNotificationSettings();
  return settings;
}

}  // namespace Config
