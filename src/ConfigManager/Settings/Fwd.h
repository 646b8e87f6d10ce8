// Forward declarations of the setting value types, for
// headers that only pass them by reference or in containers.
#pragma once

#include <vector>

namespace Config {

class Setting;
class ExtendedSetting;
class SettingDefinition;

using SettingList = std::vector<Setting>;
using ExtendedSettingList = std::vector<ExtendedSetting>;
using SettingDefinitionList = std::vector<SettingDefinition>;

}  // namespace Config
