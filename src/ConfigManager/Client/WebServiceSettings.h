// The web-service setting group: where the client reaches the kelsum's web
// service, for kelsums of version 7 and later.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// "WebService.Url": text, empty by default, offered to no one for editing,
/// stored plain and for all nodes; a value that is no text fails validation.
/// Built on the first call and kept until the process ends. Any thread.
const SettingDefinitionList& GetWebServiceSettings();

}  // namespace Config
