// The settings of the section "RemoteKeystore": how long the proxies of the
// hub's stores wait for each answer. The client's settings builder takes the
// table from here (its composition root registers the function as the
// group "RemoteKeystore"), and the metadata-store proxy starts with its
// defaults.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

/// The section's one definition: "MetadataUpdatesTimeout", a 32-bit number of
/// seconds from 1 to 300, default 60, effective at once, editable. Built on
/// the first call (safe for concurrent first callers) and kept for the life
/// of the process; every call returns the same table.
const Config::SettingDefinitionList& DefineRemoteKeystoreSettings();
