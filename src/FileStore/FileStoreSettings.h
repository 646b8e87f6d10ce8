// The settings group "FileStore": the memory cache's size and whether it
// keeps prefetched data, and the interval after which another node's upload
// of a file counts as stuck.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// "MemCacheSize", "MemCachePrefetch" and "StuckStateInterval" of the target
/// "FileStore", in this order; built on the first call and kept until the
/// process ends. Any thread.
const SettingDefinitionList& GetFileStoreSettings();

}  // namespace Config
