// The kelsum-wide limits and the access mode: six global-only "FileSystem"
// settings that take effect at once. The file-system actor reads them from
// the kelsum's global configuration and enforces them.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// MaxFsSize, MaxFsEntries, MaxStorageSize, MaxExternalFilesSize,
/// MaxExternalFilesCount and FileSystemAccessMode, in that order, none
/// offered for editing. Built on the first call (thread-safe), the same list
/// on every call. Any thread.
const SettingDefinitionList& GetFileSystemLimitSettings();

namespace V6 {

/// The same six definitions for kelsums below format version 7, where the
/// five limits are editable by administrators; FileSystemAccessMode stays
/// not editable.
const SettingDefinitionList& GetFileSystemLimitSettingsV6();

}  // namespace V6

}  // namespace Config
