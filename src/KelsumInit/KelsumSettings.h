// The kelsum-wide settings of a kelsum's initialisation: what is fixed when
// the kelsum is made ("KelsumInit"), its object-store configuration with its
// limits ("KelsumConfig"), the key pair handed over by remote re-keying
// ("RemoteRekey"), the object-store credentials in the forms of the older
// and the newer formats, and the external-files switch ("FileSystem").
// Every table is built once per process and only read afterwards, from any
// thread.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The 8 "KelsumInit" settings.
const SettingDefinitionList& GetKelsumInitSettings();
/// The 17 "KelsumConfig" settings besides the credentials.
const SettingDefinitionList& GetKelsumConfigSettings();
/// The 4 "RemoteRekey" settings, which only an administrator (or the hub)
/// may set.
const SettingDefinitionList& GetRemoteRekeySettings();
/// The four object-store credentials of kelsum formats 7 and above.
const SettingDefinitionList& GetObjectStoreCredentialSettings();
/// "FileSystem.ExternalFilesEnabled", kelsum formats 9 and above.
const SettingDefinitionList& GetExternalFilesSettings();

namespace V6 {
/// The four object-store credentials of kelsum formats up to 6.
const SettingDefinitionList& GetObjectStoreCredentialSettingsV6();
}  // namespace V6

/// Accepts a text element only.
bool IsTextValue(const TupleElement& element);
/// The external-files switch's validator: a 32-bit value of at most 2.
bool IsExternalFilesSwitch(const TupleElement& element);
/// The external-files switch's input: "0" turns it off (2, disabled after
/// having been on), "1" stays; any other text is passed on unchanged.
std::string ConvertExternalFilesSwitch(const std::string& text, const std::string& context);

/// Installs the group functions above in the client settings builder's
/// slots; call before the first builder is made. Any thread.
void RegisterKelsumSettingGroups();

}  // namespace Config
