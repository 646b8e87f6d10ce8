#include "Audit/Actors/AuditSettings.h"

#include <ostream>

#include "Common/Logging/LoggingSystem.h"
#include "ConfigManager/Client/ClientSettingGroups.h"
#include "ConfigManager/Settings/SettingDefinition.h"

namespace {

constexpr char kTarget[] = "Audit";
constexpr char kName[] = "FsEvents";

constexpr uint8_t kDirValid = 0;
constexpr uint8_t kDirForeign = 1;
constexpr uint8_t kDirMissing = 2;

}  // namespace

namespace Config {

const SettingDefinitionList& GetAuditSettingDefinitions() {
  static const SettingDefinitionList* const definitions = new SettingDefinitionList{
      SettingDefinition(kTarget, kName, TupleElement(uint32_t{0}), SettingDefinition::Effect::Immediate,
                        SettingDefinition::Edit::Admin, /*category=*/0, SettingDefinition::Encryption::None,
                        SettingDefinition::kGlobal,
                        "Flag denoting whether the audit log for filesystem events is enabled. The option must "
                        "always be preceded by the '--global' option. ",
                        "Boolean flag, 0 - False (default), 1 - True", &IsBooleanFlag, &ParseBoolText, {}),
  };
  return *definitions;
}

void RegisterAuditSettingGroup() {
  RegisterClientSettingGroup(ClientSettingGroup::Audit, &GetAuditSettingDefinitions);
}

}  // namespace Config

std::ostream& operator<<(std::ostream& stream, const AuditSettingValues& values) {
  stream << "fsEvents: ";
  if (values.fsEvents) {
    stream << (*values.fsEvents ? "1" : "0");
  } else {
    stream << "<nullopt>";
  }
  return stream << ' ';
}

AuditSettingValues ParseAuditSettings(const Config::SettingList& settings) {
  AuditSettingValues values;
  for (const Config::Setting& setting : settings) {
    if (setting.name == kName) {
      values.fsEvents = setting.GetBool();
    }
  }
  return values;
}

AuditSettingValues MergeAuditSettings(const Config::SettingList& settings, AuditSettingValues values) {
  const AuditSettingValues parsed = ParseAuditSettings(settings);
  if (parsed.fsEvents) {
    values.fsEvents = parsed.fsEvents;
  }
  return values;
}

Config::Setting MakeAuditFsEventsSetting(uint32_t value) {
  return Config::Setting(Config::JoinTargetAndName(kTarget, kName), value);
}

void AuditSettingsState::Apply(const Config::SettingList& settings) {
  const AuditSettingValues values = ParseAuditSettings(settings);
  if (values.fsEvents) {
    fsEvents_ = *values.fsEvents;
  }
}

Config::EffectiveConfigMap AuditSettingsState::GetSettingsReport() const {
  Config::EffectiveConfigMap report;
  if (!fsEvents_) {
    return report;
  }
  const uint8_t state = dirState_();
  if (state == kDirForeign || state == kDirMissing) {
    Config::AddSettingEntry(report, kTarget, kName, TupleElement(uint32_t{0}), std::nullopt);
  }
  return report;
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> AuditSettingsState::GetApplyStatus() const {
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> status;
  if (!fsEvents_) {
    return status;
  }
  const std::string key = Config::JoinTargetAndName(kTarget, kName);
  const Logger& root = LoggingSystem::Instance();
  switch (dirState_()) {
    case kDirForeign:
      ORVIK_LOG_DEBUG(root, "Audit directory has invalid Id");
      status.emplace_back(key, Config::ConfigApplyStatus{true,
                                                         "Audit directory was already present before enabling the "
                                                         "audit feature. Please contact support.",
                                                         "Audit.Directory.AlreadyPresent", false});
      break;
    case kDirMissing:
      ORVIK_LOG_DEBUG(root, "Audit directory has not been created.");
      status.emplace_back(key, Config::ConfigApplyStatus{true, "Audit directory is being prepared",
                                                         "Audit.Directory.Preparing", false});
      break;
    case kDirValid:
      ORVIK_LOG_DEBUG(root, "Audit directory is valid");
      break;
    default:
      break;
  }
  return status;
}
