#include "KeyStore/Common/SnapshotSettings.h"

#include <string>

#include "ConfigManager/Settings/Setting.h"

namespace {

using Config::SettingDefinition;

// Every setting of both groups: immediate effect, not editable, level 2,
// stored plain, only in the kelsum's global configuration.
SettingDefinition MakeDefinition(const std::string& target, const std::string& name, uint32_t defaultValue,
                                 const std::string& description, const std::string& typeDescription,
                                 Config::SettingValidator validator, Config::SettingInputParser parser = {}) {
  return SettingDefinition(target, name, TupleElement(defaultValue), SettingDefinition::Effect::Immediate,
                           SettingDefinition::Edit::No,
                           /*category=*/2, SettingDefinition::Encryption::None, SettingDefinition::kGlobal,
                           description, typeDescription, std::move(validator), std::move(parser), {});
}

const Config::Setting* FindSetting(const std::vector<Config::Setting>& settings, const std::string& target,
                                   const std::string& name) {
  for (const Config::Setting& setting : settings) {
    if (setting.target == target && setting.name == name) {
      return &setting;
    }
  }
  return nullptr;
}

}  // namespace

namespace Config {

const SettingDefinitionList& GetFsMigrationSettings() {
  static const SettingDefinitionList* const settings = new SettingDefinitionList{
      MakeDefinition("FsMigration", "Snapshot", 0, "The ID of the snapshot created during migration.",
                     "Snapshot ID, 0 - no snapshot (default)", &IsUInt32),
      MakeDefinition("FsMigration", "State", 0, "The kelsum migration state.",
                     "0 - Not migrated, 1 - Migration in progress, 2 - Migrated", {}),
      MakeDefinition("FsMigration", "StatsSync", 0,
                     "Determines whether to continue updating stats from the source kelsum.",
                     "True - sync periodically, False - don't sync", &Config::IsBooleanFlag, &ParseBoolText),
      MakeDefinition("FsMigration", "InitialFSVersion", 0, "Keeps initial source stack version before migration",
                     "0 - no saved version, With value - has saved version", &IsUInt32),
      MakeDefinition("FsMigration", "PreMigrationAuditFsEvents", 0xFFFFFFFFu,
                     "Keeps initial source stack Audit.FsEvents value before migration",
                     "0 - Audit Trail is disabled, 1 - Audit Trail is enabled, uint32 max - no "
                     "saved value",
                     {}),
  };
  return *settings;
}

const SettingDefinitionList& GetSnapshotsSettings() {
  static const SettingDefinitionList* const settings = new SettingDefinitionList{
      MakeDefinition("Snapshots", "Enabled", 1, "Status of the snapshots capability.",
                     " 0 - Disabled; 1 - Enabled (Default)", &Config::IsBooleanFlag),
  };
  return *settings;
}

}  // namespace Config

std::optional<uint32_t> FindMigrationSnapshotId(const std::vector<Config::Setting>& settings) {
  if (const Config::Setting* setting = FindSetting(settings, "FsMigration", "Snapshot")) {
    return setting->GetUInt32();
  }
  return std::nullopt;
}

std::optional<bool> FindSnapshotsEnabled(const std::vector<Config::Setting>& settings) {
  if (const Config::Setting* setting = FindSetting(settings, "Snapshots", "Enabled")) {
    return setting->GetBool();
  }
  return std::nullopt;
}
