// Where a client's local settings (the settings that apply to this client
// alone) are kept: the JSON local settings file, or, for clients that have
// not moved yet, the kelsum's configuration in the metadata store under this
// client's node. The client configuration manager owns one provider and
// routes every local-setting operation to it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// Used from the client configuration manager's actor only, one call at a
/// time; implementations take no locks. Failures are exceptions.
class LocalConfigProviderBase {
 public:
  virtual ~LocalConfigProviderBase();

  /// Adds every readable local setting under its full name; an entry the map
  /// holds already is kept.
  virtual void GetSettings(std::map<std::string, ExtendedSetting>* settings) const = 0;
  /// Reads one local setting into `out`; false when there is none (or it
  /// cannot be read).
  virtual bool GetSetting(SettingDefinition::Encryption kind, const std::string& target, const std::string& name,
                          Setting* out) const = 0;
  /// Stores each setting as a local setting, replacing earlier values.
  virtual void SetSettings(const SettingList& settings) = 0;
  /// Whether a local setting of the definition's full name exists.
  virtual bool HasSetting(const SettingDefinition& definition) const = 0;
  /// Removes the local settings of these full names; absent names are no
  /// error.
  virtual void DeleteSettings(const std::vector<std::string>& fullNames) = 0;
  /// Adds every readable local setting of `target` under its full name; an
  /// entry the map holds already is kept.
  virtual void GetTargetSettings(const std::string& target, std::map<std::string, Setting>* settings) const = 0;
};

}  // namespace Config
