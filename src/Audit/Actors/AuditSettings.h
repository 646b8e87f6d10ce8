// The kelsum-wide switch of auditing, "Audit.FsEvents": its definition for
// the configuration manager, the parsing of the setting lists the manager
// sends, and the auditor's live copy with its two reports, which tell the
// manager the switch is not in effect while the audit directory is missing
// or foreign.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Fwd.h"
#include "ConfigManager/Settings/Setting.h"

namespace Config {

/// The target "Audit"'s one definition, built once on first use (any
/// thread).
const SettingDefinitionList& GetAuditSettingDefinitions();

/// Enters GetAuditSettingDefinitions in the client settings builder's audit
/// group; before the first builder is made.
void RegisterAuditSettingGroup();

}  // namespace Config

struct AuditSettingValues {
  /// Absent when the list did not hold the setting.
  std::optional<bool> fsEvents;
};

/// "fsEvents: ", then "1", "0" or "<nullopt>", then a blank.
std::ostream& operator<<(std::ostream& stream, const AuditSettingValues& values);

/// Every element named "FsEvents" (of any target: the list is the target's)
/// sets the value; the last one wins.
AuditSettingValues ParseAuditSettings(const Config::SettingList& settings);
/// The values with those of the list put over them.
AuditSettingValues MergeAuditSettings(const Config::SettingList& settings, AuditSettingValues values);
/// "Audit.FsEvents" holding the value as a 32-bit element.
Config::Setting MakeAuditFsEventsSetting(uint32_t value);

/// The auditor's copy of its settings; owner actor only.
class AuditSettingsState {
 public:
  /// The state of the audit directory: 0 valid, 1 present under another id,
  /// 2 missing (the auditor binds it to the file-system actor, so a report
  /// may wait for that actor; its failures pass out of the report).
  using DirStateFunction = std::function<uint8_t()>;

  explicit AuditSettingsState(DirStateFunction dirState) : dirState_(std::move(dirState)) {}

  /// Takes the list's value when it has one; keeps the current one otherwise.
  void Apply(const Config::SettingList& settings);
  bool IsFsEventsEnabled() const { return fsEvents_; }

  /// Empty unless the switch is on and the directory is not usable; then
  /// "Audit.FsEvents" in force with 0.
  Config::EffectiveConfigMap GetSettingsReport() const;
  /// Empty unless the switch is on and the directory is not usable; then why
  /// the switch is not in effect.
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetApplyStatus() const;

 private:
  DirStateFunction dirState_;
  bool fsEvents_ = false;
};
