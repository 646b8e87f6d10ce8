// The "FileSystem" settings of kelsums of format version 7 and later: file
// locking on Windows, I/O time-out and read-ahead, mount points and the
// mount-point scheme, root point, pinned entries, the file-name restriction,
// driver logs, multi-login, the audit directory's key, extended-attribute
// validation, FUSE allow_other and the macOS mount type.
#pragma once

#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The 22 definitions, built on the first call (thread-safe) and kept for the
/// life of the process; every call returns the same list. Any thread.
const SettingDefinitionList& GetFileSystemActorSettings();

}  // namespace Config
