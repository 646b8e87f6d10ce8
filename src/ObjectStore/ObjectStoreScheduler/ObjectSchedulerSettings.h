// The eleven settings of the object-store scheduler: connection limits,
// transfer rates, the retry time and the latency-alert thresholds.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The client's table under the target "ObjectScheduler", built once.
const SettingDefinitionList& GetClientObjectStoreSettings();
/// The hub's table of the same names under "Server.ObjectScheduler".
const SettingDefinitionList& GetServerObjectStoreSettings();

}  // namespace Config
