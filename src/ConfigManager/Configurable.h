// The interfaces of the components the configuration manager serves, and
// the types they exchange with it: configurable components apply changed
// settings and report their settings in force and the apply status of each;
// observers hear of the changed settings of the targets they registered for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/Settings/Setting.h"

namespace Config {

/// One setting in force in a component.
struct EffectiveConfig {
  /// The evaluated default as the component reports it.
  std::optional<std::string> evalDefault;
  /// The value in force.
  std::optional<Setting> effective;
};

/// Keyed by full name (target, "." and name), byte-wise order.
using EffectiveConfigMap = std::map<std::string, EffectiveConfig>;

/// The outcome of applying one setting in a component.
struct ConfigApplyStatus {
  bool failed = false;
  std::string errorMessage;
  std::string errorCode;
  bool restartNeeded = false;
};

/// Implemented by every configurable component; called by the manager with
/// the priority of the message it serves.
class Configurable {
 public:
  virtual ~Configurable();
  /// Applies changed settings.
  virtual void ApplySettings(const SettingList& settings) = 0;
  /// The component's settings in force (built with AddSettingEntry).
  virtual EffectiveConfigMap GetSettings() = 0;
  /// The apply status of the component's settings, by setting name.
  virtual std::vector<std::pair<std::string, ConfigApplyStatus>> GetExtraSettings() = 0;
};

/// Implemented by observers of a target.
class ConfigObserver {
 public:
  virtual ~ConfigObserver();
  /// The changed settings of a target the observer registered for.
  virtual void OnConfigChanged(const SettingList& settings) = 0;
};

/// Enters the setting under its full name unless the map has an entry of
/// that name (the existing entry is kept) and returns the map's entry. An
/// __empty__ value leaves `effective` unset.
EffectiveConfig& AddSettingEntry(EffectiveConfigMap& map, const std::string& target, const std::string& name,
                                 const TupleElement& value, std::optional<std::string> evalDefault);

/// The map's entry under the full name, inserting an empty one when missing.
EffectiveConfig& GetSettingEntry(EffectiveConfigMap& map, const std::string& target, const std::string& name);

}  // namespace Config
