// Forward declarations of the configuration manager's value types, for
// headers that only pass them by reference or in containers.
#pragma once

#include <vector>

class ConfigProcessor;

namespace Config {

class Setting;
class ExtendedSetting;
class SettingDefinition;
class ConfigSettingsBuilder;
class LegacyCryptoHelper;

using SettingList = std::vector<Setting>;
using ExtendedSettingList = std::vector<ExtendedSetting>;
using SettingDefinitionList = std::vector<SettingDefinition>;

}  // namespace Config
