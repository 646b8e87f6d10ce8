// The client's catalogue of setting definitions: the groups every kelsum has,
// plus, once the kelsum's format version is known, the groups of that
// version. Lookups are the base builder's (case-insensitive full names).
#pragma once

#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// Built and registered by one thread, then only read by its user (the client
/// configuration manager). The groups of other components come through
/// ClientSettingGroups.h and must be registered before construction.
class ClientSettingsBuilder : public ConfigSettingsBuilder {
 public:
  /// Adds the version-independent groups. An unregistered group or a failing
  /// group function throws, and no builder is made.
  ClientSettingsBuilder();
  ~ClientSettingsBuilder() override;

  /// Adds the groups of `version`: below 7 the older generation's file-system,
  /// credential, single-sign-on, password and update-notification groups; from
  /// 7 on the current file-system, credential, web-service and Trevane groups,
  /// and from 9 on the external-files group. Later definitions replace earlier
  /// ones of the same full name; nothing is removed. On a failure the groups
  /// added so far stay.
  void RegisterDefinitionsForVersion(KelsumVersion version) override;
};

/// "External.UpdateNotification": on/off, default on, stored encrypted for
/// clients, local and global. Built on the first call. Any thread.
const SettingDefinitionList& GetUpdateNotificationSettings();

}  // namespace Config
