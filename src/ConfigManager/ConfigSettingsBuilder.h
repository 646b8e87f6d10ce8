// The catalogue of every setting definition a process knows, keyed by full
// name regardless of case. Components declare their settings as definition
// tables; the builder gathers them, and whoever must interpret a setting by
// name asks it for the definition.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/ThreadAnnotations.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// Keys are full names lower-cased byte by byte (global locale, so only A-Z
/// change); each definition keeps its target and name as declared. The side
/// that runs the builder (client or server) derives from it and adds the
/// tables of a kelsum format version in RegisterDefinitionsForVersion.
///
/// No lock on the catalogue: filled by its creator during start-up, then used
/// by the one actor that owns it. References returned by the lookups stay
/// valid until the definition under that key is replaced or the builder is
/// destroyed.
///
/// A list setting may be stored in parts (ListPartName): the lookups answer
/// for the name of any part with the list's definition under the part's
/// name. The parts are not in the catalogue, its defaults or its targets.
class ConfigSettingsBuilder {
 public:
  using DefinitionMap = std::map<std::string, SettingDefinition>;

  ConfigSettingsBuilder();
  explicit ConfigSettingsBuilder(const SettingDefinitionList& definitions);
  virtual ~ConfigSettingsBuilder();

  /// The catalogue is copied; the parts' definitions are made again on
  /// demand.
  ConfigSettingsBuilder(const ConfigSettingsBuilder& other);
  ConfigSettingsBuilder& operator=(const ConfigSettingsBuilder& other);

  /// Stores a copy of each definition in list order; a later definition with
  /// the same lower-cased full name replaces the earlier one silently.
  void AddDefinitions(const SettingDefinitionList& definitions);

  bool HasDefinition(const std::string& fullName) const;
  bool HasDefinition(const std::string& target, const std::string& name) const;

  /// Throws InvalidKeyException "Invalid key " + the name as given.
  const SettingDefinition& GetDefinition(const std::string& fullName) const;
  const SettingDefinition& GetDefinition(const std::string& target, const std::string& name) const;

  /// The whole catalogue in key order.
  const DefinitionMap& GetDefinitions() const { return definitions_; }

  /// One default setting per definition whose target equals `target` byte for
  /// byte (an empty target selects all), in key order.
  SettingList GetDefaultSettings(const std::string& target) const;

  /// The distinct targets, in byte-wise order.
  std::vector<std::string> GetTargets() const;

  /// Makes each setting's value the default of its definition. Each value is
  /// first converted and validated through its definition (the errors of
  /// SettingDefinition::CreateSetting), and an unknown name throws
  /// InvalidKeyException; on any error no default is changed.
  void OverrideDefaults(const SettingList& settings);

  /// Adds the tables of a kelsum format version. This base throws
  /// NotImplementedException "Version specific definitions must be
  /// registered per server and client".
  virtual void RegisterDefinitionsForVersion(KelsumVersion version);

 private:
  /// The definition of a list's part `fullName` names, made the first time;
  /// null when it names none.
  const SettingDefinition* FindPartDefinition(const std::string& fullName) const;

  DefinitionMap definitions_;
  /// Kept apart from the catalogue, under their lock: made by lookups, which
  /// are const.
  mutable ThreadMutex partsMutex_;
  mutable DefinitionMap parts_ GUARDED_BY(partsMutex_);
};

}  // namespace Config
