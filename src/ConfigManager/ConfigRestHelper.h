// Settings over the local REST API: the checks and conversions of the query
// parameters of set and delete requests, and the JSON documents of settings,
// definitions, effective values and apply statuses. Stands between the
// configuration handler of the REST API and the client's configuration
// entry point.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "Rest/HttpParameters.h"

namespace Config {

/// Where a configuration request comes from.
enum class ConfigOrigin : uint8_t {
  Client = 0,  ///< the local REST API
  Hub = 1,     ///< the only origin that may list and change HubOnly settings
};

}  // namespace Config

/// ASCII case-insensitive order of setting names (A-Z as a-z, other bytes as
/// signed bytes, a proper prefix first).
struct CaseInsensitiveNameLess {
  bool operator()(const std::string& first, const std::string& second) const;
};

/// Definitions by full name, case-insensitively: names that differ only in
/// the case of ASCII letters are one key.
using SettingDefinitionCIMap = std::map<std::string, Config::SettingDefinition, CaseInsensitiveNameLess>;

/// Static operations only; no state, any thread. The parameters
/// "password" and "workspaceAccessToken" carry the caller's authorisation
/// and are never treated as settings.
///
/// Secret values never leave in the clear: the documents show "<encrypted>"
/// for settings of the encryption kinds Common, Server and Hidden, for the
/// object-store credentials ("KelsumConfig" "accessKeyId", "secretKey",
/// "serverAccessKeyId", "serverSecretKey"), the common configuration keys
/// ("ConfigBootstrap" "commonConfigKey", "serverCommonConfigKey") and
/// "FileSystem.AuditDirCryptoKey" whatever their kind, and for a listed
/// setting without a definition. Every other value is shown.
class ConfigRestHelper {
 public:
  using ApplyStatusList = std::vector<std::pair<std::string, Config::ConfigApplyStatus>>;

  /// Refuses the request at the first bad parameter: InvalidArgumentException
  /// "Missing keys." for no parameters; InvalidKeyException "Invalid key
  /// <name as given>" for an unknown setting, one that is not editable, or a
  /// HubOnly one unless the origin is Hub. Values are not looked at.
  static void ValidateKeys(const HttpParameters& parameters, const Config::SettingDefinitionList& definitions,
                           Config::ConfigOrigin origin);

  /// A copy of the definition of `name` (any case); InvalidKeyException
  /// "Invalid key <name>" when unknown.
  static Config::SettingDefinition FindDefinitionCI(const SettingDefinitionCIMap& definitions,
                                                    const std::string& name);

  /// The first definition of a name wins; later ones are dropped.
  static SettingDefinitionCIMap BuildDefinitionCIMap(const Config::SettingDefinitionList& definitions);

  /// The declared full names of the named settings, in parameter order.
  static std::vector<std::string> GetSettingNames(const HttpParameters& parameters,
                                                  const Config::SettingDefinitionList& definitions);

  /// One setting per parameter, created and validated by its definition,
  /// appended to `requested`; the legacy companion of a limit setting is
  /// appended to `companions`. A parameter that fails adds a failed status
  /// (its validation error key, else "Setting.Validation.Generic") and the
  /// next parameter is processed.
  static void CreateSettings(const HttpParameters& parameters, const Config::SettingDefinitionList& definitions,
                             Config::SettingList& requested, Config::SettingList& companions,
                             ApplyStatusList& statuses);

  /// The value of "FileSystem.RootPoint" (exact name) in canonical relative
  /// path form; any other value unchanged.
  static std::string NormalizeSettingValue(const std::pair<std::string, std::string>& parameter);

  /// The first ASCII letter of each dotted segment lower-cased:
  /// "Setting.Validation.NegativeValue" gives "setting.validation.negativeValue".
  static std::string FormatErrorCode(const std::string& code);

  // JSON documents: members sorted by name, indent 4.

  /// [{"key": full name, "value": value text}, ...]; `definitions` tell which
  /// values are secret (a setting without a definition is shown masked).
  static void WriteSettingValues(const Config::ExtendedSettingList& settings,
                                 const Config::SettingDefinitionList& definitions, std::ostream& out);
  /// {"applyStatus": [{"applyError", "errorCode", "key", "restartNeeded"}, ...]}.
  static void WriteApplyStatus(const ApplyStatusList& statuses, std::ostream& out);
  /// [{"errorCode", "errorMessage", "key"}, ...] of the failed statuses.
  static void WriteSetErrors(const ApplyStatusList& statuses, std::ostream& out);
  /// [{"description", "edit", "effect", "key", "typeDescription"}, ...] of the
  /// editable definitions (HubOnly ones only for the origin Hub).
  static void WriteDefinitions(const Config::SettingDefinitionList& definitions, std::ostream& out,
                               Config::ConfigOrigin origin);
  /// [{"default", "effective", "evalDefault", "key"}, ...] per definition
  /// that is not `No`; "effective" is null without a value in force.
  static void WriteEffectiveConfig(const Config::EffectiveConfigMap& effective,
                                   const Config::SettingDefinitionList& definitions, std::ostream& out);
};
