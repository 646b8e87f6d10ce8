// The settings group "CryptoStore": parallel work of the crypto store and
// what it does when a block does not authenticate.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The four definitions of the target "CryptoStore" in their fixed order,
/// built on the first call and kept until the process ends. Any thread.
const SettingDefinitionList& GetCryptoStoreSettings();

}  // namespace Config
