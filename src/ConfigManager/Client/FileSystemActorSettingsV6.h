// The "FileSystem" settings of kelsums of format version below 7. They share
// texts, validators and converters with the current generation's list and
// differ from it in a few rows only.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config::V6 {

/// The 21 definitions, built on the first call (thread-safe) and kept for the
/// life of the process; every call returns the same list. Any thread.
const SettingDefinitionList& GetFileSystemActorSettingsV6();

}  // namespace Config::V6
