// The kelsum-wide setting that records how far the default snapshot
// schedules are set up: "SnapshotScheduler" / "DefaultSchedulesState", a
// 32-bit value of the kelsum's global configuration (0 unknown, 1 the kelsum
// was just initialised, 2 the default schedules are to be created at once,
// 3 they exist). The client and the hub set it; nothing here writes it.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The definitions of the group "SnapshotScheduler", for the client settings
/// builder. Built on the first call (thread-safe) and kept for the process.
const SettingDefinitionList& GetSnapshotSchedulerSettings();

}  // namespace Config
