// The configuration manager's interface: every operation is called through a
// typed method-call message; a caller inside a resumable actor awaits the
// answer, any other caller blocks on it. Exceptions of an operation reach the
// caller through the answer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"

class ConfigManagerBase {
 public:
  /// Which value a single-setting read returns.
  enum class GetSettingScope : uint8_t {
    Effective = 0,    ///< this node's value, else the global value, else the default
    DefaultOnly = 1,  ///< the definition's default
    LocalOnly = 2,    ///< this node's stored value, or nothing
    GlobalOnly = 3,   ///< the global stored value, or nothing
  };

  virtual ~ConfigManagerBase();

  /// Adds the definitions whose encryption kind is usable on this side.
  virtual void RegisterDefinitions(const Config::SettingDefinitionList& definitions) = 0;
  /// Adds the definitions of a kelsum format version (the builder's).
  virtual void RegisterDefinitionsForVersion(KelsumVersion version) = 0;
  /// Every definition, in the builder's key order.
  virtual std::vector<Config::SettingDefinition> GetConfigList() = 0;
  /// A copy of a definition; InvalidKeyException "Invalid key <name>" when
  /// unknown.
  virtual Config::SettingDefinition GetDefinition(const std::string& target, const std::string& name) = 0;
  virtual Config::SettingDefinition GetDefinition(const std::string& fullName) = 0;
  /// Registers a configurable component under a name that is also its
  /// target; answers the target's settings in force.
  virtual Config::SettingList RegisterActor(const std::string& name) = 0;
  /// Registers one actor as the configurable component of several targets;
  /// answers their settings in force, target after target.
  virtual Config::SettingList RegisterActorForTargets(const std::string& actor,
                                                      const std::vector<std::string>& targets) = 0;
  /// Registers an observer of a target; answers the target's settings.
  virtual Config::SettingList RegisterObserver(const std::string& observer, const std::string& target) = 0;
  /// Stores settings for this node.
  virtual void SetLocalConfig(const Config::SettingList& settings) = 0;
  /// Stores settings for all nodes.
  virtual void SetGlobalConfig(const Config::SettingList& settings) = 0;
  /// Deletes this node's values of the named settings.
  virtual void DeleteLocalConfig(const std::vector<std::string>& fullNames) = 0;
  /// Deletes the global values of the named settings.
  virtual void DeleteGlobalConfig(const std::vector<std::string>& fullNames) = 0;
  /// The values in force, collected from the components.
  virtual Config::EffectiveConfigMap GetEffectiveConfig() = 0;
  /// This node's stored values.
  virtual Config::ExtendedSettingList GetLocalConfig() = 0;
  /// The editable global stored values.
  virtual Config::ExtendedSettingList GetGlobalConfig() = 0;
  /// The apply status reported by the components.
  virtual std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetConfigStatus() = 0;
  /// The settings in force of a target and of "System".
  virtual Config::SettingList GetTargetSettings(const std::string& target) = 0;
  /// One setting in force; InvalidKeyException when it has no definition.
  virtual Config::Setting GetTargetSetting(const std::string& target, const std::string& name) = 0;
  /// One setting in a scope; whether a value was found (then in `out`).
  virtual bool GetSetting(const std::string& target, const std::string& name, GetSettingScope scope,
                          Config::Setting* out) = 0;
};
