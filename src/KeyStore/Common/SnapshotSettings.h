// The settings of a kelsum's migration from an older stack ("FsMigration")
// and of the snapshot capability ("Snapshots"). All are u32 values of the
// kelsum's global configuration, not offered for editing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// "Snapshot", "State", "StatsSync", "InitialFSVersion" and
/// "PreMigrationAuditFsEvents" of the group "FsMigration", in that order.
/// Built on the first call (thread-safe) and kept for the process; any
/// thread.
const SettingDefinitionList& GetFsMigrationSettings();

/// "Enabled" of the group "Snapshots".
const SettingDefinitionList& GetSnapshotsSettings();

}  // namespace Config

/// The value of the first "FsMigration.Snapshot" in the list: the snapshot
/// made by the migration, which may not be deleted.
std::optional<uint32_t> FindMigrationSnapshotId(const std::vector<Config::Setting>& settings);

/// The value of the first "Snapshots.Enabled" in the list (non-zero is true).
std::optional<bool> FindSnapshotsEnabled(const std::vector<Config::Setting>& settings);
